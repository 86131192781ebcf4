// Hand-made deflate streams for known-answer and damaged-stream tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Builds raw deflate streams bit by bit, so that a test chooses the block types, codes and header
// fields itself. The bit writer fills each byte from its lowest bit up; code tables made from
// lengths put Huffman codes into it, and the block writer turns literals and matches into those
// codes plus extra bits. A block is written in order: header, symbols, then End. Values are not
// checked, so damaged streams can be written too.
class TBitWriter {
public:
  // n bits of v, lowest first.
  void Put(unsigned v, unsigned n) {
    for (unsigned i = 0; i < n; i++) Bit((v >> i) & 1);
  }
  // A Huffman code: its most significant bit first.
  void PutCode(unsigned code, unsigned len) {
    for (unsigned i = len; i-- > 0;) Bit((code >> i) & 1);
  }
  void Align() {
    while (nbits_ % 8) Bit(0);
  }
  void Bytes(const std::string& s) {
    Align();
    // Align has made nbits_ a multiple of 8, so whole bytes can be appended and the next Bit
    // starts a new one.
    bytes_ += s;
    nbits_ += 8 * s.size();
  }
  std::string Data() const { return bytes_; }
  size_t BitCount() const { return nbits_; }

private:
  void Bit(unsigned b) {
    if (nbits_ % 8 == 0) bytes_ += '\0';
    if (b) bytes_.back() = static_cast<char>(bytes_.back() | (1 << (nbits_ % 8)));
    nbits_++;
  }
  std::string bytes_;
  size_t nbits_ = 0;
};

// Canonical codes from lengths (RFC 1951 3.2.2).
struct TCodes {
  std::vector<unsigned> len, code;
  explicit TCodes(std::vector<unsigned> lengths) : len(std::move(lengths)), code(len.size()) {
    unsigned count[17] = {}, next[17] = {};
    for (unsigned l : len) count[l]++;
    // Symbols of length 0 have no code; counted here, they would shift the first code. Lengths 2,
    // 1, 3, 3 give next[1] = 0, next[2] = 2, next[3] = 6, hence the codes 10, 0, 110, 111.
    count[0] = 0;
    unsigned c = 0;
    for (unsigned b = 1; b <= 16; b++) {
      c = (c + count[b - 1]) << 1;
      next[b] = c;
    }
    for (size_t i = 0; i < len.size(); i++)
      if (len[i]) code[i] = next[len[i]]++;
  }
  void Put(TBitWriter& w, unsigned sym) const { w.PutCode(code[sym], len[sym]); }
};

inline const unsigned kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline const unsigned kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline const unsigned kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,    49,    65,    97,    129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline const unsigned kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

inline TCodes FixedLiteralCodes() {
  std::vector<unsigned> l(288);
  for (unsigned i = 0; i < 288; i++) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return TCodes(l);
}
inline TCodes FixedDistanceCodes() { return TCodes(std::vector<unsigned>(32, 5)); }

// A block writer over one pair of codes.
struct TBlockWriter {
  TBitWriter& w;
  const TCodes& lit;
  const TCodes& dist;
  void Literals(const std::string& s) {
    for (unsigned char c : s) lit.Put(w, c);
  }
  void Match(unsigned length, unsigned distance) {
    // Searching down from the top gives length 258 symbol 285, not 284 with extra bits. Length 20
    // stops at base 19: symbol 269, then 1 in two extra bits. Needs length 3 to 258 and distance 1
    // to 32768.
    unsigned i = 28;
    while (kLenBase[i] > length) i--;
    lit.Put(w, 257 + i);
    w.Put(length - kLenBase[i], kLenExtra[i]);
    unsigned j = 29;
    while (kDistBase[j] > distance) j--;
    dist.Put(w, j);
    w.Put(distance - kDistBase[j], kDistExtra[j]);
  }
  void End() { lit.Put(w, 256); }
};

// The three header bits of a block.
inline void BlockHeader(TBitWriter& w, bool last, unsigned type) {
  w.Put(last, 1);
  w.Put(type, 2);
}

inline void StoredBlock(TBitWriter& w, bool last, const std::string& data) {
  BlockHeader(w, last, 0);
  w.Align();
  // LEN has 16 bits, so data may hold at most 65535 bytes.
  unsigned n = static_cast<unsigned>(data.size());
  w.Put(n, 16);
  w.Put(~n & 0xFFFF, 16);
  w.Bytes(data);
}

// Header of a custom-code block that sends every length as a plain code-length
// symbol (a complete code-length code: 13 symbols of 4 bits, 6 of 5 bits).
struct TCustomHeader {
  TCodes cl{std::vector<unsigned>{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5}};
  void Put(TBitWriter& w, bool last, const std::vector<unsigned>& litLens, const std::vector<unsigned>& distLens) const {
    static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    BlockHeader(w, last, 2);
    // The counts are sent less 257 and less 1, so the vectors need at least that many lengths.
    w.Put(static_cast<unsigned>(litLens.size() - 257), 5);
    w.Put(static_cast<unsigned>(distLens.size() - 1), 5);
    w.Put(19 - 4, 4);
    for (unsigned i = 0; i < 19; i++) w.Put(cl.len[order[i]], 3);
    for (unsigned l : litLens) cl.Put(w, l);
    for (unsigned l : distLens) cl.Put(w, l);
  }
};
