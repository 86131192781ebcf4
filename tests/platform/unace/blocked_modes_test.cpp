// The blocked modes that no real archive here exercises (SOUND 8, 32A, 32B
// and PIC): streams written by a small encoder that models the data the way
// the format describes, decoded through the C interface.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "ace_writer.h"
#include "unace_test_util.h"

namespace acetest {
namespace {

// Bits first-bit-first into 32-bit little-endian words.
class BitWriter {
 public:
  // Sends the low n bits of value, highest first.
  void Put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      cur_ = (cur_ << 1) | ((value >> i) & 1);
      if (++count_ == 32) Flush();
    }
  }
  // Fills the last word with zero bits, so it is meant for the end of the stream: anything put
  // later would follow the filling.
  std::string Bytes() {
    while (count_ != 0) Put(0, 1);
    return out_;
  }

 private:
  void Flush() {
    // The first bit sent is the top bit of the word, but the low byte is stored first, so the
    // first eight bits land in the fourth byte.
    for (int k = 0; k < 4; ++k) out_ += static_cast<char>((cur_ >> (8 * k)) & 255);
    cur_ = 0;
    count_ = 0;
  }
  std::string out_;
  uint32_t cur_ = 0;
  int count_ = 0;
};

struct Code {
  // Right-aligned: the code is the low `width` bits, and width 0 marks an unused symbol.
  uint32_t bits = 0;
  int width = 0;
};

// The format's code order: a descending quicksort whose order among equal
// widths defines the codes; shorter codes get the smaller patterns.
void SortDesc(std::vector<int>& key, std::vector<int>& sym, int lo, int hi) {
  // The pivot is the last key, and keys equal to it are swapped too. A library sort could order
  // equal widths differently and so give other codes than the decoder expects.
  int i = lo, j = hi, pivot = key[hi];
  do {
    while (key[i] > pivot) ++i;
    while (key[j] < pivot) --j;
    if (i <= j) {
      std::swap(key[i], key[j]);
      std::swap(sym[i], sym[j]);
      ++i;
      --j;
    }
  } while (i < j);
  if (lo < j) {
    // Two elements are compared here and not passed on, because a recursive call would swap even
    // equal keys and change their codes.
    if (lo < j - 1)
      SortDesc(key, sym, lo, j);
    else if (key[lo] < key[j])
      std::swap(key[lo], key[j]), std::swap(sym[lo], sym[j]);
  }
  if (hi > i) {
    if (i < hi - 1)
      SortDesc(key, sym, i, hi);
    else if (key[i] < key[hi])
      std::swap(key[i], key[hi]), std::swap(sym[i], sym[hi]);
  }
}

// Codes of a table with at least two used symbols.
std::vector<Code> Codes(const std::vector<int>& widths, int maxWidth) {
  std::vector<int> key = widths, sym(widths.size());
  for (size_t i = 0; i < sym.size(); ++i) sym[i] = static_cast<int>(i);
  SortDesc(key, sym, 0, static_cast<int>(key.size()) - 1);
  int used = 0;
  while (used < static_cast<int>(key.size()) && key[used]) ++used;
  std::vector<Code> codes(widths.size());
  uint32_t pos = 0;
  // Walks from the shortest code to the longest through a table of 2^maxWidth slots, where a code
  // of width w takes 2^(maxWidth - w) of them. Widths 1, 2, 2 with maxWidth 11 start at slots 0,
  // 1024 and 1536, which gives the codes 0, 10 and 11.
  for (int k = used - 1; k >= 0; --k) {
    codes[sym[k]] = {pos >> (maxWidth - key[k]), key[k]};
    pos += 1u << (maxWidth - key[k]);
  }
  return codes;
}

// Sends a table of code widths (no zero runs; every width below 15) and
// returns its codes.
std::vector<Code> WriteTable(BitWriter& bw, const std::vector<int>& widths, int maxWidth) {
  const int upper = *std::max_element(widths.begin(), widths.end()) + 1;
  bw.Put(static_cast<uint32_t>(widths.size() - 1), 9);
  bw.Put(0, 4);  // lower
  bw.Put(static_cast<uint32_t>(upper), 4);
  // One code for each difference below upper and one more that is not used here. All are 4 bits
  // wide, which is enough for 16 codes; this is why widths must stay below 15.
  std::vector<int> pw(static_cast<size_t>(upper) + 1, 4);
  for (int w : pw) bw.Put(static_cast<uint32_t>(w), 3);
  std::vector<Code> wcodes = Codes(pw, 7);
  int prev = 0;
  for (int w : widths) {
    // Widths go out as differences modulo upper, and the second % is needed because a C++
    // remainder can be negative. With upper 10, a first 9 is sent as 9 and a repeated 9 as 0; with
    // upper 2, a drop from 1 to 0 is sent as 1.
    int d = ((w - prev) % upper + upper) % upper;
    bw.Put(wcodes[d].bits, wcodes[d].width);
    prev = w;
  }
  return Codes(widths, maxWidth);
}

void Put(BitWriter& bw, const Code& c) { bw.Put(c.bits, c.width); }

// LZ77 tables in which only literal 0 and the switch symbol exist, then the
// switch into `mode`.
void SwitchFromLz(BitWriter& bw, int mode) {
  std::vector<int> main(284, 0);
  main[0] = 1;
  main[283] = 1;
  std::vector<Code> codes = WriteTable(bw, main, 11);
  // No symbol of this table is sent, but it still gets two used symbols, the least that Codes can
  // handle.
  WriteTable(bw, {1, 1}, 11);
  bw.Put(1, 15);  // symbols in this block
  Put(bw, codes[283]);
  bw.Put(static_cast<uint32_t>(mode), 8);
}

// The low k bits, then the rest as a run of ones closed by a zero: 13 with k = 2 gives 01, 111, 0.
void Golomb(BitWriter& bw, uint32_t v, int k) {
  bw.Put(v & ((1u << k) - 1), k);
  for (uint32_t n = v >> k; n > 0; --n) bw.Put(1, 1);
  bw.Put(0, 1);
}

int S8(int x) { return static_cast<int8_t>(static_cast<uint8_t>(x & 255)); }
int BitWidth(uint32_t v) {
  int n = 0;
  for (; v; v >>= 1) ++n;
  return n;
}

// SOUND: every error sent as a literal error symbol (no zero runs).
std::string EncodeSound(int mode, const std::string& data) {
  // One row per mode from 3 to 6; the column is the byte's place in a frame of four.
  static const int kLaneOf[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 2}, {1, 0, 2, 0}};
  const int s = mode - 3, lanes = s == 0 ? 1 : s == 1 ? 2 : 3;
  struct Lane {
    // last is the previous sample, dcnt the recent differences that coef weighs, acc the error
    // sums of nine possible coefficient steps, and pd the running costs of the two predictors.
    int last = 0, coef[4] = {}, dcnt[4] = {}, acc[9] = {}, pd[2] = {}, lpd[2] = {}, n = 0;
  } lane[3];
  auto q = [](int u) { return BitWidth(static_cast<uint32_t>(u <= 128 ? u : 256 - u)); };
  BitWriter bw;
  SwitchFromLz(bw, mode);
  std::vector<Code> codes;
  // Every lane gets three identical tables, so the codes of the last one serve throughout.
  for (int t = 0; t < 3 * lanes; ++t) codes = WriteTable(bw, std::vector<int>(289, 9), 10);
  // 15 bits hold the count, so data must stay below 32768 bytes.
  bw.Put(static_cast<uint32_t>(data.size()), 15);
  for (size_t t = 0; t < data.size(); ++t) {
    Lane& l = lane[kLaneOf[s][t & 3]];
    int lin = ((8 * l.last + l.coef[0] * l.dcnt[0] + l.coef[1] * l.dcnt[1] + l.coef[2] * l.dcnt[2] +
                l.coef[3] * l.dcnt[3]) >> 3) & 255;
    // The plain previous sample is used only where the weighted prediction has cost more; a tie
    // goes to the weighted one.
    int guess = l.pd[0] > l.pd[1] ? l.last : lin;
    int b = static_cast<uint8_t>(data[t]);
    int err = (b - guess) & 255;
    // Folds the error so that small ones of either sign get small numbers: 3 becomes 6 and 255,
    // which is -1, becomes 1.
    int v = err <= 127 ? 2 * err : 2 * (255 - err) + 1;
    Put(bw, codes[v + 32]);
    int x = S8(b);
    ++l.n;
    // Scaled by 8 to match the weights, which count in eighths: one step of a coefficient moves
    // this error by exactly its dcnt.
    int e = S8(lin - x) * 8;
    for (int j = 0; j < 4; ++j) {
      l.acc[2 * j] += std::abs(e - l.dcnt[j]);
      l.acc[2 * j + 1] += std::abs(e + l.dcnt[j]);
    }
    l.acc[8] += std::abs(e);
    l.pd[0] += q((e >> 3) & 255);
    // Needs the old sample, so it must come before last is replaced.
    l.pd[1] += q((l.last - x) & 255);
    int ldelta = S8(x - l.last);
    l.last = x;
    if (l.n % 32 == 0) {
      int best = 0, bestv = 65535;
      // Counting down with <= lets the lowest index win a tie, so "no change" at 8 has to be
      // strictly best.
      for (int i = 8; i >= 0; --i) {
        if (l.acc[i] <= bestv) bestv = l.acc[i], best = i;
        l.acc[i] = 0;
      }
      if (best != 8) {
        int& c = l.coef[best >> 1];
        // The limit is tested before the step, so coefficients can reach -17 and 17.
        if (best % 2 == 0 && c >= -16) --c;
        if (best % 2 == 1 && c <= 16) ++c;
      }
      // Takes off what was left at the previous pass, so the costs cover just the lane's latest
      // 256 samples.
      if (l.n % 256 == 0)
        for (int i = 0; i < 2; ++i) l.pd[i] -= l.lpd[i], l.lpd[i] = l.pd[i];
    }
    // Shifts from old to new; dcnt[1] becomes the change of the difference and needs dcnt[0]
    // before it is overwritten.
    l.dcnt[3] = l.dcnt[2];
    l.dcnt[2] = l.dcnt[1];
    l.dcnt[1] = ldelta - l.dcnt[0];
    l.dcnt[0] = ldelta;
  }
  return bw.Bytes();
}

// PIC: rows of `width` bytes in `planes` planes, each later plane of a row
// coded in the plane mode given by `modeOf`.
std::string EncodePic(const std::string& data, int width, int planes, std::mt19937& rng) {
  struct Ctx {
    int used = 0, pred = 0, avg = 4, err[4] = {};
  } ctx[2][365];
  auto quant = [](int d) {
    return d <= -21 ? -4 : d <= -7 ? -3 : d <= -3 ? -2 : d <= -1 ? -1 : d == 0 ? 0 : d <= 2 ? 1 : d <= 6 ? 2 : d <= 20 ? 3 : 4;
  };
  // Mode 0 leaves the value alone; 1 and 2 subtract the neighbour r, whole or 11/16 of it, and
  // centre the result on 128.
  auto tr = [](int m, int v, int r) {
    return m == 0 ? v : m == 1 ? (v - r + 128) & 255 : (v - ((r * 11) >> 4) + 128) & 255;
  };
  auto dbw = [](int u) {
    int s = S8(u);
    return s >= 0 ? BitWidth(static_cast<uint32_t>(2 * s)) : BitWidth(static_cast<uint32_t>(-2 * s - 1));
  };
  BitWriter bw;
  SwitchFromLz(bw, 7);
  Golomb(bw, static_cast<uint32_t>(width), 12);
  Golomb(bw, static_cast<uint32_t>(planes), 2);
  // Room on both sides for reads at column -1 and at up to `planes` columns past the row; these
  // cells stay 0.
  const int pad = planes;
  std::vector<int> prev(static_cast<size_t>(width + 2 * pad)), cur(prev.size());
  auto at = [&](std::vector<int>& row, int i) -> int& { return row[static_cast<size_t>(i + pad)]; };
  const int rows = static_cast<int>(data.size()) / width;
  for (int y = 0; y < rows; ++y) {
    bw.Put(1, 1);  // a row follows
    for (int p = 0; p < planes; ++p) {
      int m = 0;
      if (p > 0) {
        m = static_cast<int>(rng() % 3);
        bw.Put(static_cast<uint32_t>(m), 2);
      }
      Ctx* set = ctx[p == 0 ? 0 : 1];
      int a, b, c, x;
      a = b = c = x = m == 0 ? 0 : 128;
      int d = tr(m, at(prev, p), at(prev, p - 1));
      for (int col = p; col < width; col += planes) {
        // After these shifts a is the value above, b the one to the left, c above left and d above
        // right, in the plane's transformed form.
        c = a;
        a = d;
        b = x;
        d = tr(m, at(prev, col + planes), at(prev, col + planes - 1));
        // Each quant lies within -4 to 4, so the index is at most 324 + 36 + 4 = 364, the last of
        // the 365 contexts. abs makes mirrored gradients share one.
        Ctx& k = set[std::abs(81 * quant(d - a) + 9 * quant(a - c) + quant(c - b))];
        int want = static_cast<uint8_t>(data[static_cast<size_t>(y * width + col)]);
        int left = at(cur, col - 1);
        // The value before the plane transform that gives `want`.
        x = m == 0 ? want : m == 1 ? (want - left + 128) & 255 : (want - ((left * 11) >> 4) + 128) & 255;
        ++k.used;
        // used was raised first, so there is no division by zero. A fresh context has 4 / 1, hence
        // 3 low bits.
        int kk = BitWidth(static_cast<uint32_t>(k.avg / k.used));
        int pr[4] = {a, b, (a + b) >> 1, (a + b - c) & 255};
        int e = S8(x - pr[k.pred]);
        Golomb(bw, static_cast<uint32_t>(e >= 0 ? 2 * e : -2 * e - 1), kk);
        int best = 0;
        for (int i = 0; i < 4; ++i) {
          k.err[i] += dbw((x - pr[i]) & 255);
          if (k.err[i] < k.err[best]) best = i;
        }
        if (std::any_of(k.err, k.err + 4, [](int v) { return v >= 128; }))
          for (int& v : k.err) v >>= 1;
        // Takes effect from the context's next value on, since the decoder learns this choice only
        // after decoding the current one.
        k.pred = best;
        k.avg += std::abs(e);
        // Halving both keeps the average while newer errors gain weight.
        if (k.used == 128) k.used = 64, k.avg >>= 1;
        // Stores the original byte, not x, because the next plane transforms against it.
        at(cur, col) = want;
      }
    }
    std::swap(prev, cur);
  }
  return bw.Bytes();
}

// Smooth, noisy data with some structure per byte lane.
std::string Signal(size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    phase += 0.05 + 0.01 * static_cast<double>(i % 4);
    // The lane offsets push values past 127, up to about 224, so samples wrap as signed bytes and
    // the predictors meet sudden jumps.
    int v = static_cast<int>(100 * std::sin(phase)) + static_cast<int>(rng() % 9) - 4 + static_cast<int>(i % 4) * 40;
    s[i] = static_cast<char>(v & 255);
  }
  return s;
}

Listing Decode(const std::string& packed, const std::string& data) {
  TempDir d;
  FileFields f;
  f.packSize = static_cast<uint32_t>(packed.size());
  f.origSize = static_cast<uint32_t>(data.size());
  // Taken from the original data, so a wrong decode shows in the result code as well.
  f.crc = AceCrc(data);
  f.method = 2;
  std::string path = d.File("m.ace");
  // The temporary stream is closed at the end of this statement, before Walk opens the file.
  std::ofstream(path, std::ios::binary) << MainBlock(0, 0) + FileBlock("m.bin", f) + packed;
  return Walk(path, ACE_TEST);
}

TEST(BlockedModes, SoundModesDecodeTheirLanes) {
  std::mt19937 rng(7);
  for (int mode = 3; mode <= 6; ++mode) {
    SCOPED_TRACE(mode);
    std::string data = Signal(3001, rng);  // ends inside a 4-byte frame
    Listing l = Decode(EncodeSound(mode, data), data);
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].code, 0);
    EXPECT_TRUE(l.entries[0].data == data);
  }
}

TEST(BlockedModes, PicRowsAndPlanes) {
  std::mt19937 rng(11);
  struct {
    // 37 by 3 and 5 by 2 do not divide evenly, so the last group of planes in a row is cut short.
    int width, planes, rows;
  } cases[] = {{40, 1, 12}, {37, 3, 20}, {64, 4, 9}, {5, 2, 30}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.rows << " planes " << c.planes);
    std::string data = Signal(static_cast<size_t>(c.width * c.rows), rng);
    Listing l = Decode(EncodePic(data, c.width, c.planes, rng), data);
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].code, 0);
    EXPECT_TRUE(l.entries[0].data == data);
  }
}

TEST(BlockedModes, DamagedStreamsFailCleanly) {
  std::mt19937 rng(3);
  std::string data = Signal(2000, rng);
  std::string packed = EncodeSound(4, data);
  // Truncated: the data cannot be completed.
  Listing l = Decode(packed.substr(0, packed.size() / 2), data);
  // The headers are intact, so the member is still listed and only its processing fails.
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_NE(l.entries[0].code, 0);
  // A flipped bit: wrong data or damage, never success.
  packed[packed.size() / 3] ^= 0x10;
  // Full length again, as only a copy was cut above; the flipped bit is the sole damage.
  l = Decode(packed, data);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_NE(l.entries[0].code, 0);
}

}  // namespace
}  // namespace acetest
