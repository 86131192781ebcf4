#include "archive/Qorgbls.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "archive/Err_msgs.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Files.h"
#include "platform/win/Windows.h"

const char* const ArcTypeNames[kArcTypeCount] = {
    "atNA", "atUnsupported", "atFileOpenErr", "atUnknown", "atACE", "atArc", "atArcExe", "atArj", "atArjExe", "atBh",
    "atBhExe", "atCab", "atGZip", "atHa", "atJar", "atLha", "atLhaExe", "atLzh", "atLzhExe", "atMsGZ",
    "atPak", "atPakExe", "atRar", "atRarExe", "atTar", "atUue", "atZip", "atZipExe", "atZipMV", "atZoo"};

LongWord Crc32Val = CRC_MASK;
LongWord Crc16Val = 0;

namespace {
// Slicing by 16: Slice[k][b] is the CRC register after byte b followed by k zero
// bytes, so 16 input bytes fold into the register with 16 independent look-ups
// instead of a chain of 16. The result is that of UpdC32 byte after byte.
constexpr int kSlices = 16;
using SliceTables = std::array<std::array<LongWord, 256>, kSlices>;
constexpr SliceTables MakeSlices() {
  SliceTables t{};
  t[0] = CRC32Table;
  for (int k = 1; k < kSlices; ++k)
    for (int i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ CRC32Table[t[k - 1][i] & 0xFF];
  return t;
}
constexpr SliceTables Slice = MakeSlices();
static_assert(Slice[0][0x80] == 0xEDB88320u);
static_assert(Slice[1][1] == UpdC32(0, CRC32Table[1]) && Slice[15][255] == [] {
  LongWord c = CRC32Table[255];
  for (int i = 0; i < 15; ++i) c = UpdC32(0, c);
  return c;
}());

constexpr LongWord Crc32Bytes(const Byte* p, size_t n, LongWord c) {
  for (size_t i = 0; i < n; ++i) c = UpdC32(p[i], c);
  return c;
}

LongWord Load32(const Byte* p) {
  LongWord v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

LongWord Crc32Sliced(const Byte* p, size_t n, LongWord c) {
  if constexpr (std::endian::native != std::endian::little) return Crc32Bytes(p, n, c);
  while (n >= kSlices) {
    const LongWord a = Load32(p) ^ c, b = Load32(p + 4), d = Load32(p + 8), e = Load32(p + 12);
    c = Slice[15][a & 0xFF] ^ Slice[14][(a >> 8) & 0xFF] ^ Slice[13][(a >> 16) & 0xFF] ^ Slice[12][a >> 24] ^
        Slice[11][b & 0xFF] ^ Slice[10][(b >> 8) & 0xFF] ^ Slice[9][(b >> 16) & 0xFF] ^ Slice[8][b >> 24] ^
        Slice[7][d & 0xFF] ^ Slice[6][(d >> 8) & 0xFF] ^ Slice[5][(d >> 16) & 0xFF] ^ Slice[4][d >> 24] ^
        Slice[3][e & 0xFF] ^ Slice[2][(e >> 8) & 0xFF] ^ Slice[1][(e >> 16) & 0xFF] ^ Slice[0][e >> 24];
    p += kSlices;
    n -= kSlices;
  }
  return Crc32Bytes(p, n, c);
}

#if defined(__x86_64__)
// Folding with carry-less multiplication. With P the CRC polynomial, a 128-bit
// block B followed by D more bits contributes B * x^D mod P, and that product
// fits in 128 bits again, so blocks fold onto later ones and only the last
// 16 bytes go through the table. In the reflected bit order a 64 x 33-bit
// product comes out shifted by one, which the constants absorb: the constant
// for x^n is (x^(n-32) mod P) bit-reversed and shifted left once.
constexpr LongWord XPowModP(int n) {
  LongWord r = 1;  // x^0, non-reflected; P = x^32 + 0x04C11DB7
  for (int i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  return r;
}
constexpr uint64_t FoldConst(int n) {
  LongWord k = XPowModP(n - 32), rev = 0;
  for (int i = 0; i < 32; ++i) rev |= ((k >> i) & 1u) << (31 - i);
  return static_cast<uint64_t>(rev) << 1;
}
// Fold over 4 blocks (512 bits) and over one block (128 bits): for each, the
// constant of the block's first 64 bits, then that of its last 64 bits.
constexpr uint64_t kFold4Hi = FoldConst(512 + 64), kFold4Lo = FoldConst(512);
constexpr uint64_t kFold1Hi = FoldConst(128 + 64), kFold1Lo = FoldConst(128);
static_assert(kFold4Hi == 0x154442BD4u && kFold4Lo == 0x1C6E41596u);
static_assert(kFold1Hi == 0x1751997D0u && kFold1Lo == 0x0CCAA009Eu);

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// Needs n >= 64.
__attribute__((target("pclmul,sse2"))) LongWord Crc32Folded(const Byte* p, size_t n, LongWord c) {
  auto load = [](const Byte* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  // The running register enters as an xor into the first four bytes.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4Lo), static_cast<long long>(kFold4Hi));
  while (n >= 64) {
    x0 = Fold(x0, k4, load(p));
    x1 = Fold(x1, k4, load(p + 16));
    x2 = Fold(x2, k4, load(p + 32));
    x3 = Fold(x3, k4, load(p + 48));
    p += 64;
    n -= 64;
  }
  const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1Lo), static_cast<long long>(kFold1Hi));
  __m128i x = Fold(Fold(Fold(x0, k1, x1), k1, x2), k1, x3);
  while (n >= 16) {
    x = Fold(x, k1, load(p));
    p += 16;
    n -= 16;
  }
  alignas(16) Byte rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  return Crc32Sliced(p, n, Crc32Sliced(rest, sizeof rest, 0));
}

// Taken while static objects are built, perhaps before the run-time has
// looked at the processor: hence the explicit init.
const bool kHasClmul = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}();
#endif

// Known answer: CRC-32 of "123456789".
constexpr Byte kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert((Crc32Bytes(kCheck, sizeof kCheck, CRC_MASK) ^ CRC_MASK) == 0xCBF43926u);
}  // namespace

LongWord qor_detail::Crc32Portable(const void* Buf, size_t Count, LongWord crc) {
  return Crc32Sliced(static_cast<const Byte*>(Buf), Count, crc);
}

void crc32_buf(const void* Buf, Integer Count, LongWord& crc) {
  if (Count <= 0) return;
  const Byte* p = static_cast<const Byte*>(Buf);
#if defined(__x86_64__)
  if (Count >= 64 && kHasClmul) {
    crc = Crc32Folded(p, static_cast<size_t>(Count), crc);
    return;
  }
#endif
  crc = Crc32Sliced(p, static_cast<size_t>(Count), crc);
}

void crc16_buf(const void* Buf, Integer Count, LongWord& crc) {
  const Byte* p = static_cast<const Byte*>(Buf);
  LongWord c = crc;
  for (Integer i = 0; i < Count; ++i) c = CRC16Table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  crc = c;
}

Integer CalcProgress(Integer Done, Integer Total) {
  if (Total <= 0) return 0;
  Extended q = static_cast<Extended>(Done) * 100.0L / static_cast<Extended>(Total);
  if (q < 0) q = 0;
  Extended r = std::nearbyint(q);  // the default rounding mode: half to even
  if (r > 100) r = 100;
  return static_cast<Integer>(r);
}

TDateTime qorConvertDate(LongWord DosDate) {
  if (DosDate == 0) return kDefaultDate;
  TDateTime d, t;
  if (!TryEncodeDate(static_cast<Word>(1980 + (DosDate >> 25)), static_cast<Word>((DosDate >> 21) & 0xF),
                     static_cast<Word>((DosDate >> 16) & 0x1F), d) ||
      !TryEncodeTime(static_cast<Word>((DosDate >> 11) & 0x1F), static_cast<Word>((DosDate >> 5) & 0x3F),
                     static_cast<Word>((DosDate & 0x1F) * 2), 0, t))
    return kDefaultDate;
  return d + t;
}

void ForceDirectories(AnsiString Dir) {
  if (Dir.empty()) throw Exception(LoadStr(25153));
  if (Dir.back() == '\\') Dir.pop_back();
  // A folder whose host path is too long to be made is given up whole, with
  // the levels above it: the caller's open fails either way, and a stored
  // name of thousands of levels would cost a walk per level.
  if (HostPathOf(Dir).size() >= PATH_MAX) return;
  if (Dir.size() < 3 || DirExists(Dir) || ExtractFilePath(Dir) == Dir) return;
  ForceDirectories(ExtractFilePath(Dir));
  CreateDir(Dir);
}

bool DirExists(const AnsiString& Name) {
  if (Name.empty()) return true;
  WinDWORD a = GetFileAttributesA(Name.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

AnsiString AppendDirTail(const AnsiString& S) {
  if (S.empty() || S.back() == '\\') return S;
  return S + "\\";
}

void MoveMem(void* Dest, const void* Source, Integer Count) {
  auto* d = static_cast<Byte*>(Dest);
  auto* s = static_cast<const Byte*>(Source);
  for (Integer i = 0; i < Count; ++i) d[i] = s[i];
}

void TqorTimer::Start() {
  Elapsed = 0;
  StartTick = static_cast<Integer>(GetTickCount());
}
void TqorTimer::Stop() {
  if (StartTick <= 0) return;
  StopTick = static_cast<Integer>(GetTickCount());
  Elapsed = static_cast<Single>(StopTick - StartTick) / 1000.0f;
  StartTick = 0;
}
void TqorTimer::Suspend() {
  if (StartTick <= 0) return;
  SuspendTick = static_cast<Integer>(GetTickCount());
}
void TqorTimer::Resume() {
  if (StartTick <= 0 || SuspendTick <= 0) return;
  StartTick += static_cast<Integer>(GetTickCount()) - SuspendTick;
}

// ---- Entry names ----

namespace {

// The matcher's texts. A call of the matching rule works on remainders of the
// two texts it started with, each possibly shortened by trailing dots or
// lengthened by ".*", so every text it meets is X[a, b) followed by one of the
// tails below, and a pair of such texts is a state whose result is memoised.
// The states are walked with an explicit stack, so neither many stars nor long
// names can exhaust the machine stack or repeat work.
enum Tail : Byte { tNone, tStar, tDotStar, tStarDotStar };
constexpr const char* kTails[] = {"", "*", ".*", "*.*"};
constexpr uint32_t kTailLen[] = {0, 1, 2, 3};

Tail TailAfter(Tail t, uint32_t skip) {
  std::string_view rest = std::string_view(kTails[t]).substr(skip);
  if (rest.empty()) return tNone;
  if (rest == "*") return tStar;
  if (rest == ".*") return tDotStar;
  return tStarDotStar;
}

struct Text {
  uint32_t a, b;  // X[a, b)
  Tail t;
};

inline char UpC(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

class Side {
public:
  explicit Side(std::string_view x) : x_(x) {
    const size_t n = x.size();
    nextDot_.resize(n + 1);
    nextDotStar_.resize(n + 1);
    nonStars_.resize(n + 1);
    nextDot_[n] = nextDotStar_[n] = static_cast<uint32_t>(n);
    for (size_t i = n; i-- > 0;) {
      nextDot_[i] = x[i] == '.' ? static_cast<uint32_t>(i) : nextDot_[i + 1];
      nextDotStar_[i] = (x[i] == '.' && i + 1 < n && x[i + 1] == '*') ? static_cast<uint32_t>(i) : nextDotStar_[i + 1];
    }
    for (size_t i = 0; i < n; ++i) nonStars_[i + 1] = nonStars_[i] + (x[i] != '*');
  }
  uint32_t Size() const { return static_cast<uint32_t>(x_.size()); }
  static uint32_t Len(const Text& s) { return s.b - s.a + kTailLen[s.t]; }
  char At(const Text& s, uint32_t o) const {
    const uint32_t m = s.b - s.a;
    return o < m ? x_[s.a + o] : kTails[s.t][o - m];
  }
  static Text Suffix(const Text& s, uint32_t o) {
    const uint32_t m = s.b - s.a;
    if (o < m) return {s.a + o, s.b, s.t};
    return {0, 0, TailAfter(s.t, o - m)};
  }
  bool HasDot(const Text& s) const { return s.t >= tDotStar || (s.a < s.b && nextDot_[s.a] < s.b); }
  bool HasDotStar(const Text& s) const {
    if (s.t >= tDotStar) return true;
    if (s.a >= s.b) return false;
    if (nextDotStar_[s.a] + 1 < s.b) return true;
    return s.t == tStar && x_[s.b - 1] == '.';
  }
  bool EndsWithDot(const Text& s) const { return s.t == tNone && s.a < s.b && x_[s.b - 1] == '.'; }
  bool OnlyStarsFrom(const Text& s, uint32_t o) const {
    Text r = Suffix(s, o);
    return nonStars_[r.b] == nonStars_[r.a] && (r.t == tNone || r.t == tStar);
  }
  // The dot rule of this side, given the other side's text.
  void ApplyDotRule(Text& s, const Side& other, const Text& os) const {
    if (EndsWithDot(s)) {
      if (--s.b == s.a) s.a = s.b = 0;
    } else if (!HasDot(s) && other.HasDotStar(os)) {
      s.t = s.t == tNone ? tDotStar : tStarDotStar;
    }
  }

private:
  std::string_view x_;
  std::vector<uint32_t> nextDot_, nextDotStar_, nonStars_;
};

struct StateKey {
  uint64_t p, n;
  bool operator==(const StateKey&) const = default;
};
inline uint64_t Mix(uint64_t x) {  // splitmix64's finaliser
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
// Keys to dense numbers: an open-addressing table, whose numbers stay valid
// while it grows.
class KeyIndex {
public:
  KeyIndex() : slots_(64) {}
  // The key's number, and whether it was new.
  std::pair<uint32_t, bool> Find(const StateKey& k) {
    if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
    size_t mask = slots_.size() - 1;
    for (size_t i = Mix(k.p ^ Mix(k.n)) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.index == kEmpty) {
        s = {k, count_};
        return {count_++, true};
      }
      if (s.key == k) return {s.index, false};
    }
  }

private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    StateKey key{};
    uint32_t index = kEmpty;
  };
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.index == kEmpty) continue;
      size_t i = Mix(s.key.p ^ Mix(s.key.n)) & mask;
      while (slots_[i].index != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  uint32_t count_ = 0;
};
inline uint64_t Pack(const Text& s) {
  return (static_cast<uint64_t>(s.a) << 32) | s.b | (static_cast<uint64_t>(s.t) << 30);
}

// A state whose first star is not its last character matches when one of its
// starts k does; the starts of all states that share the star's remainder and
// the other text's end form one chain, whose known failures are a suffix.
class Matcher {
public:
  Matcher(std::string_view p, std::string_view n) : P(p), N(n) {}

  bool Run() {
    if (Evaluate({0, P.Size(), tNone}, {0, N.Size(), tNone})) return true;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      uint32_t& fails = chainFails_[f.chain];
      if (f.q >= std::min(f.qEnd, fails)) {  // no start matched
        fails = std::min(fails, f.qFirst);
        results_[f.state] = kFalse;
        stack_.pop_back();
        if (!stack_.empty()) ++stack_.back().q;
        continue;
      }
      const Text start = At(f.other, f.q);
      const Text cp = f.starInPattern ? f.fixed : start;
      const Text cn = f.starInPattern ? start : f.fixed;
      const size_t depth = stack_.size();
      if (Evaluate(cp, cn)) return true;  // every frame on the stack waits for this one
      if (stack_.size() == depth) ++stack_.back().q;
    }
    return false;
  }

private:
  enum : Byte { kFalse, kTrue, kBusy };
  struct Frame {
    uint32_t state;
    uint32_t chain;  // the star's remainder and the other text's end
    bool starInPattern;
    Text fixed;  // the remainder after the star
    Text other;  // the other text, whose starts are tried
    uint32_t qFirst, q, qEnd;  // starts as positions X[q], tails after X[b]
  };

  // The remainder of s that begins at position q.
  static Text At(const Text& s, uint32_t q) {
    if (q < s.b) return {q, s.b, s.t};
    return {0, 0, TailAfter(s.t, q - s.b)};
  }

  void PushStar(uint32_t state, bool starInPattern, const Text& fixed, const Text& other, uint32_t from) {
    const uint32_t q = other.a + from;
    const StateKey chain{Pack(fixed) ^ (starInPattern ? 0 : 1ull << 63), static_cast<uint64_t>(other.b) | (static_cast<uint64_t>(other.t) << 32)};
    auto [c, fresh] = chains_.Find(chain);
    if (fresh) chainFails_.push_back(UINT32_MAX);
    stack_.push_back({state, c, starInPattern, fixed, other, q, q, other.b + kTailLen[other.t]});
  }

  // Settles a state at once, or pushes a frame whose starts are to be tried
  // (then returns false with the stack grown).
  bool Evaluate(Text p, Text n) {
    const StateKey key{Pack(p), Pack(n)};
    auto [state, fresh] = states_.Find(key);
    if (!fresh) return results_[state] == kTrue;  // a state met again inside itself adds nothing
    results_.push_back(kBusy);
    P.ApplyDotRule(p, N, n);
    N.ApplyDotRule(n, P, p);
    const uint32_t lp = Side::Len(p), ln = Side::Len(n);
    uint32_t i = 0, j = 0;
    while (i < lp && j < ln) {
      const char pc = P.At(p, i), nc = N.At(n, j);
      // A '*' that ends its text takes all the other text holds, '?' included,
      // so that "*" selects every name.
      if ((pc == '*' && i + 1 == lp) || (nc == '*' && j + 1 == ln)) {
        i = lp;
        j = ln;
        break;
      }
      if (pc == '?' || nc == '?') {
        ++i, ++j;
      } else if (pc == '*') {
        if (++i == lp) {
          j = ln;
          break;
        }
        PushStar(state, true, Side::Suffix(p, i), n, j);
        return false;
      } else if (nc == '*') {
        if (++j == ln) {
          i = lp;
          break;
        }
        PushStar(state, false, Side::Suffix(n, j), p, i);
        return false;
      } else if (UpC(pc) == UpC(nc)) {
        ++i, ++j;
      } else {
        results_[state] = kFalse;
        return false;
      }
    }
    const bool r = i >= lp ? N.OnlyStarsFrom(n, j) : P.OnlyStarsFrom(p, i);
    results_[state] = r ? kTrue : kFalse;
    return r;
  }

  Side P, N;
  std::vector<Frame> stack_;
  KeyIndex states_, chains_;
  std::vector<Byte> results_;
  std::vector<uint32_t> chainFails_;  // per chain: the first start known to fail
};

std::string_view NamePart(std::string_view s) {
  size_t k = s.find_last_of("\\:");
  return k == std::string_view::npos ? s : s.substr(k + 1);
}

}  // namespace

bool WildCard(const AnsiString& Pattern, const AnsiString& Name, bool NamePartOnly) {
  std::string_view p = Pattern, n = Name;
  if (NamePartOnly) {
    p = NamePart(p);
    n = NamePart(n);
  }
  return Matcher(p, n).Run();
}

void FormatStringList(TStrings& List) {
  int i = 0;
  while (i < List.Count()) {
    AnsiString line = List.Get(i);
    if (line.empty()) {
      List.Delete(i);
      continue;
    }
    List.Put(i, ExtractFileName(UnixToDOSFilename(line)));
    ++i;
  }
}

AnsiString UnixToDOSFilename(AnsiString S) {
  for (char& c : S)
    if (c == '/') c = '\\';
  return S;
}

AnsiString DoOemToChar(const AnsiString& S) {
  if (S.empty()) return S;
  // The whole text, past a NUL too; UTF-8 output can be longer than the input.
  return UnixToDOSFilename(OemToAnsi(S));
}

AnsiString ReadFilename_DefinedLen(File& F, Integer& Position, Byte Length) {
  Seek(F, Position);
  AnsiString s(Length, '\0');
  Integer got = 0;
  if (Length > 0) BlockRead(F, s.data(), Length, got);
  s.resize(static_cast<size_t>(got));
  Position = static_cast<Integer>(static_cast<Int64>(Position) + Length);
  return s;
}

namespace {
size_t BaseLength(std::string_view s) {
  size_t k = s.rfind('.');
  return k == std::string_view::npos ? s.size() : k;
}
}  // namespace

Byte ExtractFilenameOnly(const char* P) {
  return static_cast<Byte>(std::min<size_t>(BaseLength(P ? std::string_view(P) : std::string_view()), 255));
}

AnsiString GetToken(AnsiString& S, const AnsiString& Delimiter) {
  size_t k = Delimiter.empty() ? AnsiString::npos : S.find(Delimiter);
  AnsiString piece;
  if (k == AnsiString::npos) {
    piece.swap(S);
    return piece;
  }
  piece = S.substr(0, k);
  S.erase(0, k + Delimiter.size());
  return piece;
}

bool IsNumeric(const AnsiString& S) {
  if (S.empty()) return false;
  for (char c : S)
    if (c < '0' || c > '9') return false;
  return true;
}
