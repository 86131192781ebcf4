#include "archive/Qorunzip.h"

#include <cstring>

#include "archive/Qorcrypt.h"
#include "archive/Qorinflate.h"

namespace {

constexpr LongWord kLocalSig = 0x04034B50;    // "PK" 03 04
constexpr LongWord kCentralSig = 0x02014B50;  // "PK" 01 02
constexpr LongWord kSpanSig = 0x08074B50;     // "PK" 07 08

// Reads a fixed record at the file's position into Rec; the count read. Bytes
// beyond the end of the file read as zeros.
template <class TRec>
Integer ReadRecord(TUnBase* r, File& InFile, TRec& Rec, Integer Size = TRec::Size) {
  Byte raw[TRec::Size] = {};
  const Integer n = r->ReadBlock(InFile, nullptr, raw, false, 0, Size, dtHeader);
  Rec.Decode(raw);
  return n;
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
  EndOfCentralDir.Signature = 0;
}

AnsiString TUnZIP::ReadStoredName(File& InFile, Integer& Position, Word Length) {
  // Names longer than 255 bytes are read in pieces, so that the walk keeps its place.
  AnsiString name;
  do {
    const Byte part = static_cast<Byte>(Length < 255 ? Length : 255);
    name += ReadFilename_DefinedLen(InFile, Position, part);
    Length = static_cast<Word>(Length - part);
  } while (Length > 0);
  return name;
}

Integer TUnZIP::ReadWalkRecord(File& InFile) {
  return WalkRecord == &CentralHeader ? ReadRecord(this, InFile, CentralHeader) : ReadRecord(this, InFile, LocalHeader);
}

void TUnZIP::Walk(File& InFile, File& OutFile) {
  Integer lastDisk = 0;
  if (ArcType() == atZipMV) {
    if (EndOfCentralDir.Signature != 0) {
      // Detection found the last disk in the drive.
      GetArchiveDriveInfo();
      if (DiskManager->DriveType != dtFloppy || !FileExists(ArchiveFile()) || !ZipDisk_GetFirst(InFile)) return;
    } else if (!ZipDisk_InitializeSpanning(InFile, WorkingArchiveName, VolumeNumber)) {
      return;
    }
    if (HeaderPosition > 0) --HeaderPosition;
    Seek(InFile, HeaderPosition);
    ReadRecord(this, InFile, LocalHeader, 4);
    if (LocalHeader.Signature == kSpanSig) HeaderPosition += 4;
    else if (LocalHeader.Signature != kLocalSig) RaiseError(&E_RAISE::Raise, ArchiveFile(), "", "0", 25108);
    lastDisk = EndOfCentralDir.CentralDirDisk;
  } else if (OnCorruptZipHeader && (HeaderFlags & (HF_END_RECORD | HF_CENTRAL | HF_LOCAL)) != (HF_END_RECORD | HF_CENTRAL | HF_LOCAL)) {
    bool cancel = true;
    OnCorruptZipHeader(this, HeaderFlags, cancel);
    if (cancel) return;
  }

  // The central directory when detection found it, else the local headers.
  if (!(HeaderFlags & HF_CENTRAL)) HeaderFlags = HF_LOCAL;
  if (HeaderFlags == HF_LOCAL) {
    WalkRecord = &LocalHeader;
    WalkRecordSize = TLocal::Size;
  } else {
    // The walk starts at the central directory also when detection left the
    // start elsewhere (a damaged first local header).
    ArcStartOffset = static_cast<Integer>(EndOfCentralDir.CentralDirOffset);
    HeaderPosition = ArcStartOffset;
    WalkRecord = &CentralHeader;
    WalkRecordSize = TCentral::Size;
  }
  try {
    Seek(InFile, HeaderPosition);
  } catch (const EInOutError&) {
    RaiseError(&E_RAISE::Raise, ArchiveFile(), "", "0", 25292);
  }
  BegunCount = 0;
  const bool many = IsWildCard(FileSpec());

  Integer walkedDisk = VolumeNumber;
  for (Integer disk = 0; disk <= lastDisk; ++disk) {
    if (disk > 0 && VolumeNumber == walkedDisk) {
      // Decoding did not move on to the next disk (its last entry was not
      // selected, or not decoded): ask for it and step over what that entry
      // keeps there.
      if (!NextDisk(InFile)) return;
      HeaderPosition = SpanCarry;
      Seek(InFile, HeaderPosition);
    }
    walkedDisk = VolumeNumber;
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
  const bool central = WalkRecord == &CentralHeader;
  const TCentral& c = CentralHeader;
  const TLocal& l = LocalHeader;
  SpanCarry = 0;
  ElapsedTimer->Suspend();
  TryFinally(
      [&] {
        Integer n = ReadWalkRecord(InFile);
        WalkPosition = HeaderPosition + n;
        HeaderPosition += 1;
        while (WalkPosition < WalkEnd) {
          // A record cut short by the end of the file is no header either.
          if (n < WalkRecordSize || (central ? c.Signature != kCentralSig : l.Signature != kLocalSig)) {
            WalkPosition = WalkEnd;
            break;
          }
          EntryEncrypted = ((central ? c.BitFlag : l.BitFlag) & 1) != 0;
          const bool unlisted = central && (c.ExternalAttr & 0x18) != 0;  // folder or volume label
          if (Cancel) break;
          // (The name is read at WalkPosition, and the step below seeks by itself.)
          const Word nameLen = central ? c.FileNameLen : l.FileNameLen;
          bool selected = false;
          if (unlisted) {
            WalkPosition += nameLen;
          } else {
            const AnsiString name = ReadStoredName(InFile, WalkPosition, nameLen);
            selected = !name.empty() && CheckWildCard(DoOemToChar(name), false);
          }
          if (selected) {
            TFileListRec& e = EntryRecord;
            if (central) {
              e.BitFlag = c.BitFlag;
              e.CompressType = c.CompressType;
              e.PackedSize = static_cast<Integer>(c.PackedSize);
              e.UnpackedSize = static_cast<Integer>(c.UnpackedSize);
              e.CRC = c.CRC;
              e.HeaderOffset = static_cast<Integer>(c.LocalHeaderOffset);
              e.ExternalAttr = c.ExternalAttr;
            } else {
              e.BitFlag = l.BitFlag;
              e.CompressType = l.CompressType;
              e.PackedSize = static_cast<Integer>(l.PackedSize);
              e.UnpackedSize = static_cast<Integer>(l.UnpackedSize);
              e.CRC = l.CRC;
              e.HeaderOffset = WalkPosition - TLocal::Size - nameLen;
              e.ExternalAttr = 32;
            }
            PackedTotal = Add32(PackedTotal, static_cast<LongWord>(e.PackedSize) - (EntryEncrypted ? 12u : 0u));
            UnpackedTotal = Add32(UnpackedTotal, static_cast<LongWord>(e.UnpackedSize));
            const Integer date = static_cast<Integer>(central ? c.FileDate : l.DosDateTime());
            if (date > NewestDate) NewestDate = date;
            FileList->ADDITEM(e);
            if (!Many) break;
          }
          // Past the extra field and the comment or the data, to the next header.
          const Int64 next = static_cast<Int64>(WalkPosition) + (central ? c.ExtraFieldLen + c.CommentLen : l.ExtraFieldLen + Int64{l.PackedSize});
          if (next >= WalkEnd) {
            SpanCarry = static_cast<Integer>(next - WalkEnd);
            WalkPosition = WalkEnd;
            break;
          }
          WalkPosition = static_cast<Integer>(next);
          Seek(InFile, WalkPosition);
          n = ReadWalkRecord(InFile);
          WalkPosition += n;
        }
      },
      [&] { ElapsedTimer->Resume(); });
}

bool TUnZIP::ExtractEntry(File& InFile, File& OutFile) {
  Seek(InFile, CurrentEntry->HeaderOffset);
  if (ReadRecord(this, InFile, LocalHeader) < TLocal::Size || LocalHeader.Signature != kLocalSig) {
    RaiseErrorStr("", "", "0", 25248);
    return true;
  }
  WalkPosition = CurrentEntry->HeaderOffset + TLocal::Size;
  AnsiString name = ReadStoredName(InFile, WalkPosition, LocalHeader.FileNameLen);
  SetFilename(name);
  const LongWord dosDate = LocalHeader.DosDateTime();
  bool exists = false;
  if (!DoOnBegin(name, ConvertDate(dosDate), exists)) return false;
  if (exists && OverwriteMode == omSkip) {
    BytesLeft -= CurrentEntry->UnpackedSize;
    DoBranchProgress(0, 0, UnpackedTotal);
    return true;
  }

  bool ok = true, decoded = false, folder = false, runEnds = false;
  TryFinally(
      [&] {
        WalkPosition += LocalHeader.ExtraFieldLen;
        Seek(InFile, WalkPosition);
        if (LocalHeader.BitFlag & 1) ok = CheckPassword(InFile);
        if (ok && AccessMethod == faFile && !OutFileName.empty() && OutFileName.back() == '\\') {
          // A stored folder (listed by the local walk): made, not opened as a file.
          try {
            ForceDirectories(OutFileName);
          } catch (const Exception&) {
          }
          folder = DirExists(OutFileName);
          if (!folder) RaiseErrorStr(OutFileName.substr(0, OutFileName.size() - 1), "", "0", 25153);
        } else if (ok) {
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
        const bool pass = folder || (decoded && (Crc32Val ^ CRC_MASK) == CurrentEntry->CRC);
        if (OnEnd) OnEnd(this, AccessMethod == faFile ? OutFileName : name, pass);
        else if (ok && !pass) RaiseErrorStr(name, "", "0", 25151);
      });
  return !runEnds;
}

bool TUnZIP::NextDisk(File& InFile) {
  VolumeNumber = DiskManager->LabelNumber;
  while (DiskManager->LabelNumber != VolumeNumber + 1) {
    SetCancel(true);
    if (!OnGetZipNextDisk) return false;
    OnGetZipNextDisk(this, IntToStr(VolumeNumber + 1), Cancel);
    if (Cancel) return false;
    DiskManager->ExamineDrive();
  }
  return ZipDisk_InitializeNextVolume(InFile);
}

bool TUnZIP::CheckPassword(File& InFile) {
  bool ok = false;
  ElapsedTimer->Suspend();
  TryFinally(
      [&] {
        // The stored header stays in bytes 12..23, so every attempt starts from it.
        Byte header[25] = {};
        ReadBlock(InFile, nullptr, header, false, 0, 12, dtHeader);
        MoveMem(header + 12, header, 12);
        const TLocal& l = LocalHeader;
        auto tryPassword = [&] {
          return decrypt_pw(header, 12, l.BitFlag, static_cast<Integer>(l.CRC), static_cast<Integer>(l.DosDateTime()),
                            CurrentPassword);
        };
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
