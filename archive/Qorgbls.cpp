#include "archive/Qorgbls.h"

#include <cmath>
#include <cstring>

#include "archive/Err_msgs.h"
#include "platform/win/Windows.h"

const char* const ArcTypeNames[kArcTypeCount] = {
    "atNA", "atUnsupported", "atFileOpenErr", "atUnknown", "atACE", "atArc", "atArcExe", "atArj", "atArjExe", "atBh",
    "atBhExe", "atCab", "atGZip", "atHa", "atJar", "atLha", "atLhaExe", "atLzh", "atLzhExe", "atMsGZ",
    "atPak", "atPakExe", "atRar", "atRarExe", "atTar", "atUue", "atZip", "atZipExe", "atZipMV", "atZoo"};

LongWord Crc32Val = CRC_MASK;
LongWord Crc16Val = 0;

void crc32_buf(const void* Buf, Integer Count, LongWord& crc) {
  const Byte* p = static_cast<const Byte*>(Buf);
  LongWord c = crc;
  for (Integer i = 0; i < Count; ++i) c = UpdC32(p[i], c);
  crc = c;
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
