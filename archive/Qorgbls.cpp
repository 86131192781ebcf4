#include "archive/Qorgbls.h"

#include <bit>
#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "archive/Err_msgs.h"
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
