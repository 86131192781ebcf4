// Shared kinds, tables and routines of the archive readers.
#pragma once
#include <array>
#include <exception>
#include <initializer_list>

#include "platform/rtl/SysUtils.h"

enum TArcType : Byte {
  atNA, atUnsupported, atFileOpenErr, atUnknown, atACE, atArc, atArcExe, atArj, atArjExe, atBh,
  atBhExe, atCab, atGZip, atHa, atJar, atLha, atLhaExe, atLzh, atLzhExe, atMsGZ,
  atPak, atPakExe, atRar, atRarExe, atTar, atUue, atZip, atZipExe, atZipMV, atZoo
};
constexpr int kArcTypeCount = 30;
extern const char* const ArcTypeNames[kArcTypeCount];

// 32-bit set of archive kinds.
struct TArcTypeSet {
  LongWord Bits = 0;
  constexpr bool Contains(TArcType t) const { return (Bits >> static_cast<unsigned>(t)) & 1u; }
};
constexpr TArcTypeSet MakeArcTypeSet(std::initializer_list<TArcType> kinds) {
  TArcTypeSet s;
  for (TArcType k : kinds) s.Bits |= 1u << static_cast<unsigned>(k);
  return s;
}
constexpr TArcTypeSet Invalid_ArcType = MakeArcTypeSet({atNA, atUnsupported, atFileOpenErr, atUnknown});
constexpr TArcTypeSet Decompress_ArcType =
    MakeArcTypeSet({atACE, atArc, atArcExe, atArj, atArjExe, atBh, atBhExe, atCab, atGZip, atJar, atLha, atLhaExe,
                    atLzh, atLzhExe, atRar, atRarExe, atTar, atUue, atZip, atZipExe, atZipMV, atZoo});
constexpr TArcTypeSet Wrapper_ArcType = MakeArcTypeSet({atACE, atCab, atRar});
constexpr TArcTypeSet Zip_ArcType = MakeArcTypeSet({atJar, atZip, atZipExe, atZipMV});

// Percentage of Done in Total, rounded half to even, 0..100; 0 when Total <= 0.
Integer CalcProgress(Integer Done, Integer Total);
// DOS date-time to TDateTime; 29221.0 (1980-01-01) for 0 or an invalid value.
TDateTime qorConvertDate(LongWord DosDate);
constexpr TDateTime kDefaultDate = 29221.0;
inline Integer Min(Integer A, Integer B) { return A <= B ? A : B; }

// CRC-32 of ZIP (reflected 0xEDB88320) and CRC-16/ARC (reflected 0xA001).
namespace qor_detail {
constexpr std::array<LongWord, 256> MakeCrc32() {
  std::array<LongWord, 256> t{};
  for (LongWord i = 0; i < 256; ++i) {
    LongWord c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<Word, 256> MakeCrc16() {
  std::array<Word, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
    t[i] = static_cast<Word>(c);
  }
  return t;
}
}  // namespace qor_detail
inline constexpr std::array<LongWord, 256> CRC32Table = qor_detail::MakeCrc32();
inline constexpr std::array<Word, 256> CRC16Table = qor_detail::MakeCrc16();
static_assert(CRC32Table[1] == 0x77073096u && CRC32Table[255] == 0x2D02EF8Du);
static_assert(CRC16Table[1] == 0xC0C1 && CRC16Table[255] == 0x4040);
constexpr LongWord CRC_MASK = 0xFFFFFFFFu;
// Running CRCs of the entry being written, kept without the final XOR.
extern LongWord Crc32Val;
extern LongWord Crc16Val;
constexpr LongWord UpdC32(Byte octet, LongWord crc) { return CRC32Table[(crc ^ octet) & 0xFF] ^ (crc >> 8); }
// Folds Count bytes into crc, with the result of UpdC32 byte after byte.
void crc32_buf(const void* Buf, Integer Count, LongWord& crc);
namespace qor_detail {
// The table-only path of crc32_buf, whatever the processor offers.
LongWord Crc32Portable(const void* Buf, size_t Count, LongWord crc);
}  // namespace qor_detail
void crc16_buf(const void* Buf, Integer Count, LongWord& crc);

// Folder routines on Windows-style paths.
void ForceDirectories(AnsiString Dir);
bool DirExists(const AnsiString& Name);
AnsiString AppendDirTail(const AnsiString& S);
void MoveMem(void* Dest, const void* Source, Integer Count);

// Stopwatch on the tick count; running while StartTick > 0.
class TqorTimer {
public:
  void Start();
  void Stop();
  void Suspend();
  void Resume();
  Integer StartTick = 0;
  Integer StopTick = 0;
  Integer SuspendTick = 0;
  Single Elapsed = 0;
};

// The readers' exception; its message is the text of a numbered message.
class E_RAISE : public Exception {
public:
  using Exception::Exception;
  [[noreturn]] static void Raise(const AnsiString& Msg) { throw E_RAISE(Msg); }
};
// An exception class as RaiseError takes it: a routine that raises it with a message.
using TExceptClass = void (*)(const AnsiString& Msg);

// ---- Entry names ----
class TStrings;
struct File;

// Matches Name against Pattern: '*' takes any run of characters, '?' exactly
// one, on both sides; only ASCII letters compare without regard to case. A
// trailing '.' is dropped, and ".*" on one side lets a dotless other side match
// as if it ended in ".*". With NamePartOnly, both are cut to what follows their
// last '\' or ':'.
bool WildCard(const AnsiString& Pattern, const AnsiString& Name, bool NamePartOnly);
// Drops empty lines and cuts every other line to its file-name part, '/' read as '\'.
void FormatStringList(TStrings& List);
// Stored name (OEM code page) to the ANSI code page, with backslashes.
AnsiString DoOemToChar(const AnsiString& S);
AnsiString UnixToDOSFilename(AnsiString S);
// Reads Length bytes at Position of the open archive file and advances
// Position by Length. A read cut short by the end of the file gives the bytes
// that were there.
AnsiString ReadFilename_DefinedLen(File& F, Integer& Position, Byte Length);
// Characters before the last '.' of P (all of them without a '.'), at most 255.
Byte ExtractFilenameOnly(const char* P);
// The part of S before the first Delimiter, removed from S with the delimiter;
// all of S when it holds none.
AnsiString GetToken(AnsiString& S, const AnsiString& Delimiter);
// S is not empty and holds only the digits '0'..'9'.
bool IsNumeric(const AnsiString& S);

// Runs body, then final whatever happens. An exception raised by final replaces
// the one that body raised, as a finally block does.
template <class Body, class Final>
void TryFinally(Body&& body, Final&& final) {
  std::exception_ptr pending;
  try {
    body();
  } catch (...) {
    pending = std::current_exception();
  }
  final();
  if (pending) std::rethrow_exception(pending);
}
