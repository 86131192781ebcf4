// LZ decoders of unpack versions 15, 20/26 and 29/36.
//
// All three share one 4 MiB window (large enough for every version) addressed by a
// 64-bit position; output leaves the window in order through flush(), which for
// version 29 also runs the standard filters on their blocks.
#include "platform/unrar/rar_unpack.h"

#include <sys/mman.h>

#include <cstdlib>
#include <deque>
#include <vector>

#include "platform/unrar/rar_bitin.h"
#include "platform/unrar/rar_ppmd.h"

namespace rar {
namespace {

// Turns compressed LZ or PPM data into bytes in a ring window and passes them to a Sink in order.
// Unpacker::decode() resets the state, or keeps it for a solid entry, and then runs the loop for
// the version. The loops write at wpos and call maybeFlush() so that flush() can move outPos
// forward before the ring wraps over waiting bytes. Filters found in version 29 data wait in a
// queue until their whole block is in the window. The window must exist, and the sink, the input
// and the entry's end must be set, before a loop runs.
constexpr uint32_t kWinSize = 4 << 20;
constexpr uint32_t kWinMask = kWinSize - 1;
constexpr uint32_t kFlushAt = 1 << 20;         // flush when this much is waiting
constexpr uint64_t kMaxPending = kWinSize / 2;  // unflushed bytes allowed at most

// Canonical Huffman code, decoded MSB-first with a 10-bit first-level table.
struct Huffman {
  static constexpr int kQuick = 10;
  uint32_t limit[17];  // left-justified end of the codes of each length
  uint32_t offs[17];   // index in syms of the first code of each length
  uint16_t syms[306];
  uint16_t quick[1 << kQuick];  // symbol << 4 | code length; length 0: longer code

  // Takes n code lengths, of which the low four bits count and 0 means an unused symbol. Codes
  // that leave gaps are accepted, and the decoders fail when they meet one.
  void build(const uint8_t* lens, unsigned n) {
    unsigned count[16] = {};
    for (unsigned i = 0; i < n; i++) count[lens[i] & 15]++;
    count[0] = 0;
    int left = 1;
    for (int l = 1; l < 16; l++) {
      left = (left << 1) - int(count[l]);
      if (left < 0) fail(RAR_BAD_DATA);  // over-subscribed
    }
    uint32_t code = 0;
    unsigned idx = 0;
    limit[0] = 0;
    offs[0] = 0;
    uint32_t first[16] = {};
    for (int l = 1; l < 16; l++) {
      first[l] = code;
      offs[l] = idx;
      idx += count[l];
      code += count[l];
      // Limits are aligned to 16 bits so that peeked input can be compared directly. Lengths {1,
      // 2, 2} give limit[1] = 0x8000 and limit[2] = 0x10000.
      limit[l] = code << (16 - l);
      code <<= 1;
    }
    limit[16] = limit[15];
    offs[16] = idx;
    unsigned next[16];
    for (int l = 0; l < 16; l++) next[l] = offs[l];
    for (unsigned i = 0; i < n; i++)
      if (lens[i] & 15) syms[next[lens[i] & 15]++] = uint16_t(i);
    memset(quick, 0, sizeof quick);
    for (int l = 1; l <= kQuick; l++) {
      for (unsigned k = 0; k < count[l]; k++) {
        uint32_t c = first[l] + k;
        // A code shorter than 10 bits fills every entry that begins with it: the 3-bit code 101
        // takes entries 640 to 767.
        uint32_t from = c << (kQuick - l), to = (c + 1) << (kQuick - l);
        for (uint32_t q = from; q < to; q++) quick[q] = uint16_t(syms[offs[l] + k] << 4 | l);
      }
    }
  }

  // Decodes from the next 16 bits b; len receives the code length.
  inline unsigned decodeBits(uint32_t b, unsigned& len) const {
    // Nothing is consumed here; the caller must skip len bits itself.
    unsigned e = quick[b >> (16 - kQuick)];
    if (e & 15) {
      len = e & 15;
      return e >> 4;
    }
    // The first limit above b gives the length. The previous limit is where codes of this length
    // begin, so the difference, shifted down, is the rank among them.
    for (int l = kQuick + 1; l < 16; l++) {
      if (b < limit[l]) {
        len = unsigned(l);
        return syms[offs[l] + ((b - limit[l - 1]) >> (16 - l))];
      }
    }
    fail(RAR_BAD_DATA);
  }

  // Same search as decodeBits(), but it consumes the code from the input.
  inline unsigned decode(BitInput& in) const {
    uint32_t b = in.peek16();
    unsigned e = quick[b >> (16 - kQuick)];
    if (e & 15) {
      in.skip(e & 15);
      return e >> 4;
    }
    for (int l = kQuick + 1; l < 16; l++) {
      if (b < limit[l]) {
        in.skip(unsigned(l));
        return syms[offs[l] + ((b - limit[l - 1]) >> (16 - l))];
      }
    }
    fail(RAR_BAD_DATA);
  }
};

// Length and distance slots shared by versions 20 and 29.
constexpr uint8_t kLenBase[28] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20,
                                  24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
constexpr uint8_t kLenBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                  2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
// Each base is the previous one plus the span of its extra bits. Slot 20 has 9 bits and base 1024,
// so with the added 1 it covers distances 1025 to 1536.
struct DistTables {
  uint32_t base[60];
  uint8_t bits[60];
  constexpr DistTables() : base(), bits() {
    for (int s = 0; s < 60; s++) bits[s] = uint8_t(s < 4 ? 0 : s < 34 ? (s - 2) / 2 : s < 48 ? 16 : 18);
    base[0] = 0;
    for (int s = 1; s < 60; s++) base[s] = base[s - 1] + (1u << bits[s - 1]);
  }
};
constexpr DistTables kDist;
// The last slot has 18 extra bits, so the greatest distance is 3932160 + 262144 = 4 MiB, exactly
// the window size.
static_assert(kDist.base[59] == 3932160 && kDist.base[47] == 983040 && kDist.base[20] == 1024);
// Slots for two-byte matches, reaching distances 1 to 192 + 63 + 1 = 256.
constexpr uint8_t kShortBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
constexpr uint8_t kShortBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};

enum class FilterKind { E8, E8E9, Itanium, Delta, Rgb, Audio };

// length is kept as the default for later uses of the same program, and uses feeds r[5] in
// addFilter().
struct FilterProgram {
  FilterKind kind;
  uint32_t length = 0;
  uint32_t uses = 0;
};

// start is a position on the same 64-bit scale as wpos. Of r, runFilter() reads r[0] and, for Rgb,
// r[1].
struct PendingFilter {
  uint64_t start;
  uint32_t length;
  FilterKind kind;
  uint32_t r[7];
};

// Bit reader over a filter definition's body; reading past its end is corrupt data.
struct BodyBits {
  const uint8_t* p;
  size_t size;
  size_t bit = 0;
  uint32_t bits(unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; i++) {
      if (bit >= size * 8) fail(RAR_BAD_DATA);
      v = v << 1 | ((p[bit >> 3] >> (7 - (bit & 7))) & 1);
      bit++;
    }
    return v;
  }
  // Two bits choose the form. In form 1 a byte below 16 starts a small negative number: byte 0x05
  // followed by 0xA gives 0xFFFFFF5A.
  uint32_t vmnum() {
    switch (bits(2)) {
      case 0:
        return bits(4);
      case 1: {
        uint32_t x = bits(8);
        if (x >= 16) return x;
        return 0xFFFFFF00u | (x << 4) | bits(4);
      }
      case 2:
        return bits(16);
      default:
        return bits(32);
    }
  }
};

// Version 15 fixed codes, as (length x count) runs.
struct FixedCode {
  uint8_t lens[257];
  unsigned n;
};
// A run {len, cnt} gives cnt successive symbols the length len. Because the tables are constexpr,
// runs with more than 257 symbols would not compile.
constexpr FixedCode makeCode(std::initializer_list<std::pair<int, int>> runs) {
  FixedCode c{};
  unsigned k = 0;
  for (auto [len, cnt] : runs)
    for (int i = 0; i < cnt; i++) c.lens[k++] = uint8_t(len);
  c.n = k;
  return c;
}
constexpr FixedCode kLenA = makeCode({{2, 2}, {3, 1}, {4, 2}, {5, 2}, {6, 4}, {7, 5}, {8, 4}, {9, 4}, {10, 8}, {12, 224}});
constexpr FixedCode kLenB = makeCode({{3, 5}, {4, 2}, {5, 2}, {6, 4}, {7, 5}, {8, 4}, {9, 4}, {10, 8}, {11, 2}, {12, 220}});
// Each of these codes has 257 symbols, one more than a byte holds. nextFlag() and longMatch15()
// reject symbol 256, while literal15() folds it to 0 outside run mode.
constexpr FixedCode kSel[5] = {
    makeCode({{4, 8}, {5, 8}, {6, 8}, {7, 9}, {12, 224}}),
    makeCode({{5, 4}, {6, 40}, {7, 16}, {8, 16}, {9, 4}, {11, 47}, {12, 130}}),
    makeCode({{5, 2}, {6, 5}, {7, 46}, {8, 64}, {9, 116}, {10, 24}}),
    makeCode({{6, 2}, {7, 14}, {8, 202}, {9, 33}, {10, 6}}),
    makeCode({{8, 255}, {9, 2}})};

// Short-match selector codes of version 15: (bit string) per value, "" = none.
const char* const kShort1[2][15] = {
    {"0", "101", "1101", "1110", "11110", "111110", "1111110", "11111110", "11111111", "1100", "1000", "10010",
     "100110", "100111", ""},
    {"0", "1010", "1101", "1110", "11110", "111110", "1111110", "11111110", "11111111", "1100", "1000", "10010",
     "100110", "100111", "1011"}};
const char* const kShort2[2][15] = {
    {"00", "010", "011", "101", "1101", "1110", "11110", "111110", "111111", "1100", "1000", "10010", "100110",
     "100111", ""},
    {"00", "010", "011", "1010", "1101", "1110", "11110", "111110", "111111", "1100", "1000", "10010", "100110",
     "100111", "1011"}};

// Prefix table for a short code: 8-bit look-up to (value, length).
struct ShortTable {
  uint8_t val[256];
  uint8_t len[256];
  // Fills every 8-bit pattern that begins with a code: "101" for value 1 takes entries 160 to 191.
  // A length of 0 stays where no code fits, and shortMatch15() fails on it.
  void build(const char* const* codes) {
    memset(len, 0, sizeof len);
    for (int v = 0; v < 15; v++) {
      const char* c = codes[v];
      unsigned l = unsigned(strlen(c));
      if (!l) continue;
      unsigned bits = 0;
      for (unsigned i = 0; i < l; i++) bits = bits << 1 | unsigned(c[i] - '0');
      for (unsigned q = bits << (8 - l); q < ((bits + 1) << (8 - l)); q++) {
        if (len[q]) continue;  // a shorter code wins
        val[q] = uint8_t(v);
        len[q] = uint8_t(l);
      }
    }
  }
};

// Predictor state of one channel: five weights, four past differences, and error sums for eleven
// candidate weight changes.
struct AudioVar20 {
  int k[5], d[4], lastDelta, e[11], count, lastByte;
};

}  // namespace

// All decoder state that outlives an entry. A solid entry goes on with the window, tables,
// distances and model that the one before it left here.
struct Unpacker::Impl {
  uint8_t* win = nullptr;
  uint64_t wpos = 0;      // bytes produced since the window was last reset
  uint64_t outPos = 0;    // next byte to hand out
  uint64_t fileStart = 0;
  uint64_t fileEnd = 0;   // fileStart + size (or far away when unknown)
  BitInput in;
  Sink* sink = nullptr;

  // Version 29.
  uint8_t oldLen[404] = {};
  Huffman mainCode, distCode, lowCode, lenCode;
  // Version 29 keeps the newest distance at index 0; versions 20 and 15 use the array as a ring
  // with oldIdx as the next slot to write.
  uint32_t oldDist[4] = {};
  uint32_t lastLen = 0;
  uint32_t lowDistLast = 0, lowDistRepeat = 0;
  bool needHeader = true;
  bool ppmBlock = false;
  PpmModel ppm;
  RangeDecoder rc;
  int escChar = 2;
  std::vector<FilterProgram> programs;
  uint32_t lastProgram = 0;
  std::deque<PendingFilter> pending;
  std::vector<uint8_t> fbuf, fbuf2;

  // Version 20.
  uint8_t oldLen20[1028] = {};
  Huffman main20, dist20, len20, aud20[4];
  bool audio20 = false;
  unsigned channels20 = 1, curChannel20 = 0;
  AudioVar20 av[4] = {};
  int channelDelta20 = 0;
  unsigned oldIdx = 0;
  uint32_t lastDist = 0;
  bool tables20 = false;

  // Version 15.
  Huffman fixedLenA, fixedLenB, fixedSel[5];
  ShortTable short1[2], short2[2];
  bool fixedBuilt = false;
  uint32_t avgLit, avgShort, avgLen, avgDist, avgNear, maxDist, wLit, wMatch, litRun;
  unsigned alt;
  // The high byte of an entry is the value and the low byte its use count; see lookup().
  uint16_t tFlags[256], tLit[256], tDist[256];
  uint8_t placeFlags[256], placeLit[256], placeDist[256];
  uint8_t tNear[256];
  unsigned flagByte, flagBits;
  bool runMode;
  unsigned repeatCount;

  ~Impl() {
    if (win) munmap(win, kWinSize + 16);
  }

  // A fresh window reads as zeros. Only what the last stream wrote is cleared.
  void resetWindow() {
    if (!win) {
      // Fresh pages are zero and cost nothing until touched.
      void* m = mmap(nullptr, kWinSize + 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) fail(RAR_NO_MEMORY);
      win = static_cast<uint8_t*>(m);
    } else {
      // windowCopy() may write a few bytes past wpos, so 16 more are cleared.
      memset(win, 0, size_t(std::min<uint64_t>(wpos + 16, kWinSize)));
    }
    wpos = outPos = 0;
  }

  // ---- output ----
  void emit(uint64_t from, uint64_t to) {
    // Splits the range where the ring ends: positions 4194300 to 4194310 go out as 4 bytes and
    // then 6.
    while (from < to) {
      uint32_t i = uint32_t(from & kWinMask);
      uint64_t n = std::min<uint64_t>(to - from, kWinSize - i);
      sink->write(win + i, size_t(n));
      from += n;
    }
  }
  void copyOut(uint64_t from, uint32_t n, uint8_t* dst) {
    uint32_t i = uint32_t(from & kWinMask);
    uint32_t k = std::min(n, kWinSize - i);
    memcpy(dst, win + i, k);
    if (k < n) memcpy(dst + k, win, n - k);
  }

  // Writes plain bytes up to the next filter, then the filtered block in place of the raw one. The
  // window keeps the raw bytes, so later matches copy unfiltered data.
  void flush() {
    for (;;) {
      if (pending.empty()) {
        emit(outPos, wpos);
        outPos = wpos;
        return;
      }
      PendingFilter f = pending.front();
      // Bytes of this block have already been handed out, so the filter can no longer be applied.
      if (f.start < outPos) fail(RAR_BAD_DATA);
      if (outPos < f.start) {
        uint64_t lim = std::min(f.start, wpos);
        emit(outPos, lim);
        outPos = lim;
        if (outPos < f.start) return;
      }
      // Output stops until the block is complete, which is why maybeFlush() limits how much may
      // wait.
      if (wpos < f.start + f.length) return;  // block not complete yet
      pending.pop_front();
      fbuf.resize(f.length);
      copyOut(f.start, f.length, fbuf.data());
      uint8_t* data = runFilter(f, fbuf.data());
      // Filters queued one after another for the same block form a chain, each working on the
      // result of the last.
      while (!pending.empty() && pending.front().start == f.start && pending.front().length == f.length) {
        PendingFilter g = pending.front();
        pending.pop_front();
        // Some filters return fbuf2, which the next one may resize and write to, so the data must
        // be moved back first.
        if (data != fbuf.data()) memcpy(fbuf.data(), data, f.length);
        data = runFilter(g, fbuf.data());
      }
      sink->write(data, f.length);
      outPos = f.start + f.length;
    }
  }

  // Returns either d, changed in place, or fbuf2. The result holds only until the next call. The
  // position is counted from the start of the entry, not of the solid stream.
  uint8_t* runFilter(const PendingFilter& f, uint8_t* d) {
    uint32_t n = f.length;
    uint32_t pos = uint32_t(f.start - fileStart);
    switch (f.kind) {
      case FilterKind::E8:
      case FilterKind::E8E9: {
        bool e9 = f.kind == FilterKind::E8E9;
        const uint32_t fileSize = 0x1000000;
        // The test for n >= 5 keeps n - 5 from wrapping on short blocks.
        for (uint32_t i = 0; n >= 5 && i <= n - 5;) {
          uint8_t c = d[i++];
          if (c == 0xE8 || (e9 && c == 0xE9)) {
            uint32_t cur = pos + i;
            uint32_t addr = get32(d + i);
            if (addr & 0x80000000u) {
              if (((addr + cur) & 0x80000000u) == 0) put32(d + i, addr + fileSize);
            } else if (((addr - fileSize) & 0x80000000u) != 0) {
              put32(d + i, addr - cur);
            }
            // Steps over the operand so that its bytes are not taken for opcodes.
            i += 4;
          }
        }
        return d;
      }
      case FilterKind::Itanium: {
        static const uint8_t masks[16] = {4, 4, 6, 6, 0, 0, 7, 7, 4, 4, 0, 0, 4, 4, 0, 0};
        uint32_t fo = pos >> 4;
        // Works on 16-byte bundles, a 5-bit template followed by three 41-bit slots. fo is the
        // bundle number within the entry, which was added to the 20-bit address field.
        for (uint32_t p = 0; n > 21 && p < n - 21; p += 16, fo++) {
          int t = (d[p] & 0x1F) - 0x10;
          // Templates below 0x10 and those with mask 0 are left alone; otherwise the mask bits
          // tell which slots to check.
          if (t < 0 || masks[t] == 0) continue;
          for (unsigned s = 0; s < 3; s++) {
            if (!(masks[t] & (1u << s))) continue;
            unsigned base = 41 * s + 5;
            auto getBits = [&](unsigned at, unsigned cnt) {
              uint32_t v = 0;
              for (unsigned b = 0; b < cnt; b++) v |= uint32_t((d[p + ((at + b) >> 3)] >> ((at + b) & 7)) & 1) << b;
              return v;
            };
            auto setBits = [&](unsigned at, unsigned cnt, uint32_t v) {
              for (unsigned b = 0; b < cnt; b++) {
                uint8_t& byte = d[p + ((at + b) >> 3)];
                unsigned sh = (at + b) & 7;
                byte = uint8_t((byte & ~(1u << sh)) | (((v >> b) & 1) << sh));
              }
            };
            if (getBits(base + 37, 4) == 5) {
              uint32_t v = getBits(base + 13, 20);
              // The subtraction wraps within 20 bits: 0x10 with bundle number 0x12 gives 0xFFFFE.
              setBits(base + 13, 20, (v - fo) & 0xFFFFF);
            }
          }
        }
        return d;
      }
      case FilterKind::Delta: {
        // The input holds each channel's differences in one run, while the output interleaves the
        // channels. With 2 channels, input 1, 1, 2, 2 gives 255, 254, 254, 252. addFilter() has
        // limited the channels to 1 to 128.
        uint32_t ch = f.r[0];
        fbuf2.resize(n);
        uint8_t* out = fbuf2.data();
        uint32_t src = 0;
        for (uint32_t c = 0; c < ch; c++) {
          uint8_t prev = 0;
          for (uint32_t i = c; i < n; i += ch) out[i] = prev = uint8_t(prev - d[src++]);
        }
        return out;
      }
      case FilterKind::Rgb: {
        uint32_t w = f.r[0] - 3, rp = f.r[1];
        // Testing r[0] itself matters because w has already wrapped if r[0] is below 3.
        if (f.r[0] < 3 || w > n || rp > 2 || n < 3) fail(RAR_BAD_DATA);
        fbuf2.resize(n);
        uint8_t* out = fbuf2.data();
        uint32_t src = 0;
        for (uint32_t c = 0; c < 3; c++) {
          unsigned prev = 0;
          for (uint32_t i = c; i < n; i += 3) {
            unsigned pr = prev;
            if (i >= w + 3) {
              unsigned up = out[i - w], ul = out[i - w - 3];
              int prd = int(prev) + int(up) - int(ul);
              int pa = abs(prd - int(prev)), pb = abs(prd - int(up)), pc = abs(prd - int(ul));
              // The predictor is whichever neighbour lies closest to prev + up - ul. With prev 10,
              // up 20 and ul 12 the target is 18 and the distances are 8, 2 and 6, so up is taken.
              pr = (pa <= pb && pa <= pc) ? prev : (pb <= pc ? up : ul);
            }
            prev = (pr - d[src++]) & 0xFF;
            out[i] = uint8_t(prev);
          }
        }
        // Needs all three channels finished, since the middle byte of each triple is added to its
        // two neighbours.
        for (uint32_t i = rp; i + 2 < n; i += 3) {
          uint8_t g = out[i + 1];
          out[i] = uint8_t(out[i] + g);
          out[i + 2] = uint8_t(out[i + 2] + g);
        }
        return out;
      }
      case FilterKind::Audio: {
        uint32_t ch = f.r[0];
        fbuf2.resize(n);
        uint8_t* out = fbuf2.data();
        uint32_t src = 0;
        for (uint32_t c = 0; c < ch; c++) {
          int prevByte = 0, prevDelta = 0, d1 = 0, d2 = 0, d3 = 0, k1 = 0, k2 = 0, k3 = 0;
          unsigned e[7] = {};
          unsigned count = 0;
          for (uint32_t i = c; i < n; i += ch) {
            d3 = d2;
            d2 = prevDelta - d1;
            d1 = prevDelta;
            // Predicts the next byte from the last one and three weighted differences; the input
            // holds the prediction minus the real byte.
            int p = ((8 * prevByte + k1 * d1 + k2 * d2 + k3 * d3) >> 3) & 0xFF;
            unsigned cb = d[src++];
            int b = (p - int(cb)) & 0xFF;
            out[i] = uint8_t(b);
            prevDelta = int8_t(uint8_t(b - prevByte));
            prevByte = b;
            int ee = int(int8_t(uint8_t(cb))) * 8;
            e[0] += unsigned(abs(ee));
            e[1] += unsigned(abs(ee - d1));
            e[2] += unsigned(abs(ee + d1));
            e[3] += unsigned(abs(ee - d2));
            e[4] += unsigned(abs(ee + d2));
            e[5] += unsigned(abs(ee - d3));
            e[6] += unsigned(abs(ee + d3));
            // At the first sample and after each 32 more, the candidate with the smallest error
            // sum moves one weight by one step. m = 0 leaves the weights alone, and they stay
            // within -17 to 16.
            if ((count & 0x1F) == 0) {
              unsigned m = 0;
              for (unsigned j = 1; j < 7; j++)
                if (e[j] < e[m]) m = j;
              memset(e, 0, sizeof e);
              switch (m) {
                case 1: if (k1 >= -16) k1--; break;
                case 2: if (k1 < 16) k1++; break;
                case 3: if (k2 >= -16) k2--; break;
                case 4: if (k2 < 16) k2++; break;
                case 5: if (k3 >= -16) k3--; break;
                case 6: if (k3 < 16) k3++; break;
              }
            }
            count++;
          }
        }
        return out;
      }
    }
    return d;
  }

  // ---- window copies ----
  inline void putByte(uint8_t b) { win[wpos++ & kWinMask] = b; }
  // Copies len bytes from dist back, byte by byte in effect (overlaps replicate).
  static inline void windowCopy(uint8_t* win, uint64_t wpos, uint32_t dist, uint32_t len) {
    uint32_t d = uint32_t(wpos & kWinMask);
    uint32_t s = uint32_t((wpos - dist) & kWinMask);
    // Copying 8 bytes at a time needs a distance of at least 8, or a chunk would read bytes not
    // yet written. The spare 8 bytes are needed because the last chunk can run past len. Shorter
    // distances go byte by byte, so distance 3 repeats a 3-byte pattern.
    if (dist >= 8 && d + len + 8 <= kWinSize && s + len + 8 <= kWinSize) {
      uint8_t* dp = win + d;
      const uint8_t* sp = win + s;
      for (uint32_t i = 0; i < len; i += 8) memcpy(dp + i, sp + i, 8);
    } else if (d + len <= kWinSize && s + len <= kWinSize) {
      uint8_t* dp = win + d;
      const uint8_t* sp = win + s;
      for (uint32_t i = 0; i < len; i++) dp[i] = sp[i];
    } else {
      // Taken when either range crosses the end of the ring, so each index is wrapped on its own.
      for (uint32_t i = 0; i < len; i++) win[(d + i) & kWinMask] = win[(s + i) & kWinMask];
    }
  }
  inline void copyMatch(uint32_t dist, uint32_t len) {
    windowCopy(win, wpos, dist, len);
    wpos += len;
  }
  // Keeps decoded data from overrunning what has not been handed out; one compare
  // against nextCheck in the loops.
  uint64_t nextCheck = 0;
  void setNextCheck() { nextCheck = std::min(outPos + kFlushAt, fileEnd + 0x10000); }
  inline void maybeFlush() {
    if (wpos < nextCheck) return;
    if (wpos > fileEnd + 0x10000) fail(RAR_BAD_DATA);  // far more than the entry holds
    flush();
    // A waiting filter can hold output back. Beyond half the window, further writes could soon
    // overwrite bytes not yet handed out.
    if (wpos - outPos > kMaxPending) fail(RAR_BAD_DATA);
    setNextCheck();
  }

  // ================= version 29 =================
  void reset29() {
    memset(oldLen, 0, sizeof oldLen);
    memset(oldDist, 0, sizeof oldDist);
    lastLen = lowDistLast = lowDistRepeat = 0;
    needHeader = true;
    ppmBlock = false;
    // The memory stays mapped, but a PPM block that wants to continue the old model is now
    // rejected in ppmHeader().
    ppm.discard();
    escChar = 2;
    programs.clear();
    lastProgram = 0;
    pending.clear();
  }

  void readTables29() {
    // Tables start on a byte boundary, and the first bit there chooses between a PPM and an LZ
    // block.
    in.align();
    in.ensure();
    if (in.bits(1)) {
      ppmHeader();
      return;
    }
    ppmBlock = false;
    lowDistLast = lowDistRepeat = 0;
    // With a 0 bit the new lengths are built on zeros, otherwise on those of the previous tables.
    if (in.bits(1) == 0) memset(oldLen, 0, sizeof oldLen);
    uint8_t pre[20];
    unsigned n = 0;
    while (n < 20) {
      unsigned l = in.bits(4);
      // A 15 is followed by a count: 0 means a real length of 15, anything else a run of count + 2
      // zeros, so 15 then 3 gives five zeros.
      if (l == 15) {
        unsigned z = in.bits(4);
        if (z == 0) {
          pre[n++] = 15;
        } else {
          for (unsigned k = 0; k < z + 2 && n < 20; k++) pre[n++] = 0;
        }
      } else {
        pre[n++] = uint8_t(l);
      }
    }
    Huffman preCode;
    preCode.build(pre, 20);
    for (unsigned i = 0; i < 404;) {
      in.ensure();
      unsigned v = preCode.decode(in);
      if (v < 16) {
        // The symbol is added to the old length modulo 16, so old 14 and symbol 3 give 1.
        oldLen[i] = uint8_t((oldLen[i] + v) & 15);
        i++;
      } else if (v < 18) {
        // A repeat needs a length before it, so it cannot come first.
        if (i == 0) fail(RAR_BAD_DATA);
        unsigned cnt = v == 16 ? in.bits(3) + 3 : in.bits(7) + 11;
        for (; cnt > 0 && i < 404; cnt--, i++) oldLen[i] = oldLen[i - 1];
      } else {
        unsigned cnt = v == 18 ? in.bits(3) + 3 : in.bits(7) + 11;
        for (; cnt > 0 && i < 404; cnt--, i++) oldLen[i] = 0;
      }
    }
    // The four codes share one array of 299 + 60 + 17 + 28 = 404 lengths.
    mainCode.build(oldLen, 299);
    distCode.build(oldLen + 299, 60);
    lowCode.build(oldLen + 359, 17);
    lenCode.build(oldLen + 376, 28);
  }

  // Flag 0x20 starts a new model with a given memory size and order, and 0x40 sets a new escape
  // byte. The memory byte comes before the escape byte, so the two reads cannot be swapped.
  void ppmHeader() {
    unsigned f = in.bits(7);
    unsigned memMb = 0;
    if (f & 0x20) memMb = in.bits(8);
    if (f & 0x40) escChar = int(in.bits(8));
    if (f & 0x20) {
      int order = int(f & 0x1F) + 1;
      // Orders above 16 grow in steps of 3: a field of 19 gives 20 and then 28, and the largest
      // field gives 64.
      if (order > 16) order = 16 + (order - 16) * 3;
      if (order == 1) fail(RAR_BAD_DATA);
      if (!ppm.start((memMb + 1) << 20, order)) fail(RAR_NO_MEMORY);
    } else if (!ppm.ready()) {
      fail(RAR_BAD_DATA);
    }
    // The range decoder starts afresh with each PPM header, even if the model continues.
    rc.init(in);
    ppmBlock = true;
  }

  // Reads a filter definition and queues the filter. The fields are optional but come in a fixed
  // order, so each must be read even if its value is unused.
  void addFilter(unsigned flags, const uint8_t* body, size_t size) {
    BodyBits b{body, size};
    uint32_t num;
    // Number 0 drops all programs and waiting filters and begins with program 0; a higher number
    // is one more than the index. An index equal to the number of programs announces a new one.
    if (flags & 0x80) {
      num = b.vmnum();
      if (num == 0) {
        programs.clear();
        pending.clear();
      } else {
        num--;
      }
      if (num > programs.size() || num > 1024) fail(RAR_BAD_DATA);
      lastProgram = num;
    } else {
      num = lastProgram;
    }
    if (num > programs.size()) fail(RAR_BAD_DATA);
    bool isNew = num == programs.size();
    if (isNew) programs.push_back(FilterProgram{FilterKind::E8});
    PendingFilter pf{};
    // The start is relative to the current write position, so the block may begin in data that is
    // still to be decoded.
    pf.start = uint64_t(b.vmnum()) + wpos;
    if (flags & 0x40) pf.start += 258;
    if (flags & 0x20) programs[num].length = b.vmnum();
    pf.length = programs[num].length;
    // Default parameters, which the mask below can replace one by one.
    uint32_t r[7] = {0, 0, 0, 0x3C000, pf.length, programs[num].uses, 0};
    if (flags & 0x10) {
      unsigned mask = b.bits(7);
      for (unsigned i = 0; i < 7; i++)
        if (mask & (1u << i)) r[i] = b.vmnum();
    }
    memcpy(pf.r, r, sizeof r);
    if (isNew) {
      uint32_t codeLen = b.vmnum();
      if (codeLen == 0 || codeLen > 0x10000) fail(RAR_BAD_DATA);
      std::vector<uint8_t> code(codeLen);
      // The first code byte must equal the XOR of all the others.
      uint8_t x = 0;
      for (uint32_t i = 0; i < codeLen; i++) {
        code[i] = uint8_t(b.bits(8));
        if (i) x ^= code[i];
      }
      if (x != code[0]) fail(RAR_BAD_DATA);
      uint32_t crc = crc32(0, code.data(), codeLen);
      FilterKind k;
      // Programs are not executed but recognised by length and CRC-32, and a native routine in
      // runFilter() does their work.
      if (codeLen == 53 && crc == 0xAD576887u) k = FilterKind::E8;
      else if (codeLen == 57 && crc == 0x3CD7E57Eu) k = FilterKind::E8E9;
      else if (codeLen == 120 && crc == 0x3769893Fu) k = FilterKind::Itanium;
      else if (codeLen == 29 && crc == 0x0E06077Du) k = FilterKind::Delta;
      else if (codeLen == 149 && crc == 0x1C2C5DC8u) k = FilterKind::Rgb;
      else if (codeLen == 216 && crc == 0xBC85E701u) k = FilterKind::Audio;
      else fail(RAR_UNKNOWN_FORMAT);  // a program for the full virtual machine
      programs[num].kind = k;
    }
    // The extra data is read only to step over it; each read still checks the end of the body.
    if (flags & 0x08) {
      uint32_t g = b.vmnum();
      if (g > 0x2000 - 0x40) fail(RAR_BAD_DATA);
      for (uint32_t i = 0; i < g; i++) b.bits(8);
    }
    programs[num].uses++;
    pf.kind = programs[num].kind;
    bool inPlace = pf.kind == FilterKind::E8 || pf.kind == FilterKind::E8E9 || pf.kind == FilterKind::Itanium;
    // These limits keep a block far smaller than the window, so that it can be complete there
    // before it is filtered.
    if (pf.length > (inPlace ? 0x40000u : 0x20000u)) fail(RAR_BAD_DATA);
    // The parameter is a channel count, used as the stride in runFilter().
    if ((pf.kind == FilterKind::Delta || pf.kind == FilterKind::Audio) && (pf.r[0] == 0 || pf.r[0] > 128))
      fail(RAR_BAD_DATA);
    if (pending.size() >= 8192) fail(RAR_BAD_DATA);
    pending.push_back(pf);
  }

  // A filter definition; next() gives its bytes (LZ: 8 bits, PPM: decoded bytes).
  template <class Next>
  void readFilter(Next next) {
    unsigned flags = next();
    // The low three flag bits give body sizes 1 to 6 directly. A value of 6 means one more byte
    // plus 7, and 7 means a 16-bit size, high byte first, which still fits in body.
    unsigned n = (flags & 7) + 1;
    if (n == 7) {
      n = next() + 7;
    } else if (n == 8) {
      n = next() << 8;
      n |= next();
    }
    uint8_t body[0x10000];
    for (unsigned i = 0; i < n; i++) body[i] = uint8_t(next());
    addFilter(flags, body, n);
  }
  void readFilterLz() {
    readFilter([this] {
      in.ensure();
      return unsigned(in.bits(8));
    });
  }
  void readFilterPpm() {
    readFilter([this] { return unsigned(ppmByte()); });
  }

  int ppmByte() {
    int c = ppm.decode(rc);
    if (c < 0) fail(RAR_BAD_DATA);
    return c;
  }

  // Every LZ symbol but 256 and 257, with the bit reader, window position and
  // distance state in locals (stores into the window would otherwise force them
  // back to memory). Runs while input and window room last; `one`: a single symbol
  // (near the end of the buffered input, where the zero padding covers look-ahead).
  // True when the next symbol is 256 or 257, for the caller.
  bool lzFast(bool one) {
    // The locals are written back only after the loop, so a fail() inside it leaves the members as
    // they were on entry.
    const uint8_t* buf = in.data();
    size_t pos = in.pos();
    unsigned bit = in.bitPos();
    // Stopping kMargin bytes before the end lets a symbol and its extra bits be read with no
    // refill.
    const size_t lim = in.end() >= BitInput::kMargin ? in.end() - BitInput::kMargin : 0;
    uint64_t wp = wpos;
    const uint64_t stop = nextCheck;
    uint8_t* const w = win;
    uint32_t d0 = oldDist[0], d1 = oldDist[1], d2 = oldDist[2], d3 = oldDist[3];
    uint32_t llen = lastLen, lowLast = lowDistLast, lowRep = lowDistRepeat;
    auto peek = [&]() -> uint32_t {
      uint64_t v;
      memcpy(&v, buf + pos, 8);
      // Loads eight bytes as one big-endian number and drops the bits already used, which leaves
      // 32 valid bits at any bit offset.
      return uint32_t((__builtin_bswap64(v) << bit) >> 32);
    };
    auto skip = [&](unsigned n) {
      bit += n;
      pos += bit >> 3;
      bit &= 7;
    };
    auto getBits = [&](unsigned n) -> uint32_t {
      // Shifting a 32-bit value by 32 is undefined, so zero bits need their own exit.
      if (n == 0) return 0;
      uint32_t v = peek() >> (32 - n);
      skip(n);
      return v;
    };
    bool special = false;
    for (bool first = true; (first && one) || pos <= lim; first = false) {
      if (wp >= stop || (one && !first)) break;
      unsigned len;
      unsigned sym = mainCode.decodeBits(peek() >> 16, len);
      if (sym < 256) {
        skip(len);
        w[wp++ & kWinMask] = uint8_t(sym);
        continue;
      }
      // The symbol is left in the input; decode29() reads it again to learn which of the two it
      // is.
      if (sym < 258) {
        special = true;
        break;
      }
      skip(len);
      uint32_t dist, length;
      if (sym >= 271) {
        sym -= 271;
        length = kLenBase[sym] + getBits(kLenBits[sym]) + 3;
        unsigned ds = distCode.decodeBits(peek() >> 16, len);
        skip(len);
        if (ds >= 60) fail(RAR_BAD_DATA);
        dist = kDist.base[ds] + 1;
        unsigned b = kDist.bits[ds];
        // From slot 10 on, the low four distance bits have their own code. Slot 20 with upper bits
        // 3 and low value 7 gives 1025 + 48 + 7 = 1080.
        if (ds > 9) {
          if (b > 4) dist += getBits(b - 4) << 4;
          if (lowRep > 0) {
            lowRep--;
            dist += lowLast;
          } else {
            unsigned lo = lowCode.decodeBits(peek() >> 16, len);
            skip(len);
            // Low symbol 16 reuses the last low value for this distance and for the next 15 that
            // need one.
            if (lo == 16) {
              lowRep = 15;
              dist += lowLast;
            } else {
              dist += lo;
              lowLast = lo;
            }
          }
        } else {
          dist += getBits(b);
        }
        // Far matches are lengthened by one, and from 0x40000 by two.
        if (dist >= 0x2000) {
          length++;
          if (dist >= 0x40000) length++;
        }
        d3 = d2;
        d2 = d1;
        d1 = d0;
        d0 = dist;
        llen = length;
      } else if (sym == 258) {
        // Repeats the last match in full; with no match yet there is nothing to copy.
        if (llen == 0) continue;
        dist = d0;
        length = llen;
      } else if (sym < 263) {
        // The reused distance moves to the front and those before it shift back: picking the third
        // of a, b, c, d leaves c, a, b, d.
        unsigned k = sym - 259;
        dist = k == 0 ? d0 : k == 1 ? d1 : k == 2 ? d2 : d3;
        if (k >= 3) d3 = d2;
        if (k >= 2) d2 = d1;
        if (k >= 1) d1 = d0;
        d0 = dist;
        unsigned slot = lenCode.decodeBits(peek() >> 16, len);
        skip(len);
        if (slot >= 28) fail(RAR_BAD_DATA);
        length = kLenBase[slot] + getBits(kLenBits[slot]) + 2;
        llen = length;
      } else {
        sym -= 263;
        dist = kShortBase[sym] + getBits(kShortBits[sym]) + 1;
        d3 = d2;
        d2 = d1;
        d1 = d0;
        d0 = dist;
        length = 2;
        llen = 2;
      }
      windowCopy(w, wp, dist, length);
      wp += length;
    }
    in.seek(pos, bit);
    wpos = wp;
    oldDist[0] = d0;
    oldDist[1] = d1;
    oldDist[2] = d2;
    oldDist[3] = d3;
    lastLen = llen;
    lowDistLast = lowLast;
    lowDistRepeat = lowRep;
    return special;
  }

  // Returns at the file's end code (true) or when the data is used up (false).
  bool decode29() {
    for (;;) {
      maybeFlush();
      if (in.low()) {
        // Missing input is the end only if the entry's bytes have all been produced; otherwise
        // decoding goes on with what ensure() provides.
        if (in.exhausted() && wpos >= fileEnd) return false;
        in.ensure();
      }
      if (ppmBlock) {
        int c = ppmByte();
        // Any byte but the escape byte is a literal. After an escape, 0 starts new tables, 2 ends
        // the file, 3 defines a filter, 4 and 5 are matches, and the rest stand for the escape
        // byte itself.
        if (c != escChar) {
          putByte(uint8_t(c));
          continue;
        }
        int c2 = ppmByte();
        switch (c2) {
          case 0:
            readTables29();
            continue;
          case 2:
            needHeader = true;
            return true;
          case 3:
            readFilterPpm();
            continue;
          case 4: {
            uint32_t d = 0;
            // The distance comes as three bytes, high byte first, and the length byte follows it.
            for (int i = 0; i < 3; i++) d = d << 8 | uint32_t(ppmByte());
            uint32_t len = uint32_t(ppmByte());
            copyMatch(d + 2, len + 32);
            continue;
          }
          case 5: {
            uint32_t len = uint32_t(ppmByte());
            // Distance 1 repeats the last byte, 4 to 259 times.
            copyMatch(1, len + 4);
            continue;
          }
          default:
            putByte(uint8_t(escChar));
            continue;
        }
      }
      // False means that the input or the window room ran low, so the loop goes back to flush and
      // refill.
      if (!lzFast(in.low())) continue;
      if (mainCode.decode(in) == 257) {
        readFilterLz();
        continue;
      }
      // 256: end of block, or of the file's data.
      if (in.bits(1)) {
        readTables29();
        continue;
      }
      // At the end of the file this bit tells whether the next solid entry begins with new tables.
      needHeader = in.bits(1) != 0;
      return true;
    }
  }

  // ================= version 20 =================
  void reset20() {
    memset(oldLen20, 0, sizeof oldLen20);
    audio20 = false;
    channels20 = 1;
    curChannel20 = 0;
    memset(av, 0, sizeof av);
    channelDelta20 = 0;
    memset(oldDist, 0, sizeof oldDist);
    oldIdx = 0;
    lastDist = lastLen = 0;
    tables20 = false;
  }

  void readTables20() {
    in.ensure();
    audio20 = in.bits(1) != 0;
    if (in.bits(1) == 0) memset(oldLen20, 0, sizeof oldLen20);
    unsigned count;
    if (audio20) {
      channels20 = in.bits(2) + 1;
      // A new table may have fewer channels than the last, so the index is brought back into
      // range.
      if (curChannel20 >= channels20) curChannel20 = 0;
      // Each channel codes 256 byte values and symbol 256, which calls for new tables. Without
      // audio it is 298 + 48 + 28 = 374 lengths.
      count = 257 * channels20;
    } else {
      count = 374;
    }
    uint8_t pre[19];
    for (int i = 0; i < 19; i++) pre[i] = uint8_t(in.bits(4));
    Huffman preCode;
    preCode.build(pre, 19);
    for (unsigned i = 0; i < count;) {
      in.ensure();
      unsigned v = preCode.decode(in);
      if (v < 16) {
        oldLen20[i] = uint8_t((oldLen20[i] + v) & 15);
        i++;
      } else if (v == 16) {
        if (i == 0) fail(RAR_BAD_DATA);
        unsigned n = in.bits(2) + 3;
        for (; n > 0 && i < count; n--, i++) oldLen20[i] = oldLen20[i - 1];
      } else {
        unsigned n = v == 17 ? in.bits(3) + 3 : in.bits(7) + 11;
        for (; n > 0 && i < count; n--, i++) oldLen20[i] = 0;
      }
    }
    if (audio20) {
      for (unsigned c = 0; c < channels20; c++) aud20[c].build(oldLen20 + 257 * c, 257);
    } else {
      main20.build(oldLen20, 298);
      dist20.build(oldLen20 + 298, 48);
      len20.build(oldLen20 + 346, 28);
    }
    tables20 = true;
  }

  // Turns a coded difference into the real byte and trains the channel's weights. channelDelta20
  // holds the last change in whichever channel came before, which ties the channels together.
  uint8_t audioPredict(unsigned c, int delta) {
    AudioVar20& v = av[c];
    v.count++;
    // Shifted oldest first, and d[1] is computed before d[0] is replaced, as it needs the old
    // value.
    v.d[3] = v.d[2];
    v.d[2] = v.d[1];
    v.d[1] = v.lastDelta - v.d[0];
    v.d[0] = v.lastDelta;
    // d[0..3] hold D1..D4.
    int p = (8 * v.lastByte + v.k[0] * v.d[0] + v.k[1] * v.d[1] + v.k[2] * v.d[2] + v.k[3] * v.d[3] +
             v.k[4] * channelDelta20) >> 3;
    p &= 0xFF;
    int b = (p - delta) & 0xFF;
    int e = int(int8_t(uint8_t(delta))) * 8;
    v.e[0] += abs(e);
    v.e[1] += abs(e - v.d[0]);
    v.e[2] += abs(e + v.d[0]);
    v.e[3] += abs(e - v.d[1]);
    v.e[4] += abs(e + v.d[1]);
    v.e[5] += abs(e - v.d[2]);
    v.e[6] += abs(e + v.d[2]);
    v.e[7] += abs(e - v.d[3]);
    v.e[8] += abs(e + v.d[3]);
    v.e[9] += abs(e - channelDelta20);
    v.e[10] += abs(e + channelDelta20);
    v.lastDelta = channelDelta20 = int8_t(uint8_t(b - v.lastByte));
    v.lastByte = b;
    if ((v.count & 0x1F) == 0) {
      unsigned m = 0;
      for (unsigned j = 1; j < 11; j++)
        if (v.e[j] < v.e[m]) m = j;
      memset(v.e, 0, sizeof v.e);
      if (m) {
        // Odd candidates lower a weight and even ones raise it: m = 4 raises k[1].
        int& k = v.k[(m - 1) / 2];
        if (m & 1) {
          if (k >= -16) k--;
        } else if (k < 16) {
          k++;
        }
      }
    }
    return uint8_t(b);
  }

  void decode20() {
    // A solid entry may go on with the tables of the one before it.
    if (!tables20) readTables20();
    // The loop has no end code to watch for; it stops once the entry's size is reached.
    while (wpos < fileEnd) {
      maybeFlush();
      in.ensure();
      if (audio20) {
        unsigned s = aud20[curChannel20].decode(in);
        if (s == 256) {
          readTables20();
          continue;
        }
        putByte(audioPredict(curChannel20, int(s)));
        if (++curChannel20 == channels20) curChannel20 = 0;
        continue;
      }
      unsigned sym = main20.decode(in);
      if (sym < 256) {
        putByte(uint8_t(sym));
        continue;
      }
      if (sym == 269) {
        readTables20();
        continue;
      }
      uint32_t dist, len;
      if (sym >= 270) {
        sym -= 270;
        len = kLenBase[sym] + in.bits(kLenBits[sym]) + 3;
        unsigned ds = dist20.decode(in);
        if (ds >= 48) fail(RAR_BAD_DATA);
        dist = kDist.base[ds] + in.bits(kDist.bits[ds]) + 1;
        if (dist >= 0x2000) {
          len++;
          if (dist >= 0x40000) len++;
        }
      } else if (sym == 256) {
        dist = lastDist;
        len = lastLen;
      } else if (sym < 261) {
        // Symbols 257 to 260 pick the newest to the fourth newest distance from the ring.
        dist = oldDist[(oldIdx - (sym - 256)) & 3];
        unsigned slot = len20.decode(in);
        if (slot >= 28) fail(RAR_BAD_DATA);
        len = kLenBase[slot] + in.bits(kLenBits[slot]) + 2;
        // Reused distances have an extra step at 0x101, so one of 0x2000 adds two to the length.
        if (dist >= 0x101) {
          len++;
          if (dist >= 0x2000) {
            len++;
            if (dist >= 0x40000) len++;
          }
        }
      } else {
        sym -= 261;
        dist = kShortBase[sym] + in.bits(kShortBits[sym]) + 1;
        len = 2;
      }
      // Every match is entered in the ring, even one that reuses a distance, so the ring may hold
      // duplicates.
      oldDist[oldIdx++ & 3] = dist;
      lastDist = dist;
      lastLen = len;
      copyMatch(dist, len);
    }
  }

  // ================= version 15 =================
  void buildFixed() {
    // These codes do not change, so they are built once and kept for all later streams.
    if (fixedBuilt) return;
    fixedLenA.build(kLenA.lens, kLenA.n);
    fixedLenB.build(kLenB.lens, kLenB.n);
    for (int i = 0; i < 5; i++) fixedSel[i].build(kSel[i].lens, kSel[i].n);
    for (int a = 0; a < 2; a++) {
      short1[a].build(kShort1[a]);
      short2[a].build(kShort2[a]);
    }
    fixedBuilt = true;
  }

  // Starts the use counts again by rank: the first 32 entries get 7, the next 32 get 6, down to 0.
  // place[c] becomes the first rank of the group with count c, so place[7] is 0.
  static void renumber(uint16_t* t, uint8_t* place) {
    for (unsigned g = 0; g < 8; g++)
      for (unsigned j = 0; j < 32; j++) t[32 * g + j] = uint16_t((t[32 * g + j] & 0xFF00) | (7 - g));
    memset(place, 0, 256);
    for (unsigned c = 0; c < 7; c++) place[c] = uint8_t((7 - c) * 32);
  }

  // Returns the value at a rank and moves it towards the front by swapping it with the first entry
  // of equal count. In a fresh literal table, rank 5 yields 5, goes to rank 0 with count 1, and
  // rank 5 now holds 0.
  static unsigned lookup(uint16_t* t, uint8_t* place, unsigned limit, unsigned rank) {
    uint16_t e = t[rank];
    // Renumbering at the limit keeps the count from running into the value byte.
    if ((e & 0xFF) >= limit) {
      renumber(t, place);
      e = t[rank];
    }
    unsigned dest = place[e & 0xFF]++;
    t[rank] = t[dest];
    t[dest] = uint16_t(e + 1);
    return e >> 8;
  }

  void reset15() {
    avgLit = 0x3500;
    avgShort = avgLen = avgDist = avgNear = 0;
    maxDist = 0x2001;
    wLit = wMatch = 0x80;
    litRun = 0;
    alt = 0;
    for (unsigned i = 0; i < 256; i++) {
      tFlags[i] = uint16_t(((-int(i)) & 0xFF) << 8);
      tLit[i] = uint16_t(i << 8);
      tDist[i] = uint16_t(i << 8);
      tNear[i] = uint8_t(i);
    }
    memset(placeFlags, 0, 256);
    memset(placeLit, 0, 256);
    // Distances start with grouped counts, unlike the flag and literal tables, where all counts
    // start at 0.
    renumber(tDist, placeDist);
    memset(oldDist, 0, sizeof oldDist);
    oldIdx = 0;
    lastDist = lastLen = 0;
  }

  unsigned selCode(const Huffman& h) {
    unsigned r = h.decode(in);
    return r;
  }

  // Flags come eight to a byte, highest bit first; the byte itself is a rank in the adaptive flag
  // table.
  unsigned nextFlag() {
    if (flagBits == 0) {
      unsigned r = fixedSel[2].decode(in);
      if (r == 256) fail(RAR_BAD_DATA);
      flagByte = lookup(tFlags, placeFlags, 0xFF, r);
      flagBits = 8;
    }
    flagBits--;
    return (flagByte >> flagBits) & 1;
  }

  void emitMatch15(uint32_t d, uint32_t n) { copyMatch(d, n); }

  void literal15() {
    // The running average of recent ranks chooses the code: low averages use tables with short
    // codes for small ranks.
    const Huffman& code = avgLit < 0x0E00 ? fixedSel[0]
                          : avgLit < 0x3600 ? fixedSel[1]
                          : avgLit < 0x5E00 ? fixedSel[2]
                          : avgLit < 0x7600 ? fixedSel[3]
                                            : fixedSel[4];
    unsigned r = code.decode(in);
    if (runMode) {
      // In run mode no flags are read, so rank 0 serves as the escape: it either ends the run or
      // introduces a match of 3 or 4 bytes.
      if (r == 0) {
        if (in.bits(1)) {
          runMode = false;
          litRun = 0;
          return;
        }
        unsigned n = in.bits(1) ? 4 : 3;
        unsigned hi = fixedSel[2].decode(in);
        uint32_t d = (hi << 5) | in.bits(5);
        emitMatch15(d, n);
        return;
      }
      // Makes up for the escape, which shifted the ranks by one.
      r--;
    } else {
      r &= 0xFF;
      litRun++;
      // The 17th literal in a row switches to run mode, but only when no flag is left over from
      // the current byte.
      if (litRun - 1 >= 16 && flagBits == 0) runMode = true;
    }
    avgLit += r;
    // The average is scaled by 256: 0x3500 with rank 100 becomes 13668 - 53 = 13615.
    avgLit -= avgLit >> 8;
    wLit += 16;
    // When one weight overflows, the other is halved, so recent symbols count more in the choice
    // made by decode15().
    if (wLit > 0xFF) {
      wLit = 0x90;
      wMatch >>= 1;
    }
    putByte(uint8_t(lookup(tLit, placeLit, 0xA1, r)));
  }

  void longMatch15() {
    litRun = 0;
    wMatch += 16;
    if (wMatch > 0xFF) {
      wMatch = 0x90;
      wLit >>= 1;
    }
    unsigned raw;
    if (avgLen >= 122) raw = fixedLenB.decode(in);
    else if (avgLen >= 64) raw = fixedLenA.decode(in);
    else {
      // With short recent lengths, the count of leading zero bits is the value; eight zeros
      // announce a full byte instead.
      raw = 0;
      while (raw < 8 && in.bits(1) == 0) raw++;
      if (raw == 8) raw = in.bits(8);
    }
    const Huffman& code = avgDist < 0x0700 ? fixedSel[0] : avgDist < 0x2900 ? fixedSel[1] : fixedSel[2];
    unsigned r = code.decode(in);
    if (r == 256) fail(RAR_BAD_DATA);
    // The table gives the upper part and seven raw bits follow: value 3 with bits 5 is distance
    // 389.
    uint32_t d = (lookup(tDist, placeDist, 0xFF, r) << 7) | in.bits(7);
    uint32_t n = raw + 3;
    if (d >= maxDist) n++;
    if (d <= 256) n += 8;
    // The length and the test below use the old threshold, so it is saved before the averages set
    // a new one.
    uint32_t oldMax = maxDist;
    maxDist = (avgNear > 0xB0 || (avgLit >= 0x2A00 && avgLen < 0x40)) ? 0x7F00 : 0x2001;
    avgLen += raw;
    avgLen -= avgLen >> 5;
    avgDist += r;
    avgDist -= avgDist >> 8;
    if (raw == 0 && d <= oldMax) {
      avgNear++;
      avgNear -= avgNear >> 8;
    } else if (raw != 1 && raw != 4) {
      if (avgNear > 0) avgNear--;
    }
    oldDist[oldIdx++ & 3] = d;
    lastDist = d;
    lastLen = n;
    emitMatch15(d, n);
  }

  void shortMatch15() {
    litRun = 0;
    // After two repeats in a row, a single bit asks for another one, and a 0 bit returns to normal
    // codes.
    if (repeatCount == 2) {
      if (in.bits(1)) {
        emitMatch15(lastDist, lastLen);
        return;
      }
      repeatCount = 0;
    }
    const ShortTable& t = avgShort < 37 ? short1[alt] : short2[alt];
    uint32_t q = in.peek16() >> 8;
    if (!t.len[q]) fail(RAR_BAD_DATA);
    unsigned v = t.val[q];
    in.skip(t.len[q]);
    if (v <= 8) {
      repeatCount = 0;
      avgShort += v;
      avgShort -= avgShort >> 4;
      unsigned r = fixedSel[2].decode(in) & 0xFF;
      uint32_t d = tNear[r];
      // The near distance swaps with the one before it, so frequent ones creep to the front.
      if (r > 0) {
        tNear[r] = tNear[r - 1];
        tNear[r - 1] = uint8_t(d);
      }
      d += 1;
      uint32_t n = v + 2;
      oldDist[oldIdx++ & 3] = d;
      lastDist = d;
      lastLen = n;
      emitMatch15(d, n);
    } else if (v == 9) {
      repeatCount++;
      emitMatch15(lastDist, lastLen);
    } else if (v <= 13) {
      repeatCount = 0;
      // Values 10 to 13 pick the newest to the fourth newest distance.
      uint32_t d = oldDist[(oldIdx - (v - 9)) & 3];
      uint32_t n = fixedLenA.decode(in) + 2;
      // A decoded 255 after value 10 is not a match: it switches to the other set of short codes
      // and writes nothing.
      if (n == 257 && v == 10) {
        alt ^= 1;
        return;
      }
      if (d > 256) n++;
      if (d >= maxDist) n++;
      oldDist[oldIdx++ & 3] = d;
      lastDist = d;
      lastLen = n;
      emitMatch15(d, n);
    } else {
      repeatCount = 0;
      uint32_t n = fixedLenB.decode(in) + 5;
      // Far match with a distance from 0x8000 to 0xFFFF. It becomes the last match but is not
      // entered in the ring.
      uint32_t d = 0x8000 + in.bits(15);
      lastDist = d;
      lastLen = n;
      emitMatch15(d, n);
    }
  }

  void decode15() {
    // These three start anew with every entry, even a solid one, while the averages and tables
    // carry on.
    flagBits = 0;
    runMode = false;
    repeatCount = 0;
    while (wpos < fileEnd) {
      maybeFlush();
      in.ensure();
      if (runMode) {
        literal15();
        continue;
      }
      // The first flag set means the kind of symbol with the greater weight, 0 then 1 the other
      // kind, and 0 then 0 a short match.
      bool expectMatch = wMatch > wLit;
      if (nextFlag()) {
        expectMatch ? longMatch15() : literal15();
      } else if (nextFlag()) {
        expectMatch ? literal15() : longMatch15();
      } else {
        shortMatch15();
      }
    }
  }
};

Unpacker::Unpacker() : impl_(std::make_unique<Impl>()) {}
// Defined here because the owning pointer needs the complete Impl type to delete it.
Unpacker::~Unpacker() = default;

// Decodes one entry into `out`. Solid entries must come in stream order through the same Unpacker,
// since they build on the window and state left behind.
void Unpacker::decode(int version, bool solid, uint64_t size, bool unknownSize, ByteSource& src, Sink& out) {
  Impl& u = *impl_;
  if (!solid) {
    u.resetWindow();
    if (version == 15) {
      u.buildFixed();
      u.reset15();
    } else if (version == 20 || version == 26) {
      u.reset20();
    } else {
      u.reset29();
    }
  } else if (version == 15) {
    u.buildFixed();
  }
  if (!u.win) fail(RAR_BAD_DATA);  // a solid entry with no stream before it
  u.sink = &out;
  u.in.init(&src);
  u.fileStart = u.wpos;
  u.outPos = u.wpos;
  // Versions 15 and 20 stop only by size, so they cannot run without one.
  if (unknownSize && version != 29 && version != 36) fail(RAR_BAD_DATA);
  // Half the range leaves room to add the 64 KiB margin with no overflow.
  u.fileEnd = unknownSize ? UINT64_MAX / 2 : u.fileStart + size;
  u.setNextCheck();
  try {
    if (version == 15) {
      u.decode15();
    } else if (version == 20 || version == 26) {
      u.decode20();
    } else {
      if (u.needHeader) u.readTables29();
      u.needHeader = false;
      bool ended = u.decode29();
      // Without an end code, the next solid entry has to read its own tables.
      if (!ended) u.needHeader = true;
      if (!unknownSize && u.wpos > u.fileEnd) fail(RAR_BAD_DATA);
    }
    u.flush();
  } catch (...) {
    // The sink belongs to the caller, so no pointer to it may remain after an error either.
    u.sink = nullptr;
    throw;
  }
  // A filter that starts inside this entry but never completed would make the next flush() fail.
  // One that starts at or beyond the end stays queued for the next solid entry.
  if (!u.pending.empty() && u.pending.front().start < u.wpos) u.pending.clear();
  u.sink = nullptr;
}

}  // namespace rar
