/*
 * Tests or extracts the entries of an ACE archive through a decoder library bound at program
 * start, with fallback routines when none could be bound. A run opens the archive, walks its
 * blocks to count the selected entries, then alternates between reading a header and processing
 * that entry. The library calls back into free functions, which find the running reader through
 * ActiveUnACE. An exception caught in the volume callback is kept in CallbackError and dealt with
 * after the library returns, so it does not unwind through the library's frames.
 */
#include "archive/Qorunace.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "archive/Err_msgs.h"
#include "archive/Qordrivers.h"
#include "archive/Qorloadlib.h"

bool IsUNACEDLLAvailable = false;
TUnACE* ActiveUnACE = nullptr;

using qor_drivers::CopyName;
using qor_drivers::Get16;
using qor_drivers::Get32;

namespace {

// ---- Fallback routines for a missing library ----
AceHandle FallbackOpen(AceOpenRecord*) { return reinterpret_cast<AceHandle>(static_cast<intptr_t>(5)); }
int32_t FallbackClose(AceHandle) { return 0; }
// Nonzero, so a run on the fallbacks ends at its first header: FallbackOpen leaves OpenResult at
// zero and the open itself succeeds.
int32_t FallbackReadHeader(AceHandle, AceHeaderRecord*) { return 9; }
int32_t FallbackProcessFile(AceHandle, int32_t, const char*) { return 128; }
void FallbackSetPassword(AceHandle, const char*) {}

HMODULE gModule = nullptr;
bool gRunning = false;  // a run is under way, maybe inside the library

// Resets all five pointers together, so that none is left pointing into a library that is freed or
// only partly bound.
void UseFallbacks() {
  Qorunace::ACEOpenArchive = FallbackOpen;
  Qorunace::ACECloseArchive = FallbackClose;
  Qorunace::ACEReadHeader = FallbackReadHeader;
  Qorunace::ACEProcessFile = FallbackProcessFile;
  Qorunace::ACESetPassword = FallbackSetPassword;
  IsUNACEDLLAvailable = false;
}

// Unit initialization and finalization.
struct UnitState {
  UnitState() { Qorunace::BindLibrary("unace.dll"); }
  ~UnitState() {
    // An exit from inside a run may leave the library's code on the stack.
    if (!gRunning) Qorunace::UnbindLibrary();
  }
} gUnit;

}  // namespace

namespace Qorunace {

// These start from constant addresses, set before the constructor of gUnit runs; the binding made
// there is therefore not overwritten, although gUnit stands earlier.
decltype(&::ACEOpenArchive) ACEOpenArchive = FallbackOpen;
decltype(&::ACECloseArchive) ACECloseArchive = FallbackClose;
decltype(&::ACEReadHeader) ACEReadHeader = FallbackReadHeader;
decltype(&::ACEProcessFile) ACEProcessFile = FallbackProcessFile;
decltype(&::ACESetPassword) ACESetPassword = FallbackSetPassword;

void BindLibrary(const char* Name) {
  UnbindLibrary();
  gModule = qor_drivers::LoadDecoderLibrary(Name, [](HMODULE m) {
    using qor_drivers::ResolveEntry;
    // The chain stops at the first entry that fails, when earlier pointers may already be set; the
    // fallback branch below then resets them all.
    return ResolveEntry(m, ACEOpenArchive, "ACEOpenArchive") && ResolveEntry(m, ACECloseArchive, "ACECloseArchive") &&
           ResolveEntry(m, ACEReadHeader, "ACEReadHeader") && ResolveEntry(m, ACEProcessFile, "ACEProcessFile") &&
           ResolveEntry(m, ACESetPassword, "ACESetPassword");
  });
  if (gModule) IsUNACEDLLAvailable = true;
  else UseFallbacks();
}

void UnbindLibrary() {
  if (gModule) FreeLibrary(gModule);
  gModule = nullptr;
  UseFallbacks();
}

int32_t AceProcessDataProc(uint8_t* Addr, int32_t Size) { return qor_drivers::ProcessData(ActiveUnACE, Addr, Size); }

// Returns 1 to continue with the volume named in ArcName, 0 to refuse. Without an OnNextVolume
// handler the answer stays 0.
int32_t AceChangeVolProc(char* ArcName, int32_t Mode) {
  TUnACE* c = ActiveUnACE;
  if (!c) return 0;
  int32_t result = 0;
  try {
    if (c->OnNextVolume) {
      AnsiString name(ArcName, strnlen(ArcName, ACE_VOLNAME_SIZE));
      // Both buffers must hold the answer with its zero.
      if (c->GetNextVolume(name, c->VolumeNumber) && name.size() < 256 && CopyName(ArcName, ACE_VOLNAME_SIZE, name))
        result = 1;
    }
    if (result == 1) {
      // GetPW reopens the archive by this name, so it has to follow each accepted volume change.
      CopyName(c->VolumeNameBuffer, 256, ArcName);
      c->WorkingArchiveName = ArcName;
    }
    // The library has opened the volume: its entries count even when the change is refused.
    if (Mode == 1) c->GetTotalSize(AnsiString(ArcName, strnlen(ArcName, ACE_VOLNAME_SIZE)));
  } catch (...) {
    // The first exception is kept, since a later one may only be its consequence; the 0 returned
    // refuses the volume.
    if (!c->CallbackError) c->CallbackError = std::current_exception();
    result = 0;
  }
  return result;
}

}  // namespace Qorunace

// ---- TUnACE ----

TUnACE::TUnACE(TComponent* AOwner) : TUnBase(AOwner) {}

TUnACE::~TUnACE() {
  // Another reader may have started a run since, so the pointer is cleared only when it still
  // names this object.
  if (ActiveUnACE == this) ActiveUnACE = nullptr;
}

void TUnACE::ExtractIT(File&, File&) { qor_drivers::RunExtraction(*this, IsUNACEDLLAvailable, 25260, ActiveUnACE, gRunning); }

AceHandle TUnACE::Open(const char* Name) {
  AceOpenRecord rec{};
  rec.ArcName = Name;
  rec.OpenMode = 1;
  rec.Flags = 0;
  rec.Reserved2 = 0;
  rec.ChangeVolProc = Qorunace::AceChangeVolProc;
  rec.ProcessDataProc = Qorunace::AceProcessDataProc;
  AceHandle h = Qorunace::ACEOpenArchive(&rec);
  // A callback may have failed during the open. Its own exception comes before the general open
  // error, and FHandleOpen is set last.
  qor_drivers::RaiseKept(CallbackError);
  if (rec.OpenResult != 0) RaiseError(&E_RAISE::Raise, Name, "", "0", OutProcessFileError(static_cast<Integer>(rec.OpenResult)));
  FHandleOpen = true;
  return h;
}

Integer TUnACE::ReadHeader(AceHandle Handle) {
  Integer r = Qorunace::ACEReadHeader(Handle, &HeaderData);
  qor_drivers::RaiseKept(CallbackError);
  return r;
}

Integer TUnACE::ProcessFile(AceHandle Handle, Integer Op) {
  // A skipped entry has no target, so operation 0 passes a null name.
  Integer r = Qorunace::ACEProcessFile(Handle, Op, Op == 0 ? nullptr : OutFileName.c_str());
  qor_drivers::RaiseKept(CallbackError);
  return r;
}

// Runs one archive; a nonzero Test decodes without writing a target. An E_RAISE ends the run here
// and goes no further, while other exceptions reach the caller after the cleanup.
void TUnACE::ExtractFile(const char* ArcName, Integer Test) {
  try {
    if (!CopyName(VolumeNameBuffer, 256, ArcName)) RaiseError(&E_RAISE::Raise, ArcName, "", "0", 25243);
    FHandleOpen = false;
    AceHandle handle = Open(ArcName);
    HeaderData.CmtBuf = nullptr;
    HeaderData.CmtBufSize = 0;
    // The cleanup sees the handle by reference, because GetPW may replace it. If its reopening
    // fails, FHandleOpen is false and the handle already closed is not closed twice.
    TryFinally(
        [&] {
          PendingBytes = 0;
          BytesLeft = 0;
          GetTotalSize(ArcName);
          Integer r = ReadHeader(handle);
          while (r == 0) {
            if (Cancel) break;
            Operation = Test ? 1 : 2;
            EntryBytesLeft = static_cast<Integer>(HeaderData.UnpSize);
            const AnsiString name = DoOemToChar(qor_drivers::StoredName(*this));
            // Flag 0x4000 sends the entry to GetPW before any selection test, so GetPW repeats the
            // folder, wildcard and overwrite tests itself.
            if (HeaderData.Flags & 0x4000) {
              if (!GetPW(handle, Operation)) {
                FileSpec().Clear();
                RaiseErrorStr(name, "", "0", 26517);
                break;
              }
            }
            else if ((HeaderData.FileAttr & 0x10) || !CheckWildCard(name, true)) {
              Operation = 0;
              ProcessFile(handle, 0);
            }
            else {
              bool exists = false;
              qor_drivers::BeginEntry(*this, name, exists);
              if (exists && OverwriteMode == omSkip) {
                Operation = 0;
                ProcessFile(handle, 0);
              }
              else {
                PrepareTarget(Operation);
                Integer r2 = ProcessFile(handle, Operation);
                if (!DoOnEnd(name, r2)) break;
              }
            }
            // Ends the run once as many entries were begun as GetTotalSize counted, without
            // reading the remaining headers. When nothing matches, both counts are 0 and the loop
            // ends after the first entry.
            if (BegunCount >= SelectedCount) break;
            r = ReadHeader(handle);
          }
        },
        [&] {
          if (FHandleOpen) Qorunace::ACECloseArchive(handle);
          FHandleOpen = false;
          CallbackError = nullptr;
        });
  } catch (const E_RAISE&) {
  }
}

// The target's folder; an existing target given the archive attribute alone and removed.
void TUnACE::PrepareTarget(Integer Op) {
  qor_drivers::MakeTargetFolder(*this);
  // Only extraction removes the old file; a test leaves it alone. Setting the attributes first
  // drops a read-only flag that could block the deletion, and a failed change skips the deletion.
  if (Op == 2 && FileSetAttr(OutFileName, 0x20) == 0) DeleteFile(OutFileName);
}

// Handles one entry that needs a password. PasswordLoop drives two lambdas: the first processes
// the entry with the current Password and returns the library's code, the second prepares another
// try.
bool TUnACE::GetPW(AceHandle& Handle, Integer Op) {
  const AnsiString name = DoOemToChar(qor_drivers::StoredName(*this));
  auto attempt = [&](bool last, bool& stop) -> Integer {
    Qorunace::ACESetPassword(Handle, Password.c_str());
    if ((HeaderData.FileAttr & 0x10) || !CheckWildCard(name, true)) {
      Operation = 0;
      return ProcessFile(Handle, 0);
    }
    bool exists = false;
    qor_drivers::BeginEntry(*this, name, exists);
    if (exists && OverwriteMode == omSkip) {
      Operation = 0;
      return ProcessFile(Handle, 0);
    }
    Operation = static_cast<Byte>(Op);
    PrepareTarget(Op);
    const Integer r = ProcessFile(Handle, Op);
    // A failed try gets its verdict only when it is the last one, so earlier wrong passwords are
    // not reported as bad entries.
    if ((r == 0 || last) && !DoOnEnd(name, r)) stop = true;
    return r;
  };
  return qor_drivers::PasswordLoop(*this, name, attempt, [&](Integer r) {
    // The data callback stopped the entry: the run goes on to its cancel test.
    if (r == 255) return false;
    Password.clear();
    Qorunace::ACECloseArchive(Handle);
    // Cleared before Open, which may raise: the run's cleanup must not close the old handle again.
    FHandleOpen = false;
    // The next attempt works on the first entry of the volume.
    Handle = Open(VolumeNameBuffer);
    ReadHeader(Handle);
    return true;
  });
}

bool TUnACE::DoOnEnd(const AnsiString& FN, Integer Result) {
  // A nonzero library code still passes when the computed checksum equals the one in the header.
  return qor_drivers::ReportVerdict(*this, FN, Result == 0 || Crc32Val == HeaderData.FileCRC);
}

// Turns a library code into a message number, for example 4 into 25156. Codes not listed give 0.
Integer TUnACE::OutProcessFileError(Integer Code) {
  switch (Code) {
    case 1: return 25253;
    case 3: return 25172;
    case 4: return 25156;
    case 5: return 25235;
    case 6: return 25236;
    case 7: return 25136;
    case 9: return 25151;
    case 128: return 25242;
    case 131: return 26517;
    case 132: return 25242;
    case 255: return 25400;
    default: return 0;
  }
}

// The walk over the blocks of one volume, counting the selected entries. The
// next block is found from the header size the block gives, so that fields
// the walk does not know (trailing bytes, security data) do not lead it astray.
void TUnACE::GetTotalSize(const AnsiString& ArcName) {
  // The totals are added to, not reset, so calls for later volumes accumulate. A volume that
  // cannot be opened adds nothing.
  File f;
  if (!OpenArchive(f, ArcName)) return;
  TryFinally(
      [&] {
        const Int64 fileSize = FileSize(f);
        // WalkPosition is a 32-bit Integer, so a file of 5,000,000,000 bytes is walked only up to
        // 2,147,483,647.
        const Integer limit = fileSize > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<Integer>(fileSize);
        // A later volume starts at its own beginning.
        WalkPosition = ArcName == FArchiveFile ? ArcStartOffset - 1 : 0;
        // ArcStartOffset counts from one: 1 means the archive starts at position 0.
        Integer blockStart = WalkPosition;
        Seek(f, WalkPosition);
        Byte head[31] = {};
        Integer n = 0, m = 0;
        BlockRead(f, head, 7, n);
        BlockRead(f, head + 7, 24, m);
        // The fixed part takes 7 + 24 = 31 bytes, and its last byte is the length of a text that
        // follows. With a length of 20 the position moves on by 51.
        WalkPosition += n + m + head[30];
        if (Get16(head + 5) & 0x0002) {
          Seek(f, WalkPosition);
          Byte c[2];
          BlockRead(f, c, 2);
          WalkPosition += 2 + Get16(c);
        }
        // The size field does not count the block's first 4 bytes. A block at 0 with size 49 ends
        // at 53; if the fields read reach only 51, the larger value wins.
        WalkPosition = std::max<Int64>(WalkPosition, blockStart + 4 + Int64(Get16(head + 2)));
        Seek(f, WalkPosition);
        while (WalkPosition < limit) {
          Byte b[35] = {};
          blockStart = WalkPosition;
          BlockRead(f, b, 7, n);
          if (n == 0) break;
          // Only blocks of type 1 are walked; another type ends the count by moving to the limit.
          if (b[4] != 1) {
            WalkPosition = limit;
            break;
          }
          // Held in 64 bits, because adding a packed size of up to 4 GB could overflow
          // WalkPosition.
          Int64 pos = WalkPosition + 7;
          BlockRead(f, b + 7, 28, n);
          pos += n;
          const Word nameSize = Get16(b + 33);
          AnsiString stored(nameSize, '\0');
          BlockRead(f, stored.data(), nameSize, n);
          // A file cut off inside the name leaves only the bytes really read.
          stored.resize(static_cast<size_t>(n));
          pos += n;
          const Word flags = Get16(b + 5);
          if (flags & 0x0002) {
            Byte c[2] = {};
            BlockRead(f, c, 2, n);
            pos += 2 + Get16(c);
          }
          pos = std::max<Int64>(pos, blockStart + 4 + Int64(Get16(b + 2)));
          const LongWord packed = Get32(b + 7);
          TryFinally(
              [&] {
                // Folders and unselected names are left out, as are blocks with flag 0x1000, which
                // continue an entry from the previous volume and would be counted twice.
                if (!(Get32(b + 19) & 0x10) && CheckWildCard(stored, true) && !(flags & 0x1000)) {
                  const Integer unpacked = static_cast<Integer>(Get32(b + 11));
                  ++SelectedCount;
                  PendingBytes += unpacked;
                  PackedTotal += static_cast<Integer>(packed);
                  UnpackedTotal += unpacked;
                  // Compared unsigned, so that a date with its top bit set still ranks as newer.
                  if (Get32(b + 15) > static_cast<LongWord>(NewestDate)) NewestDate = static_cast<Integer>(Get32(b + 15));
                }
              },
              [&] {
                // The packed data follows the header, so every block, counted or not, is passed by
                // its packed size. A result beyond the file is cut to the limit, which ends the
                // loop.
                pos += packed;
                WalkPosition = pos < limit ? static_cast<Integer>(pos) : limit;
                Seek(f, WalkPosition);
              });
        }
      },
      [&] { CloseFile(f); });
}
