// Member decoding: stored, LZ77 and the blocked modes (DELTA, EXE, SOUND,
// PIC); archive comments.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/unace/acecore.h"
#include "platform/unace/unace.h"

namespace ace {
namespace {

// Unpacks one member into the sink: DecodeMember copies stored data itself and gives the
// compressed methods to Decoder, whose Run picks a routine by mode_ in each round until origSize
// bytes are decoded. In blocked members a switch symbol or bit ends a run, and Switch then reads
// the next mode and its parameters from the same bit stream. Lz, Sound and Pic put bytes into the
// shared window before delta or jump restoring, so later matches copy the unrestored form.
// DecodeComment stands apart: it uses its own text as history and turns a Failure into false.
constexpr size_t kPiece = 1 << 16;   // output handed on at a time
// Accepted only for method 2; in a method 1 member it counts as damage.
constexpr int kSwitchSymbol = 283;
// No symbol costs less than two bits per 259 bytes, so more output per
// packed byte than this means a size field that the data cannot fill.
constexpr uint64_t kMaxRatio = 1100;

int BitWidth(uint32_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

// Reads the low 8 bits as a signed number: 200 gives -56.
int S8(int x) { return static_cast<int8_t>(static_cast<uint8_t>(x & 255)); }

[[noreturn]] void Damaged() { Fail(ACE_ERR_CRC); }

// Golomb-Rice number; `limit` bounds the value so that damage cannot
// make it grow without end.
uint32_t Golomb(BitReader& br, int k, uint32_t limit) {
  // The low k bits come first, then each 1 bit adds 2^k until a 0 bit: with k 2, the bits 01 then
  // 110 give 1 + 4 + 4 = 9.
  uint32_t v = k ? br.Get(k) : 0;
  while (br.Get(1) == 1) {
    v += 1u << k;
    if (v > limit) Damaged();
  }
  return v;
}

// ---- SOUND -------------------------------------------------------------

class Sound {
 public:
  explicit Sound(int mode) : s_(mode - 3), nl_(kLanes[mode - 3]) {
    // q_ holds the bit width of a byte difference taken the short way round: 1 and 255 both cost
    // 1, while 130 counts as 126 and costs 7.
    for (int u = 0; u < 256; ++u) q_[u] = static_cast<uint8_t>(BitWidth(u <= 128 ? u : 256 - u));
  }
  // Only the lane rotation starts again. Tables, the symbol count and the lane predictors carry on
  // when the same mode is selected anew.
  void RestartRun() { t_ = 0; }
  // Appends bytes until `want` are out; true when a switch symbol ended the run.
  bool Run(BitReader& br, Window& win, size_t want, std::vector<uint8_t>& dst);

 private:
  static constexpr int kRun = 32;
  static constexpr int kSwitch = 288;
  static constexpr int kLanes[4] = {1, 2, 3, 3};
  // Lane of each byte by position modulo 4, one row per mode from 3 to 6. In mode 5 lane 0 takes
  // every second byte and lanes 1 and 2 share the rest.
  static constexpr int kLaneOf[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 2}, {1, 0, 2, 0}};
  struct Lane {
    // state is 0 for ordinary symbols, 2 inside a run of zero errors and 1 for the one value that
    // follows a run. acnt and ause choose between the first two tables of the lane.
    int state = 0, code = 0, acnt = 0, ause = 0, last = 0, ldelta = 0;
    int dcnt[4] = {}, coef[4] = {}, acc[9] = {}, pd[2] = {}, lpd[2] = {};
    int n = 0;
  };
  int Symbol(BitReader& br, int table);
  bool Value(BitReader& br, int c, int& error);
  void Adapt(Lane& l, int lin, int x);

  int s_, nl_;
  int t_ = 0;
  int left_ = 0;
  Huffman tables_[9];
  Lane lanes_[3];
  uint8_t q_[256];
};

int Sound::Symbol(BitReader& br, int table) {
  // A loop, since a table set may announce zero symbols and be followed at once by another.
  while (left_ == 0) {
    for (int i = 0; i < 3 * nl_; ++i) ReadTable(br, 10, 289, tables_[i]);
    left_ = static_cast<int>(br.Get(15));
  }
  --left_;
  int s = tables_[table].Decode(br);
  if (s > kSwitch) Damaged();
  return s;
}

bool Sound::Value(BitReader& br, int c, int& error) {
  Lane& l = lanes_[c];
  if (l.state != 2) {
    l.code = Symbol(br, 3 * c + (l.state == 0 ? l.ause : 2));
    if (l.code == kSwitch) return false;
  }
  int v = 0;
  if (l.state == 0) {
    if (l.code < kRun) {
      // A code n below kRun means n + 1 zero errors: code 2 yields three zeros, counting down in
      // l.code, and then state 1. Nothing is read from the stream while state is 2.
      l.state = 2;
    } else {
      v = l.code - kRun;
      // A decaying sum of recent values selects the table for the next symbol: 32 followed by 13
      // gives 28 + 13 = 41, which passes 40 and selects table 1.
      l.acnt = ((l.acnt * 7) >> 3) + v;
      l.ause = l.acnt > 40 ? 1 : 0;
    }
  } else if (l.state == 1) {
    v = l.code;
    l.state = 0;
  }
  if (l.state == 2) {
    if (l.code == 0)
      l.state = 1;
    else
      --l.code;
    v = 0;
  }
  // Unfolds the sign modulo 256: 0, 1, 2, 3 become 0, 255, 1, 254.
  error = (v & 1) ? 255 - (v >> 1) : (v >> 1);
  return true;
}

void Sound::Adapt(Lane& l, int lin, int x) {
  ++l.n;
  // The error is scaled by 8 because coefficients count eighths. Each acc pair therefore sums what
  // the error would have been with coef[j] one lower or one higher, and acc[8] what it is
  // unchanged.
  int e = S8(lin - x) * 8;
  for (int j = 0; j < 4; ++j) {
    l.acc[2 * j] += std::abs(e - l.dcnt[j]);
    l.acc[2 * j + 1] += std::abs(e + l.dcnt[j]);
  }
  l.acc[8] += std::abs(e);
  l.pd[0] += q_[(e >> 3) & 255];
  // Measures plain repetition of the previous sample, so it must come before l.last is replaced.
  l.pd[1] += q_[(l.last - x) & 255];
  l.ldelta = S8(x - l.last);
  l.last = x;
  if (l.n % 32 == 0) {
    // Every 32 samples the cheapest of the nine candidates wins and at most one coefficient moves
    // by one, staying within -17 to 17. Scanning down with <= gives ties to the lower index;
    // another tie rule would make the decoder drift from the packed data.
    int best = 0, bestv = 65535;
    for (int i = 8; i >= 0; --i) {
      if (l.acc[i] <= bestv) {
        bestv = l.acc[i];
        best = i;
      }
      l.acc[i] = 0;
    }
    if (best != 8) {
      int j = best >> 1;
      if ((best & 1) == 0) {
        if (l.coef[j] >= -16) --l.coef[j];
      } else {
        if (l.coef[j] <= 16) ++l.coef[j];
      }
    }
    if (l.n % 256 == 0) {
      for (int i = 0; i < 2; ++i) {
        // Drops the older block, so pd covers the last full 256 samples plus the current ones:
        // costs of 100 and then 80 stand at 180, and 180 - 100 leaves 80.
        l.pd[i] -= l.lpd[i];
        l.lpd[i] = l.pd[i];
      }
    }
  }
  // Oldest first, as each line reads a value that the next one overwrites. dcnt[1] is the change
  // between the last two deltas.
  l.dcnt[3] = l.dcnt[2];
  l.dcnt[2] = l.dcnt[1];
  l.dcnt[1] = l.ldelta - l.dcnt[0];
  l.dcnt[0] = l.ldelta;
}

bool Sound::Run(BitReader& br, Window& win, size_t want, std::vector<uint8_t>& dst) {
  while (dst.size() < want) {
    int c = kLaneOf[s_][t_ & 3];
    int error;
    if (!Value(br, c, error)) return true;
    Lane& l = lanes_[c];
    int lin = ((8 * l.last + l.coef[0] * l.dcnt[0] + l.coef[1] * l.dcnt[1] + l.coef[2] * l.dcnt[2] +
                l.coef[3] * l.dcnt[3]) >> 3) & 255;
    // Takes whichever predictor has cost fewer bits lately; a tie goes to the linear one.
    int guess = l.pd[0] > l.pd[1] ? l.last : lin;
    uint8_t b = static_cast<uint8_t>((error + guess) & 255);
    dst.push_back(b);
    win.Put(b);
    Adapt(l, lin, S8(b));
    ++t_;
  }
  return false;
}

// ---- PIC ---------------------------------------------------------------

class Pic {
 public:
  static constexpr uint32_t kMaxWidth = 1u << 22;
  static constexpr uint32_t kMaxPlanes = 256;
  Pic(uint32_t width, uint32_t planes)
      : width_(width), planes_(planes), prev_(width + 2 * planes), cur_(width + 2 * planes) {}
  bool Run(BitReader& br, Window& win, size_t want, std::vector<uint8_t>& dst);

 private:
  struct Ctx {
    // Statistics of one neighbourhood class: used and avg give the mean error size, err the recent
    // cost of the four predictors, and pred the one to use next.
    int used = 0, pred = 0, avg = 4;
    int err[4] = {};
  };
  void DecodeRow(BitReader& br);
  int DecodePixel(BitReader& br, Ctx& ctx, int a, int b, int c);
  static int Q(int d) {
    if (d <= -21) return -4;
    if (d <= -7) return -3;
    if (d <= -3) return -2;
    if (d <= -1) return -1;
    if (d == 0) return 0;
    if (d <= 2) return 1;
    if (d <= 6) return 2;
    if (d <= 20) return 3;
    return 4;
  }
  // Expresses a byte relative to r, its neighbour on the left, with 128 as no difference. In mode
  // 1, 100 beside 90 gives 138; mode 2 subtracts 11/16 of r instead.
  static int T(int m, int v, int r) {
    if (m == 0) return v;
    if (m == 1) return (v - r + 128) & 255;
    return (v - ((r * 11) >> 4) + 128) & 255;
  }
  // Bits needed for a difference once its sign is folded in: 3 becomes 6 and -3 becomes 5, so both
  // cost 3.
  static int Dbw(int u) {
    int s = S8(u);
    return s >= 0 ? BitWidth(static_cast<uint32_t>(2 * s)) : BitWidth(static_cast<uint32_t>(-2 * s - 1));
  }
  // Row bytes with `planes` zero bytes on either side.
  uint8_t& Prev(int64_t i) { return prev_[static_cast<size_t>(i + planes_)]; }
  uint8_t& Cur(int64_t i) { return cur_[static_cast<size_t>(i + planes_)]; }

  uint32_t width_, planes_;
  // Only columns 0 to width_ - 1 are written, so the margins stay zero through the row swaps.
  std::vector<uint8_t> prev_, cur_;
  Ctx ctx_[2][365];
  uint32_t rowPos_ = 0;
  bool rowPending_ = false;
};

int Pic::DecodePixel(BitReader& br, Ctx& ctx, int a, int b, int c) {
  ++ctx.used;
  // The mean error sets the number of low bits. A new context starts with 4 / 1 = 4, hence k 3.
  int k = std::min(BitWidth(static_cast<uint32_t>(ctx.avg / ctx.used)), 24);
  int v = static_cast<int>(Golomb(br, k, 0xFFFFFFu) & 255);
  int e = (v & 1) ? -(v >> 1) - 1 : v >> 1;
  int p[4] = {a, b, (a + b) >> 1, (a + b - c) & 255};
  // pred was chosen by earlier pixels of this context; the choice made below serves the next one.
  int x = (p[ctx.pred] + e) & 255;
  int best = 0;
  bool halve = false;
  for (int i = 0; i < 4; ++i) {
    ctx.err[i] += Dbw((x - p[i]) & 255);
    if (ctx.err[i] < ctx.err[best]) best = i;
    if (ctx.err[i] >= 128) halve = true;
  }
  // Halving all four together keeps their ranking roughly intact while older pixels lose weight.
  if (halve) {
    for (int i = 0; i < 4; ++i) ctx.err[i] >>= 1;
  }
  ctx.pred = best;
  ctx.avg += std::abs(e);
  // Halving count and sum keeps the mean but lets it follow newer pixels faster.
  if (ctx.used == 128) {
    ctx.used = 64;
    ctx.avg >>= 1;
  }
  return x;
}

void Pic::DecodeRow(BitReader& br) {
  const int64_t w = width_, np = planes_;
  for (int64_t p = 0; p < np; ++p) {
    // The first plane has its own contexts; all later planes share the second set.
    Ctx* ctxs = ctx_[p == 0 ? 0 : 1];
    int m = 0;
    if (p != 0) {
      m = static_cast<int>(br.Get(2));
      if (m == 3) Damaged();
    }
    int a, b, c, x;
    a = b = c = x = (m == 0) ? 0 : 128;
    int d = T(m, Prev(p), Prev(p - 1));
    for (int64_t col = p; col < w; col += np) {
      // The neighbours shift one pixel along: a is above, b left, c above left and d above right,
      // each in the transformed scale of T. The start value 128 stands for no difference when m is
      // not 0.
      c = a;
      a = d;
      b = x;
      d = T(m, Prev(col + np), Prev(col + np - 1));
      // Three grades from -4 to 4 form a base-9 number of at most 4 * 91 = 364, which fits the 365
      // contexts. Taking the absolute value merges each pattern with its mirror image.
      int ci = std::abs(81 * Q(d - a) + 9 * Q(a - c) + Q(c - b));
      x = DecodePixel(br, ctxs[ci], a, b, c);
      // Undoes T with the byte just to the left, which belongs to the plane before. That is why
      // planes are decoded one after another: 138 beside 90 gives 100 again in mode 1.
      int left = Cur(col - 1);
      int out = m == 0 ? x : m == 1 ? (x + left - 128) & 255 : (x + ((left * 11) >> 4) - 128) & 255;
      Cur(col) = static_cast<uint8_t>(out);
    }
  }
  std::swap(prev_, cur_);
}

bool Pic::Run(BitReader& br, Window& win, size_t want, std::vector<uint8_t>& dst) {
  while (dst.size() < want) {
    if (!rowPending_) {
      // One bit precedes each row: 1 announces a row, 0 ends the run. It is not read while a row
      // is pending, since a row may be handed out over several calls.
      if (br.Get(1) == 0) return true;
      DecodeRow(br);
      rowPending_ = true;
      rowPos_ = 0;
    }
    // The finished row is in prev_ after the swap.
    size_t n = std::min<size_t>(width_ - rowPos_, want - dst.size());
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = Prev(rowPos_ + i);
      dst.push_back(b);
      win.Put(b);
    }
    rowPos_ += static_cast<uint32_t>(n);
    if (rowPos_ == width_) rowPending_ = false;
  }
  return false;
}

// ---- LZ77 and the blocked modes -----------------------------------------

class Decoder {
 public:
  Decoder(ByteSource& src, Window& win, Sink& out, uint64_t origSize, int method)
      : br_(src), win_(win), out_(out), orig_(origSize), method_(method) {}
  void Run();

 private:
  uint64_t Remaining() const { return orig_ - generated_; }
  int NextMain();
  bool Lz(uint64_t want, uint64_t hard, std::vector<uint8_t>& dst);
  void Switch();
  void Emit(const std::vector<uint8_t>& v) {
    if (!v.empty()) out_.Write(v.data(), v.size());
  }
  void DeltaBlock();
  void ExeProcess(bool final);

  BitReader br_;
  Window& win_;
  Sink& out_;
  uint64_t orig_;
  uint64_t generated_ = 0;
  int method_;
  int mode_ = 0;
  Huffman main_, len_;
  int left_ = 0;
  uint32_t rep_[4] = {0, 0, 0, 0};
  std::vector<uint8_t> scratch_;
  // DELTA
  uint8_t acc_ = 0;
  uint32_t deltaDist_ = 0, deltaLen_ = 0;
  bool deltaPending_ = false;
  // EXE
  int exeMode_ = 0;
  std::vector<uint8_t> exeChunk_;
  std::unique_ptr<Sound> sound_;
  std::unique_ptr<Pic> pic_;
};

int Decoder::NextMain() {
  // Both tables are renewed together, but left_ counts main symbols only; length codes do not use
  // it up.
  while (left_ == 0) {
    ReadTable(br_, 11, 284, main_);
    ReadTable(br_, 11, 255, len_);
    left_ = static_cast<int>(br_.Get(15));
  }
  --left_;
  return main_.Decode(br_);
}

// Decodes symbols until at least `want` bytes were appended to dst (never
// more than `hard`), or a switch symbol was read (result true).
bool Decoder::Lz(uint64_t want, uint64_t hard, std::vector<uint8_t>& dst) {
  constexpr uint32_t kMaxMatch = 259;
  const size_t base = dst.size();
  // A match may start one byte short of want and add up to 255 + 4 = 259 bytes. Reserving that
  // room first keeps the out pointer valid for the whole loop.
  dst.resize(base + static_cast<size_t>(want) + kMaxMatch);
  uint8_t* out = dst.data() + base;
  uint64_t produced = 0;
  bool switched = false;
  auto copy = [&](uint32_t dist, uint32_t length) {
    // The match must fit what is left of the member or delta block, and must not reach past bytes
    // the window has received.
    if (length > hard - produced || dist > win_.Filled()) Damaged();
    win_.Copy(dist, length, out + produced);
    produced += length;
  };
  while (produced < want) {
    int s = NextMain();
    if (s < 256) {
      uint8_t b = static_cast<uint8_t>(s);
      win_.Put(b);
      out[produced++] = b;
    } else if (s < 260) {
      int k = s - 256;
      uint32_t d = rep_[k];
      // Moves the reused distance to the front: with k 2, a, b, c, d becomes c, a, b, d. Entries
      // hold the distance minus one.
      for (int i = k; i > 0; --i) rep_[i] = rep_[i - 1];
      rep_[0] = d;
      copy(d + 1, static_cast<uint32_t>(len_.Decode(br_)) + (k < 2 ? 2 : 3));
    } else if (s < kSwitchSymbol) {
      int n = s - 260;
      // The symbol gives the top bit and the stream the rest: s 265 has n 5, so d is 16 to 31 and
      // the distance 17 to 32. The largest symbol reaches exactly Window::kSize.
      uint32_t d = n < 2 ? static_cast<uint32_t>(n) : (1u << (n - 1)) + br_.Get(n - 1);
      rep_[3] = rep_[2];
      rep_[2] = rep_[1];
      rep_[1] = rep_[0];
      rep_[0] = d;
      copy(d + 1, static_cast<uint32_t>(len_.Decode(br_)) + (d <= 255 ? 2 : d <= 8191 ? 3 : 4));
    } else if (s == kSwitchSymbol && method_ == 2) {
      switched = true;
      break;
    } else {
      Damaged();
    }
  }
  dst.resize(base + static_cast<size_t>(produced));
  generated_ += produced;
  return switched;
}

void Decoder::Switch() {
  int next = static_cast<int>(br_.Get(8));
  if (next > 7) Damaged();
  if (mode_ == 2 && next != 2) {
    // Bytes held back by EXE go out unchanged.
    Emit(exeChunk_);
    exeChunk_.clear();
  }
  switch (next) {
    case 1:
      deltaDist_ = br_.Get(8);
      deltaLen_ = br_.Get(17);
      // The length must divide evenly into deltaDist_ planes, and the whole block must fit the
      // member because DeltaBlock decodes it in one go.
      if (deltaDist_ == 0 || deltaLen_ == 0 || deltaLen_ % deltaDist_ != 0 || deltaLen_ > Remaining())
        Damaged();
      deltaPending_ = true;
      break;
    case 2:
      exeMode_ = static_cast<int>(br_.Get(8));
      break;
    case 3:
    case 4:
    case 5:
    case 6:
      // Selecting the current mode again keeps the learned predictors; coming from another mode
      // starts with fresh ones.
      if (next != mode_ || !sound_)
        sound_ = std::make_unique<Sound>(next);
      else
        sound_->RestartRun();
      break;
    case 7:
      if (mode_ != 7 || !pic_) {
        uint32_t width = Golomb(br_, 12, Pic::kMaxWidth);
        uint32_t planes = Golomb(br_, 2, Pic::kMaxPlanes);
        if (width == 0 || planes == 0) Damaged();
        pic_ = std::make_unique<Pic>(width, planes);
      }
      break;
    default:
      break;
  }
  mode_ = next;
}

void Decoder::DeltaBlock() {
  std::vector<uint8_t>& b = scratch_;
  b.clear();
  if (Lz(deltaLen_, deltaLen_, b)) Damaged();
  for (uint8_t& v : b) {
    // The running sum follows the packed order, before interleaving, and carries over into the
    // next delta block.
    acc_ = static_cast<uint8_t>(acc_ + v);
    v = acc_;
  }
  std::vector<uint8_t> outv(b.size());
  // The planes lie one after another, s bytes each. With deltaDist_ 2 and length 6, s is 3 and the
  // output order is b0 b3 b1 b4 b2 b5.
  const uint32_t s = deltaLen_ / deltaDist_;
  size_t o = 0;
  for (uint32_t j = 0; j < s; ++j)
    for (uint32_t k = 0; k < deltaDist_; ++k) outv[o++] = b[k * s + j];
  Emit(outv);
  deltaPending_ = false;
}

// Restores CALL/JMP targets in the chunk; an E8/E9 too close to the end is
// held back with everything after it, unless the chunk is final.
void Decoder::ExeProcess(bool final) {
  std::vector<uint8_t>& c = exeChunk_;
  const size_t r = c.size();
  // generated_ already counts the bytes in the chunk, so this is the member offset of c[0],
  // including bytes held back earlier.
  const uint64_t base = generated_ - r;
  size_t i = 0;
  while (i + 4 < r) {
    if (c[i] == 0xE8 && exeMode_ != 0) {
      uint32_t v = uint32_t(c[i + 1]) | uint32_t(c[i + 2]) << 8 | uint32_t(c[i + 3]) << 16 |
                   uint32_t(c[i + 4]) << 24;
      // The packed operand is absolute; subtracting the opcode's offset makes it relative: 0x350
      // at offset 0x100 becomes 0x250. Stepping over the operand keeps its bytes from being taken
      // for opcodes.
      v -= static_cast<uint32_t>(base + i);
      c[i + 1] = static_cast<uint8_t>(v);
      c[i + 2] = static_cast<uint8_t>(v >> 8);
      c[i + 3] = static_cast<uint8_t>(v >> 16);
      c[i + 4] = static_cast<uint8_t>(v >> 24);
      i += 5;
    } else if (c[i] == 0xE8 || c[i] == 0xE9) {
      uint16_t v = static_cast<uint16_t>(c[i + 1] | c[i + 2] << 8);
      v = static_cast<uint16_t>(v - static_cast<uint16_t>(base + i));
      c[i + 1] = static_cast<uint8_t>(v);
      c[i + 2] = static_cast<uint8_t>(v >> 8);
      i += 3;
    } else {
      ++i;
    }
  }
  size_t j = i;
  while (j < r && c[j] != 0xE8 && c[j] != 0xE9) ++j;
  if (final) j = r;
  if (j > 0) out_.Write(c.data(), j);
  c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(j));
}

void Decoder::Run() {
  // A round may yield only a switch and no output. Such rounds still use up bits, so they end in a
  // read failure once the packed data runs out.
  while (generated_ < orig_) {
    if (generated_ > (br_.Consumed() + 64) * kMaxRatio) Damaged();
    const uint64_t rest = Remaining();
    const uint64_t want = std::min<uint64_t>(rest, kPiece);
    scratch_.clear();
    switch (mode_) {
      case 0: {
        bool sw = Lz(want, rest, scratch_);
        Emit(scratch_);
        if (sw) Switch();
        break;
      }
      case 1:
        if (deltaPending_) {
          DeltaBlock();
        } else {
          // A delta block is followed by a switch.
          if (NextMain() != kSwitchSymbol) Damaged();
          Switch();
        }
        break;
      case 2: {
        bool sw = Lz(want, rest, exeChunk_);
        // Must precede Switch, which sends whatever is still in the chunk out unrestored when the
        // mode changes.
        ExeProcess(false);
        if (sw) Switch();
        break;
      }
      case 7: {
        bool sw = pic_->Run(br_, win_, static_cast<size_t>(want), scratch_);
        // Lz counts its own output, but Pic and Sound do not know generated_, so it is advanced
        // here.
        generated_ += scratch_.size();
        Emit(scratch_);
        if (sw) Switch();
        break;
      }
      default: {
        bool sw = sound_->Run(br_, win_, static_cast<size_t>(want), scratch_);
        generated_ += scratch_.size();
        Emit(scratch_);
        if (sw) Switch();
        break;
      }
    }
  }
  if (!exeChunk_.empty()) ExeProcess(true);
}

}  // namespace

void DecodeMember(ByteSource& src, Window& win, const MemberParams& params, Sink& out) {
  if (params.method == 0) {
    std::vector<uint8_t> buf(kPiece);
    uint64_t left = params.origSize;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      size_t got = 0;
      while (got < want) {
        size_t n = src.Read(buf.data() + got, want - got);
        // Read may return less than a full piece at the end, so only 0 proves that the stored data
        // is too short.
        if (n == 0) Fail(ACE_ERR_READ);
        got += n;
      }
      if (params.solid) win.PutBlock(buf.data(), got);
      out.Write(buf.data(), got);
      left -= got;
    }
    return;
  }
  if (params.method != 1 && params.method != 2) Fail(ACE_ERR_UNSUPPORTED);
  // Put and Copy do not allocate the buffer. The Decoder is new for each member, so only the
  // window carries over between members.
  win.Ensure();
  Decoder dec(src, win, out, params.origSize, params.method);
  dec.Run();
}

namespace {
class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t Read(uint8_t* buf, size_t size) override {
    size_t k = std::min(size, n_);
    std::copy(p_, p_ + k, buf);
    p_ += k;
    n_ -= k;
    return k;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};
}  // namespace

bool DecodeComment(const uint8_t* data, size_t size, std::string& text) {
  text.clear();
  try {
    MemorySource src(data, size);
    BitReader br(src);
    const size_t n = br.Get(15);
    Huffman table;
    ReadTable(br, 11, 284, table);
    size_t last[511] = {};
    size_t from = 0;
    while (text.size() < n) {
      size_t pos = text.size();
      if (pos >= 2) {
        // The sum of the last two bytes, at most 510, selects where that sum was last seen; a
        // match copies from there. Slots are updated once per symbol, so positions inside a match
        // are not recorded.
        size_t h = static_cast<uint8_t>(text[pos - 1]) + static_cast<uint8_t>(text[pos - 2]);
        from = last[h];
        last[h] = pos;
      }
      int c = table.Decode(br);
      if (c < 256) {
        text.push_back(static_cast<char>(c));
      } else if (c < 284) {
        int count = c - 256 + 2;
        for (int i = 0; i < count; ++i) {
          size_t at = from + static_cast<size_t>(i);
          // Copying may run into bytes just added, which repeats them. Only a match before the
          // first character has no source.
          if (at >= text.size()) return false;
          text.push_back(text[at]);
        }
      } else {
        return false;
      }
    }
    // The last match may run past the announced length.
    text.resize(n);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace ace
