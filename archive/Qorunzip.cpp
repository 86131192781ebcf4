#include "archive/Qorunzip.h"

#include <cstring>
#include <exception>

#include "archive/Qorcrypt.h"
#include "archive/Qorinflate.h"

namespace {

constexpr LongWord kLocalSig = 0x04034B50;    // "PK" 03 04
constexpr LongWord kCentralSig = 0x02014B50;  // "PK" 01 02
constexpr LongWord kSpanSig = 0x08074B50;     // "PK" 07 08
constexpr Integer kLocalSize = 30;
constexpr Integer kCentralSize = 46;

// Fields of the fixed ZIP records, by their offsets in the stored layout.
Word Le16(const void* rec, int at) {
  const Byte* p = static_cast<const Byte*>(rec) + at;
  return static_cast<Word>(p[0] | (p[1] << 8));
}
LongWord Le32(const void* rec, int at) {
  const Byte* p = static_cast<const Byte*>(rec) + at;
  return static_cast<LongWord>(p[0]) | (static_cast<LongWord>(p[1]) << 8) | (static_cast<LongWord>(p[2]) << 16) |
         (static_cast<LongWord>(p[3]) << 24);
}

namespace local {  // TLocal
constexpr int Flag = 6, Method = 8, DateTime = 10, Crc = 14, Packed = 18, Unpacked = 22, NameLen = 26, ExtraLen = 28;
}
namespace central {  // TCentral
constexpr int Flag = 8, Method = 10, DateTime = 12, Crc = 16, Packed = 20, Unpacked = 24, NameLen = 28, ExtraLen = 30,
              CommentLen = 32, Attr = 38, Offset = 42;
}
namespace endrec {  // TEnd
constexpr int CentralDisk = 6, CentralOffset = 16;
}

// Runs body, then final whatever happens; an exception from final replaces body's.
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

// Additions on the 32-bit walk members wrap instead of overflowing.
Integer Add32(Integer a, LongWord b) { return static_cast<Integer>(static_cast<LongWord>(a) + b); }

// The method table: number, name, decoder.
struct TZipMethod {
  LongWord Method;
  const char* Name;
  void (*Decode)(TUnBase* reader, File& InFile, File& OutFile);
};

void DecodeStored(TUnBase* r, File& in, File& out) { r->Unstore(in, out, 32, (r->EntryRecord.BitFlag & 1) != 0); }
void DecodeShrunk(TUnBase* r, File& in, File& out) {
  AllocUnshrink();
  Unshrink(r, in, out);
}
void DecodeReduced(TUnBase* r, File& in, File& out) {
  AllocUnreduce();
  Unreduce(r, in, out);
}
void DecodeImploded(TUnBase* r, File& in, File& out) {
  AllocExplode(r);
  Explode(r, in, out);
}
void DecodeDeflated(TUnBase* r, File& in, File& out) { Inflate(r, in, out); }

const TZipMethod kMethods[] = {
    {0, "stored", DecodeStored},
    {1, "shrunk", DecodeShrunk},
    {2, "reduced (factor 1)", DecodeReduced},
    {3, "reduced (factor 2)", DecodeReduced},
    {4, "reduced (factor 3)", DecodeReduced},
    {5, "reduced (factor 4)", DecodeReduced},
    {6, "imploded", DecodeImploded},
    {8, "deflated", DecodeDeflated},
};

const TZipMethod* FindMethod(LongWord method) {
  for (const TZipMethod& m : kMethods)
    if (m.Method == method) return &m;
  return nullptr;
}

}  // namespace

const char* ZipMethodName(LongWord Method) {
  const TZipMethod* m = FindMethod(Method);
  return m ? m->Name : "";
}

bool ExtractFile(TUnBase* reader, File& InFile, File& OutFile, const AnsiString&, const TFileListRec& Entry) {
  bool completed = false;
  BeginEntryDecoding(reader, Entry);
  TryFinally(
      [&] {
        try {
          const TZipMethod* m = FindMethod(Entry.CompressType);
          if (!m) reader->RaiseError(&E_RAISE::Raise, reader->OutFileName, "", "0", 25326);
          m->Decode(reader, InFile, OutFile);
          completed = true;
        } catch (...) {
          // Reported where it was raised; the entry's CRC check tells the rest.
        }
        QorinflateState.FreeMethodArrays();
      },
      [&] { EndEntryDecoding(reader, OutFile); });
  return completed;
}

// ---- TUnZIP ----

TUnZIP::TUnZIP(TComponent* AOwner) : TUnBase(AOwner) {}
TUnZIP::~TUnZIP() = default;

void TUnZIP::ExtractIT(File& InFile, File& OutFile) {
  WalkRecord = nullptr;
  HeaderPosition = ArcStartOffset;
  try {
    Walk(InFile, OutFile);
  } catch (...) {
    // Errors were reported where they arose; the run ends quietly.
  }
  // The next spanned run asks for its disks again.
  std::memset(&EndOfCentralDir, 0, 4);
}

AnsiString TUnZIP::ReadStoredName(File& InFile, Integer& Position, Word Length) {
  // Names longer than 255 bytes are read in pieces, so that the walk keeps its place.
  AnsiString name = ReadFilename_DefinedLen(InFile, Position, static_cast<Byte>(Length < 255 ? Length : 255));
  for (Length = static_cast<Word>(Length - name.size()); Length > 0;) {
    const Byte part = static_cast<Byte>(Length < 255 ? Length : 255);
    name += ReadFilename_DefinedLen(InFile, Position, part);
    Length = static_cast<Word>(Length - part);
  }
  return name;
}

void TUnZIP::Walk(File& InFile, File& OutFile) {
  Integer lastDisk = 0;
  if (ArcType() == atZipMV) {
    if (Le32(&EndOfCentralDir, 0) != 0) {
      // Detection found the last disk in the drive.
      GetArchiveDriveInfo();
      if (DiskManager->DriveType != dtFloppy || !FileExists(ArchiveFile()) || !ZipDisk_GetFirst(InFile)) return;
    } else if (!ZipDisk_InitializeSpanning(InFile, WorkingArchiveName, VolumeNumber)) {
      return;
    }
    if (HeaderPosition > 0) --HeaderPosition;
    Seek(InFile, HeaderPosition);
    ReadBlock(InFile, nullptr, &LocalHeader, false, 0, 4, dtHeader);
    const LongWord sig = Le32(&LocalHeader, 0);
    if (sig == kSpanSig) HeaderPosition += 4;
    else if (sig != kLocalSig) RaiseError(&E_RAISE::Raise, ArchiveFile(), "", "0", 25108);
    lastDisk = Le16(&EndOfCentralDir, endrec::CentralDisk);
  } else if (OnCorruptZipHeader && (HeaderFlags & (1 | 8 | 16)) != (1 | 8 | 16)) {
    bool cancel = true;
    OnCorruptZipHeader(this, HeaderFlags, cancel);
    if (cancel) return;
  }

  // The central directory when detection found it consistent, else the local headers.
  if (!(HeaderFlags & 8)) HeaderFlags = 16;
  if (HeaderFlags == 16) {
    WalkRecord = &LocalHeader;
    WalkRecordSize = kLocalSize;
  } else {
    ArcStartOffset = static_cast<Integer>(Le32(&EndOfCentralDir, endrec::CentralOffset));
    WalkRecord = &CentralHeader;
    WalkRecordSize = kCentralSize;
  }
  try {
    Seek(InFile, HeaderPosition);
  } catch (const EInOutError&) {
    RaiseError(&E_RAISE::Raise, ArchiveFile(), "", "0", 25292);
  }
  BegunCount = 0;
  const bool many = IsWildCard(FileSpec());

  for (Integer disk = 0; disk <= lastDisk; ++disk) {
    ListEntries(InFile, many);
    BytesLeft = UnpackedTotal;
    for (Integer i = 0; i < FileList->Count && !Cancel; ++i) {
      CurrentEntry = FileList->Item(i);
      if (!ExtractEntry(InFile, OutFile)) return;
    }
  }
}

void TUnZIP::ListEntries(File& InFile, bool Many) {
  PackedTotal = 0;
  UnpackedTotal = 0;
  FileList->CLEAR_LIST();
  const bool centralWalk = WalkRecordSize == kCentralSize;
  const LongWord validSig = centralWalk ? kCentralSig : kLocalSig;
  ElapsedTimer->Suspend();
  TryFinally(
      [&] {
        Integer n = ReadBlock(InFile, nullptr, WalkRecord, false, 0, WalkRecordSize, dtHeader);
        WalkPosition = HeaderPosition + n;
        HeaderPosition += 1;
        while (WalkPosition < WalkEnd) {
          const void* h = WalkRecord;
          if (n < WalkRecordSize || Le32(h, 0) != validSig) {
            WalkPosition = WalkEnd;
            break;
          }
          EntryEncrypted = (Le16(h, centralWalk ? central::Flag : local::Flag) & 1) != 0;
          const bool unlisted = centralWalk && (Le32(h, central::Attr) & 0x18) != 0;
          if (Cancel) break;
          Seek(InFile, WalkPosition);
          const Word nameLen = Le16(h, centralWalk ? central::NameLen : local::NameLen);
          bool selected = false;
          if (unlisted) {
            WalkPosition += nameLen;
          } else {
            const AnsiString name = ReadStoredName(InFile, WalkPosition, nameLen);
            selected = !name.empty() && CheckWildCard(DoOemToChar(name), false);
          }
          if (selected) {
            TFileListRec& e = EntryRecord;
            if (centralWalk) {
              e.BitFlag = Le16(h, central::Flag);
              e.CompressType = Le16(h, central::Method);
              e.PackedSize = static_cast<Integer>(Le32(h, central::Packed));
              e.UnpackedSize = static_cast<Integer>(Le32(h, central::Unpacked));
              e.CRC = Le32(h, central::Crc);
              e.HeaderOffset = static_cast<Integer>(Le32(h, central::Offset));
              e.ExternalAttr = Le32(h, central::Attr);
            } else {
              e.BitFlag = Le16(h, local::Flag);
              e.CompressType = Le16(h, local::Method);
              e.PackedSize = static_cast<Integer>(Le32(h, local::Packed));
              e.UnpackedSize = static_cast<Integer>(Le32(h, local::Unpacked));
              e.CRC = Le32(h, local::Crc);
              e.HeaderOffset = WalkPosition - kLocalSize - nameLen;
              e.ExternalAttr = 32;
            }
            PackedTotal = Add32(PackedTotal, static_cast<LongWord>(e.PackedSize) - (EntryEncrypted ? 12u : 0u));
            UnpackedTotal = Add32(UnpackedTotal, static_cast<LongWord>(e.UnpackedSize));
            const Integer date = static_cast<Integer>(Le32(h, centralWalk ? central::DateTime : local::DateTime));
            if (date > NewestDate) NewestDate = date;
            FileList->ADDITEM(e);
            if (!Many) break;
          }
          // Step to the next header.
          const Int64 next = static_cast<Int64>(WalkPosition) + Le16(h, centralWalk ? central::ExtraLen : local::ExtraLen) +
                             (centralWalk ? Le16(h, central::CommentLen) : Le32(h, local::Packed));
          if (next >= WalkEnd) {
            WalkPosition = WalkEnd;
            break;
          }
          WalkPosition = static_cast<Integer>(next);
          Seek(InFile, WalkPosition);
          n = ReadBlock(InFile, nullptr, WalkRecord, false, 0, WalkRecordSize, dtHeader);
          WalkPosition += n;
        }
      },
      [&] { ElapsedTimer->Resume(); });
}

bool TUnZIP::ExtractEntry(File& InFile, File& OutFile) {
  Seek(InFile, CurrentEntry->HeaderOffset);
  Integer n = ReadBlock(InFile, nullptr, &LocalHeader, false, 0, kLocalSize, dtHeader);
  if (n < kLocalSize || Le32(&LocalHeader, 0) != kLocalSig) {
    RaiseErrorStr("", "", "0", 25248);
    return true;
  }
  WalkPosition = CurrentEntry->HeaderOffset + kLocalSize;
  AnsiString name = ReadStoredName(InFile, WalkPosition, Le16(&LocalHeader, local::NameLen));
  SetFilename(name);
  const LongWord dosDate = Le32(&LocalHeader, local::DateTime);
  bool exists = false;
  if (!DoOnBegin(name, ConvertDate(dosDate), exists)) return false;
  if (exists && OverwriteMode == omSkip) {
    BytesLeft -= CurrentEntry->UnpackedSize;
    DoBranchProgress(0, 0, UnpackedTotal);
    return true;
  }

  bool ok = true, decoded = false, runEnds = false;
  TryFinally(
      [&] {
        WalkPosition += Le16(&LocalHeader, local::ExtraLen);
        Seek(InFile, WalkPosition);
        if (Le16(&LocalHeader, local::Flag) & 1) ok = CheckPassword(InFile);
        if (ok) {
          try {
            if (!Open_OutFile(OutFile, OutFileName, name)) RaiseError(&E_RAISE::Raise, OutFileName, "", "0", 25235);
            TryFinally([&] { decoded = ExtractFile(this, InFile, OutFile, OutFileName, *CurrentEntry); },
                       [&] { CloseAndSetDate(OutFile, nullptr, OutFileName, dosDate, CurrentEntry->ExternalAttr); });
          } catch (...) {
            // Reported by RaiseError; only this entry is abandoned.
            decoded = false;
          }
        } else if (OnGetPassword) {
          RaiseErrorStr(OutFileName, "", "0", 26522);
          runEnds = true;
        }
      },
      [&] {
        // An entry that was not decoded does not pass, whatever the running CRC holds.
        const bool pass = decoded && (Crc32Val ^ CRC_MASK) == CurrentEntry->CRC;
        if (OnEnd) OnEnd(this, AccessMethod == faFile ? OutFileName : name, pass);
        else if (ok && !pass) RaiseErrorStr(name, "", "0", 25151);
      });
  return !runEnds;
}

bool TUnZIP::CheckPassword(File& InFile) {
  bool ok = false;
  ElapsedTimer->Suspend();
  TryFinally(
      [&] {
        // Every attempt starts from the stored bytes in 12..23.
        Byte header[25] = {};
        ReadBlock(InFile, nullptr, header, false, 0, 12, dtHeader);
        MoveMem(header + 12, header, 12);
        const Word flag = Le16(&LocalHeader, local::Flag);
        const Integer crc = static_cast<Integer>(Le32(&LocalHeader, local::Crc));
        const Integer dosDate = static_cast<Integer>(Le32(&LocalHeader, local::DateTime));
        auto tryPassword = [&] { return decrypt_pw(header, 12, flag, crc, dosDate, CurrentPassword); };
        ok = tryPassword();
        for (int i = 0; !ok && i < Passwords().Count(); ++i) {
          CurrentPassword = Passwords()[i];
          ok = tryPassword();
        }
        if (ok) return;
        if (!OnGetPassword) {
          RaiseErrorStr(OutFileName, "OnGetPassword", "0", 25270);
          return;
        }
        bool tryAgain = true;
        for (Integer attempt = 0; attempt < PasswordAttempts; ++attempt) {
          OnGetPassword(this, OutFileName, CurrentPassword, tryAgain);
          if (!tryAgain) break;
          if ((ok = tryPassword())) {
            Passwords().Insert(0, CurrentPassword);
            break;
          }
          CurrentPassword.clear();
          RaiseErrorStr(OutFileName, "", "0", 26517);
        }
      },
      [&] { ElapsedTimer->Resume(); });
  return ok;
}
