// Internals of the ACE decoder: CRC, bit reader, Huffman tables, window,
// member decoding, cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ace {

// Thrown inside the library; carries a result code of unace.h.
struct Failure {
  int code;
};
[[noreturn]] void Fail(int code);

// The CRC-32 register as ACE keeps it: preset 0xFFFFFFFF, no final inversion.
uint32_t CrcUpdate(uint32_t crc, const uint8_t* data, size_t size);
inline constexpr uint32_t kCrcStart = 0xFFFFFFFFu;

// Packed bytes of one member. Read returns fewer than `size` bytes only at
// the end; failures are thrown.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t Read(uint8_t* buf, size_t size) = 0;
};

// Whole-member output: decoded bytes in order.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const uint8_t* data, size_t size) = 0;
};

// 32-bit little-endian words, bits taken from the top of each word.
class BitReader {
 public:
  explicit BitReader(ByteSource& src) : src_(src), buf_(kBufSize) {}
  uint32_t Peek(int n) {
    if (count_ < n) Fill();
    return n == 0 ? 0 : static_cast<uint32_t>(bits_ >> (64 - n));
  }
  void Skip(int n) {
    bits_ <<= n;
    count_ -= n;
  }
  uint32_t Get(int n) {
    uint32_t v = Peek(n);
    Skip(n);
    return v;
  }
  // Packed bytes taken into the bit buffer so far.
  uint64_t Consumed() const { return taken_ - (len_ - pos_); }

 private:
  static constexpr size_t kBufSize = 1 << 16;
  void Fill();
  uint32_t NextWord();
  ByteSource& src_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  uint64_t taken_ = 0;
  int zeroWords_ = 0;
  uint64_t bits_ = 0;
  int count_ = 0;
};

// Decoding table of 2^max entries built from code widths.
class Huffman {
 public:
  // False when the widths cannot form a table.
  bool Build(const uint8_t* widths, int n, int maxWidth);
  int Decode(BitReader& br) const {
    uint16_t s = table_[br.Peek(max_)];
    if (s == kInvalid) Fail(kDamaged);
    br.Skip(width_[s]);
    return s;
  }
  static constexpr uint16_t kInvalid = 0xFFFF;
  static constexpr int kDamaged = 9;  // ACE_ERR_CRC

 private:
  std::vector<uint16_t> table_;
  std::vector<uint8_t> width_;
  int max_ = 0;
};

// Reads a table sent as a compressed width list; damage is thrown.
void ReadTable(BitReader& br, int maxWidth, int lastIndex, Huffman& out);

// The LZ77 history, shared by the members of a solid archive.
class Window {
 public:
  static constexpr uint32_t kSize = 1u << 22;
  void Reset() { filled_ = 0; pos_ = 0; }
  // Bytes are only read back once written, so the buffer starts uninitialised.
  void Ensure() {
    if (!buf_) buf_.reset(new uint8_t[kSize]);
  }
  void Put(uint8_t b) {
    buf_[pos_] = b;
    pos_ = (pos_ + 1) & (kSize - 1);
    ++filled_;
  }
  void PutBlock(const uint8_t* p, size_t n) {
    Ensure();
    for (size_t i = 0; i < n; ++i) Put(p[i]);
  }
  // Byte `dist` positions back; the caller has checked `dist` <= Filled().
  uint8_t Back(uint32_t dist) const { return buf_[(pos_ - dist) & (kSize - 1)]; }
  // Appends `len` bytes copied from `dist` back (overlap repeats them) and
  // writes them to `out` as well.
  void Copy(uint32_t dist, uint32_t len, uint8_t* out) {
    const uint32_t src = (pos_ - dist) & (kSize - 1);
    if (dist >= len && src + len <= kSize && pos_ + len <= kSize) {
      std::memcpy(buf_.get() + pos_, buf_.get() + src, len);
      std::memcpy(out, buf_.get() + pos_, len);
      pos_ = (pos_ + len) & (kSize - 1);
      filled_ += len;
      return;
    }
    for (uint32_t i = 0; i < len; ++i) {
      uint8_t b = Back(dist);
      Put(b);
      out[i] = b;
    }
  }
  uint64_t Filled() const { return filled_; }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  uint32_t pos_ = 0;
  uint64_t filled_ = 0;
};

struct MemberParams {
  int method = 0;          // 0 stored, 1 LZ77, 2 blocked
  uint64_t origSize = 0;
  bool solid = false;      // stored bytes also enter the window
};

// Decodes one member's packed data to exactly origSize bytes.
void DecodeMember(ByteSource& src, Window& win, const MemberParams& params, Sink& out);

// Decodes a compressed comment; false when it is damaged.
bool DecodeComment(const uint8_t* data, size_t size, std::string& text);

// ACE's Blowfish variant in CBC mode, keyed from a password.
class Cipher {
 public:
  explicit Cipher(const std::string& password);
  void Restart() { ivL_ = ivR_ = 0; }
  // Decrypts whole 8-byte blocks in place.
  void Decrypt(uint8_t* data, size_t size);
  void EncryptBlock(uint32_t& l, uint32_t& r) const;
  void DecryptBlock(uint32_t& l, uint32_t& r) const;

 private:
  uint32_t p_[18];
  uint32_t s_[4][256];
  uint32_t ivL_ = 0, ivR_ = 0;
  uint32_t F(uint32_t x) const {
    return ((s_[0][x >> 24] + s_[1][(x >> 16) & 255]) ^ s_[2][(x >> 8) & 255]) + s_[3][x & 255];
  }
};

// Key words from a password (first 50 bytes), for tests of the cipher.
void PasswordKey(const std::string& password, uint32_t key[5]);

}  // namespace ace
