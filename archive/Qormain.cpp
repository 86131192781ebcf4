/*
 * Detects which archive format a file holds, and where the archive starts, by matching signatures.
 * Setting the file name runs GetArcType, which opens the file and passes it to ProbeArchive; that
 * tries the ZIP layouts first, then the probes for executables or for plain files. The probes
 * report through shared members (FArcType, ArcStartOffset, HeaderFlags and the decoded ZIP
 * records), so a later probe sees what an earlier one left, and their order matters. Afterwards
 * the volume letter and number are derived from the detected type and the extension.
 */
#include "archive/Qormain.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/win/Windows.h"

class TUnBase;
extern TUnBase* ActiveArchiveComponent;

TqorMain::TqorMain(TComponent* AOwner) : TComponent(AOwner) {
  PasswordAttempts = 3;
  UseStoredDirs = true;
  // The three objects created here belong to this component; the destructor deletes them in
  // reverse order.
  DiskManager = new TDiskManager(nullptr);
  ElapsedTimer = new TqorTimer;
  FPasswords = new TStringList;
}

TqorMain::~TqorMain() {
  delete FPasswords;
  delete ElapsedTimer;
  delete DiskManager;
}

// ---- Type detection ----

void TqorMain::SetArchiveFile(const AnsiString& Value) {
  if (ComponentState != 0 || Value.empty()) {
    FArchiveFile.clear();
    ActiveArchiveComponent = nullptr;
    FArcType = atNA;
    return;
  }
  BegunCount = 0;
  HeaderPosition = 1;
  // The order is fixed: detection reads FArchiveFile, and InitializeVolumeSet reads the type that
  // detection found.
  FArchiveFile = UnixToDOSFilename(Value);
  SetArcType(FArcType);
  InitializeVolumeSet();
}

// The argument is ignored: assigning a type only runs the detection again on the current file.
void TqorMain::SetArcType(TArcType) { GetArcType(); }

// Clamps to 2000..32767, so 100 becomes 2000. GetCentralDirOffset sizes its search at the end of
// the file from this value.
void TqorMain::SetZipCmntBufSize(Integer Value) {
  if (Value < 2000) Value = 2000;
  else if (Value > 32767) Value = 32767;
  FZipCmntBufSize = Value;
}

bool TqorMain::OpenArchive(File& f, const AnsiString& FileName) {
  Byte saved = FileMode;
  // FileMode is global and 0 makes Reset open read-only, so write-protected files can be probed;
  // the caller's mode is put back below.
  FileMode = 0;
  bool ok = true;
  try {
    AssignFile(f, FileName);
    Reset(f);
  } catch (const Exception&) {
    ok = false;
  }
  FileMode = saved;
  return ok;
}

bool TqorMain::CloseArchive(File& f) { return TryCloseFile(f); }

// ---- Type detection: the probes ----

const char* const ExtArray[kExtCount] = {".UUE", ".XXE", ".ENC", ".TAR", ".Z",   ".GZ",  ".ZIP", ".ZOO", ".LHA", ".LZH",
                                         ".ARC", ".ARJ", ".BH",  ".PAK", ".CAB", ".RAR", ".EXE", ".JAR", ".ACE"};

// Characters other than 0 to 7 are skipped, not treated as an end, so blanks around the digits do
// no harm: "644 " gives 6 * 64 + 4 * 8 + 4 = 420. Text without octal digits gives 0.
Integer OctStrToInt(const AnsiString& S) {
  LongWord value = 0;  // wraps instead of overflowing on long texts
  for (char c : S)
    if (c >= '0' && c <= '7') value = value * 8 + static_cast<LongWord>(c - '0');
  return static_cast<Integer>(value);
}

namespace {

constexpr Integer kBufferSize = 32768;
constexpr Integer kStartWindow = 32767;
constexpr Integer kMinArchiveSize = 20;

bool IsValid(TArcType t) { return !Invalid_ArcType.Contains(t); }

bool TrySeek(File& f, Int64 pos) {
  try {
    Seek(f, pos);
    return true;
  } catch (const EInOutError&) {
    return false;
  }
}

// Reads up to Count bytes at Pos; -1 when the seek fails. A failing read raises.
Integer ReadAt(File& f, Int64 Pos, void* Buf, Integer Count) {
  if (!TrySeek(f, Pos)) return -1;
  Integer n = 0;
  BlockRead(f, Buf, Count, n);
  return n;
}

// A fixed record read at Pos: zeros where the file ends; false unless all
// Size bytes were read.
template <class Record>
bool ReadRecord(File& f, Int64 Pos, Record& rec) {
  Byte raw[Record::Size] = {};
  Integer n = ReadAt(f, Pos, raw, Record::Size);
  // A failed seek leaves rec untouched, while a short read still decodes into it, so callers must
  // check the result before using the fields.
  if (n < 0) return false;
  rec.Decode(raw);
  return n == Record::Size;
}

// Decimal text with an optional sign, as the string resources hold offsets.
bool DecimalValue(const char* text, Integer& value) {
  const char* p = text;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!*p) return false;
  Int64 v = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Checking after each digit keeps v far from Int64 overflow. The limit admits 2147483648
    // because its negative is a valid Integer; without a minus sign it is refused below.
    if (v > 0x80000000LL) return false;
  }
  if (negative) v = -v;
  if (v > 0x7FFFFFFFLL) return false;
  value = static_cast<Integer>(v);
  return true;
}

}  // namespace

void TqorMain::GetArchiveDriveInfo() {
  const AnsiString& name = FArchiveFile;
  AnsiString drive;
  if (name.find('\\') != AnsiString::npos || name.find(':', 1) != AnsiString::npos) drive = ExtractFileDrive(name);
  // A relative name with a folder has no drive of its own: it lies on the
  // current folder's drive.
  if (drive.empty()) drive = ExtractFileDrive(GetCurrentDir());
  // The drive is set only when it differs from the one DiskManager already holds.
  if (drive != DiskManager->Drive()) DiskManager->SetDrive(drive);
}

void TqorMain::GetArcType() {
  if (FArchiveFile.empty()) {
    FArcType = atNA;
    return;
  }
  // Set before opening, so this is the type that remains if the open fails.
  FArcType = atFileOpenErr;
  File InFile;
  if (!OpenArchive(InFile, FArchiveFile)) return;
  std::vector<Byte> buffer;
  // Runs on the normal path and on an exception alike, so the file gets closed and ArchiveDate is
  // set in both cases.
  auto finish = [&] {
    std::vector<Byte>().swap(buffer);
    if (IsValid(FArcType)) {
      // Index 17 is ".JAR": a JAR has the ZIP signature, so only the extension tells them apart.
      // Reordering ExtArray would break this.
      if (FArcType == atZip && UpperCase(ExtractFileExt(FArchiveFile)) == ExtArray[17]) FArcType = atJar;
      Integer age = -1;
      try {
        age = FileAge(FArchiveFile);
      } catch (...) {
      }
      ArchiveDate = age == -1 ? 29221 : age;
    } else {
      ArchiveDate = 29221;
    }
    CloseArchive(InFile);
  };
  try {
    GetArchiveDriveInfo();
    buffer.resize(kBufferSize);
    ProbeArchive(InFile, buffer.data());
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

void TqorMain::ProbeArchive(File& InFile, Byte* Buffer) {
  ArcStartOffset = 1;
  Int64 size = 0;
  try {
    size = FileSize(InFile);
  } catch (const EInOutError&) {
    return;
  }
  // Offsets in the records are 32-bit; a larger file is probed in its first 2 GiB.
  ArchiveSize = static_cast<Integer>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
  HeaderFlags = 0;
  if (ArchiveSize < kMinArchiveSize) return;
  // Must precede the MZ test, because it also recognises executables with a ZIP local header at
  // one of a few fixed offsets. On failure it leaves atNA, which the probes below overwrite.
  if (IsZipped(InFile)) return;
  Integer n = ReadAt(InFile, 0, Buffer, kStartWindow);
  if (n < 0) n = 0;
  if (n >= 2 && Buffer[0] == 'M' && Buffer[1] == 'Z') ProbeExecutable(InFile, Buffer, n);
  else ProbeStart(InFile, Buffer, n);
}

// Tries four sources in turn: offsets named in string resources, the end of the DOS image, the ZIP
// end record, and finally a byte search. The first one that yields a usable type ends the probe.
void TqorMain::ProbeExecutable(File& InFile, const Byte* Buffer, Integer Count) {
  FArcType = atUnknown;

  // Offsets of an archive that the executable's string resources 1 to 4 name.
  if (HMODULE module = LoadLibraryExA(FArchiveFile.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
    bool found = false;
    try {
      for (UINT id = 1; id <= 4; ++id) {
        // LoadStringA cuts the text to five characters and a terminator, so the largest offset
        // that can be named is 99999.
        char text[6] = {};
        if (LoadStringA(module, id, text, sizeof text) <= 0 || !text[0]) break;
        Integer offset = 0;
        if (!DecimalValue(text, offset)) break;
        ArcStartOffset = offset;
        if (ArcStartOffset >= ArchiveSize) break;
        Byte sig[4] = {};
        Integer got = 0;
        try {
          got = ReadAt(InFile, ArcStartOffset, sig, 4);
        } catch (const EInOutError&) {
          continue;
        }
        if (got != 4) continue;
        FArcType = TAT(InFile, 0, FArchiveFile, ArcStartOffset, GetLe32(sig));
        if (FArcType != atUnknown) {
          HeaderFlags = HF_LOCAL;
          found = true;
          break;
        }
      }
    } catch (const Exception&) {
    }
    FreeLibrary(module);
    if (found) return;
  }

  // The end of the DOS image: (pages - 1) * 512 + bytes on the last page.
  if (Count >= 6) {
    // With 3 pages and 100 bytes on the last one, E = 2 * 512 + 100 = 1124, the zero-based
    // position just past the image.
    const Integer E = (static_cast<Integer>(GetLe16(Buffer + 4)) - 1) * 512 + GetLe16(Buffer + 2);
    if (E > 0 && E + 4 < ArchiveSize) {
      Byte sig[4] = {};
      Integer got = ReadAt(InFile, E, sig, 4);
      if (got < 0) {
        FArcType = atFileOpenErr;
        return;
      }
      if (got == 4) {
        // From here ArcStartOffset counts from 1, hence the - 1 in the read below. For E = 1124 it
        // is 1125, or 1127 when the ARJ signature sits two bytes further on.
        ArcStartOffset = E + 1;
        if (sig[2] == 0x60 && sig[3] == 0xEA) ArcStartOffset += 2;  // an ARJ header 2 bytes on
        if (ArcStartOffset + 4 < ArchiveSize) {
          got = ReadAt(InFile, ArcStartOffset - 1, sig, 4);
          if (got < 0) {
            FArcType = atUnknown;
            return;
          }
          // A ZIP local header is not accepted here; the search for the central directory below
          // decides that case.
          if (got == 4 && GetLe32(sig) != LOCAL_HEADER_SIG) {
            FArcType = TAT(InFile, 0, FArchiveFile, ArcStartOffset, GetLe32(sig));
            if (IsValid(FArcType)) return;
          }
        }
      }
    }
  }

  // IsZipped may have filled this record already. Clearing it lets the test below tell whether
  // this lookup itself found an end record.
  EndOfCentralDir.Signature = 0;
  ArcStartOffset = GetCentralDirOffset(InFile);
  if (ArcStartOffset > 0) {
    FArcType = atZipExe;
    return;
  }
  // An end record exists but the chain from it to a local header failed, so a looser check is
  // tried. That check resets FArcType, leaving atUnknown if it fails too.
  if (EndOfCentralDir.Signature == END_OF_CENTRAL_SIG) {
    ArcStartOffset = VerifyLocalHdrReverseOrder(InFile);
    if (ArcStartOffset > 0) FArcType = atZipExe;
    return;
  }
  ArcStartOffset = DoByteSearch(InFile, FArcType, 17000);
}

void TqorMain::ProbeStart(File& InFile, const Byte* Buffer, Integer Count) {
  Integer skipped = 0;
  while (skipped < Count && Buffer[skipped] == 0) ++skipped;
  // Bytes past the end of what was read count as zeros.
  Byte sig[4] = {};
  // The signature is taken after any leading zero bytes, so padding in front of an archive does
  // not hide it.
  for (Integer i = 0; i < 4 && skipped + i < Count; ++i) sig[i] = Buffer[skipped + i];
  FArcType = skipped >= Count ? atUnknown : TAT(InFile, 1, FArchiveFile, ArcStartOffset, GetLe32(sig));

  if (FArcType == atZip) {
    if (DiskManager->DriveType == dtFloppy) FArcType = atZipMV;
    ArcStartOffset = GetCentralDirOffset(InFile);
    if (ArcStartOffset == 0) {
      ArcStartOffset = skipped;  // the reader walks the local headers from there
      // Must come after GetCentralDirOffset, which clears HeaderFlags when it starts.
      HeaderFlags |= HF_LOCAL;
    }
  } else if (FArcType != atZipMV) {
    // The ACE marker lies at bytes 7 to 13, out of reach of the four-byte signature, and overrides
    // whatever TAT returned for a non-ZIP file.
    if (Count >= 14 && std::memcmp(Buffer + 7, "**ACE**", 7) == 0) FArcType = atACE;
  }

  if (!IsValid(FArcType)) {
    if (DiskManager->DriveType == dtFloppy && HasZipDiskLabel(DiskManager->VolumeLabel)) {
      ArcStartOffset = GetCentralDirOffset(InFile);
      if (HeaderFlags < HF_LOCAL) FArcType = atZipMV;
      return;
    }
    // Both tests set FArcType and ArcStartOffset themselves on success, so nothing more is needed
    // here.
    if (TestUUE(InFile) || TestTAR(InFile)) return;
    ArcStartOffset = GetCentralDirOffset(InFile);
    if (ArcStartOffset > 0) FArcType = atZip;
  }
}

// Maps a signature to a type. A nonzero Context means it was found at the start of the file and
// selects the plain type; 0 means inside an executable and selects the self-extracting type, or
// atUnsupported where there is none. The value is little-endian, so b0 is the first byte in the
// file.
TArcType TqorMain::TAT(File& InFile, Byte Context, const AnsiString&, Integer& StartOffset, LongWord Signature) {
  const Byte b0 = static_cast<Byte>(Signature), b1 = static_cast<Byte>(Signature >> 8);
  const Byte b2 = static_cast<Byte>(Signature >> 16), b3 = static_cast<Byte>(Signature >> 24);
  const bool atStart = Context != 0;
  auto pick = [atStart](TArcType start, TArcType inside) { return atStart ? start : inside; };

  // The full ZIP signatures must be compared before the general "PK" test, which would otherwise
  // claim them.
  if (Signature == SPANNED_SET_SIG) {
    GetArchiveDriveInfo();
    HeaderFlags = HF_LOCAL;
    if (DiskManager->DriveType == dtFloppy) return HasZipDiskLabel(DiskManager->VolumeLabel) ? atZipMV : atNA;
    return atZip;
  }
  if (Signature == CENTRAL_HEADER_SIG) {
    if (!HasZipDiskLabel(DiskManager->VolumeLabel)) return atNA;
    // Called for its side effects on HeaderFlags and the header records; the offset is not used.
    GetCentralDirOffset(InFile);
    return atZipMV;
  }
  if (b0 == 'P' && b1 == 'K') return (b2 == 'G' && b3 == '4') ? atNA : pick(atZip, atZipExe);
  if (b0 == 'M' && b1 == 'S' && b2 == 'C' && b3 == 'F') return pick(atCab, atUnsupported);
  if (b0 == 'B' && b1 == 'H' && b2 == 0x05 && b3 == 0x07) return pick(atBh, atBhExe);
  if (Signature == 0x8C655D13u) return pick(atMsGZ, atUnsupported);
  if (b0 == 'H' && b1 == 'A') return pick(atHa, atUnsupported);
  if ((b0 == 0x1F && (b1 == 0x8B || b1 == 0x9D || b1 == 0x9E || b1 == 0x1E || b1 == 0xA0)) || (b0 == 0x25 && b1 == 0x21))
    return pick(atGZip, atUnsupported);
  if (b0 == 0x60 && b1 == 0xEA) return pick(atArj, atArjExe);
  if (b0 == 'Z' && b1 == 'O') return pick(atZoo, atUnsupported);
  // An LHA header has its method name, such as "-lh5-", from the third byte on, so the first two
  // bytes can hold anything.
  if (b2 == '-' && b3 == 'l') return pick(atLha, atLhaExe);
  if (b0 == 'R' && b1 == 'a' && b2 == 'r' && b3 == '!') return pick(atRar, atRarExe);
  if (b0 == 0x1A && (b1 == 0x0A || b1 == 0x0B)) return pick(atPak, atPakExe);
  if (b0 == 0x1A && (b1 == 0x1E || b1 == 0x02)) return pick(atArc, atUnsupported);
  if (b0 == 0x1A && (b1 == 0x08 || b1 == 0x09)) return pick(atArc, atArcExe);
  // Here the start offset is fixed by the signature and handed back through StartOffset; the type
  // is atArcExe whatever the Context.
  if (b0 == 0xB7 && (b1 == 0x92 || b1 == 0xDF)) {
    StartOffset = 7717;
    return atArcExe;
  }
  return atUnknown;
}

bool TqorMain::IsZipped(File& InFile) {
  struct SfxOffset {
    Integer Offset;
    bool SetsLocal;
  };
  static constexpr SfxOffset kSfxOffsets[] = {{7612, true}, {15770, true}, {25661, false}};

  FArcType = atZipExe;
  bool result = false;
  Byte sig[4] = {};
  // A file too short to test gives -1, which skips both branches below and ends in atNA.
  const Integer got = ArchiveSize > 4 ? ReadAt(InFile, 0, sig, 4) : -1;
  if (got == 4 && GetLe32(sig) == LOCAL_HEADER_SIG) {
    ArcStartOffset = VerifyLocalHdrReverseOrder(InFile);
    if (ArcStartOffset > 0) FArcType = atZip;
    result = ArcStartOffset > 0;
  } else if (got >= 0) {
    for (const SfxOffset& s : kSfxOffsets) {
      if (ArchiveSize <= s.Offset + 4) continue;
      Integer at = ReadAt(InFile, s.Offset, sig, 4);
      if (at < 0) break;
      if (at == 4 && GetLe32(sig) == LOCAL_HEADER_SIG) {
        ArcStartOffset = s.Offset;
        if (s.SetsLocal) HeaderFlags = HF_LOCAL;
        FArcType = atZipExe;
        result = true;
        break;
      }
    }
  }
  if (!result) FArcType = atNA;
  return result;
}

Integer TqorMain::GetCentralDirOffset(File& InFile) {
  // Room for the comment, the 22-byte end record and one byte more, since position 0 is not
  // tested. A 2000-byte comment limit gives 2023. In a 500-byte file the window shrinks to 499.
  Integer window = FZipCmntBufSize + 23;
  if (window > ArchiveSize) window = FZipCmntBufSize == 0 ? 23 : ArchiveSize > 32768 ? 32768 : ArchiveSize - 1;
  HeaderFlags = 0;
  if (ArchiveSize <= window) return 0;
  std::vector<Byte> buf(static_cast<size_t>(window));
  const Integer base = ArchiveSize - window;
  const Integer n = ReadAt(InFile, base, buf.data(), window);
  if (n < 0) return 0;

  // The end record nearest the end of the file; position 0 is never tested.
  Integer hit = 0;
  for (Integer i = n - 21; i >= 1; --i)
    if (GetLe32(buf.data() + i) == END_OF_CENTRAL_SIG) {
      hit = i;
      break;
    }
  if (hit == 0) return 0;

  // Follows the chain from end record to central header to local header, setting one flag per link
  // that holds. After a result of 0, callers can read from the flags how far it got.
  if (!ReadRecord(InFile, base + hit, EndOfCentralDir) || EndOfCentralDir.Signature != END_OF_CENTRAL_SIG) return 0;
  HeaderFlags |= HF_END_RECORD;
  if (!ReadRecord(InFile, EndOfCentralDir.CentralDirOffset, CentralHeader) || CentralHeader.Signature != CENTRAL_HEADER_SIG)
    return 0;
  HeaderFlags |= HF_CENTRAL;
  if (!ReadRecord(InFile, CentralHeader.LocalHeaderOffset, LocalHeader) || LocalHeader.Signature != LOCAL_HEADER_SIG) return 0;
  HeaderFlags |= HF_LOCAL;
  return static_cast<Integer>(EndOfCentralDir.CentralDirOffset);
}

Integer TqorMain::VerifyLocalHdrReverseOrder(File& InFile) {
  FArcType = atUnknown;
  GetCentralDirOffset(InFile);
  const LongWord C = EndOfCentralDir.CentralDirOffset;
  // The flag must be checked too: without it C may be left over from an earlier lookup.
  if (C >= static_cast<LongWord>(ArchiveSize) || !(HeaderFlags & HF_END_RECORD)) return 0;
  // Accepts the central directory even when the local header it points to was not found.
  if (C > 0 && ReadRecord(InFile, C, CentralHeader) && CentralHeader.Signature == CENTRAL_HEADER_SIG)
    return static_cast<Integer>(C);

  constexpr Integer kScanFrom = 25000;
  if (ArchiveSize <= kScanFrom) return 0;
  std::vector<Byte> buf(kBufferSize);
  // One buffer only, so headers starting beyond about 57,700 are not seen. A failed seek gives -1
  // and the loop does not run.
  const Integer n = ReadAt(InFile, kScanFrom, buf.data(), kBufferSize);
  for (Integer i = 0; i + 4 <= n; ++i)
    if (GetLe32(buf.data() + i) == LOCAL_HEADER_SIG) {
      HeaderFlags = HF_LOCAL;
      return kScanFrom + i;
    }
  return 0;
}

// Scans at most six blocks of 32768 bytes from StartAt. The result is 0 with Kind atUnknown when
// nothing matches or a read raises.
Integer TqorMain::DoByteSearch(File& InFile, TArcType& Kind, Integer StartAt) {
  constexpr int kBlocks = 6;
  Kind = atUnknown;
  if (ArchiveSize <= StartAt) return 0;
  try {
    if (!TrySeek(InFile, StartAt)) return 0;
    std::vector<Byte> buf(kBufferSize);
    for (int block = 0; block < kBlocks; ++block) {
      Integer n = 0;
      BlockRead(InFile, buf.data(), kBufferSize, n);
      if (n == 0) break;
      // Starting at 17000, the second block begins at 17000 + 32768 = 49768.
      const Integer blockStart = StartAt + block * kBufferSize;
      const Byte* b = buf.data();
      // A signature counts only when all its bytes lie in this block.
      for (Integer i = 0; i < n; ++i) {
        const Integer P = blockStart + i;
        if (b[i] == '-' && i + 4 < n && b[i + 1] == 'l' && b[i + 2] == 'h' && b[i + 4] == '-' && P + 5 < ArchiveSize) {
          Kind = atLhaExe;
          // The header starts two bytes before the method name, and LHA and RAR offsets count from
          // 1 while ZIP offsets count from 0. A match at P = 20000 thus returns 19999 for LHA,
          // 20000 for ZIP and 20001 for RAR.
          return P - 1;
        }
        if (i + 4 <= n && GetLe32(b + i) == LOCAL_HEADER_SIG) {
          Kind = atZipExe;
          HeaderFlags = HF_LOCAL;
          return P;
        }
        if (i + 4 <= n && std::memcmp(b + i, "Rar!", 4) == 0) {
          Kind = atRarExe;
          return P + 1;
        }
      }
    }
  } catch (const Exception&) {
  }
  return 0;
}

bool TqorMain::TestUUE(File& InFile) {
  try {
    const Integer count = Min(ArchiveSize, 2500);
    std::vector<Byte> buf(static_cast<size_t>(count));
    const Integer n = ReadAt(InFile, 0, buf.data(), count);
    for (Integer i = 0; i + 6 <= n; ++i) {
      // "begin " counts only at the start of a line, that is, at the start of the file or after a
      // line feed. Text may precede it within the first 2500 bytes.
      if ((i == 0 || buf[i - 1] == 10) && std::memcmp(buf.data() + i, "begin ", 6) == 0) {
        FArcType = atUue;
        ArcStartOffset = 1;
        return true;
      }
    }
  } catch (...) {
  }
  return false;
}

bool TqorMain::TestTAR(File& InFile) {
  constexpr Integer kBlock = 512;
  if (ArchiveSize <= kBlock) return false;
  if (ReadAt(InFile, 0, HeaderBuffer, kBlock) < 0) return false;
  if (HeaderBuffer[156] == 'V') {  // a volume header comes first
    ArcStartOffset = kBlock + 1;
    if (ArcStartOffset + kBlock >= ArchiveSize) return false;
    if (ReadAt(InFile, kBlock, HeaderBuffer, kBlock) < 0) return false;
  }
  // The checksum field: octal text up to its first zero byte; it counts as
  // eight blanks in the sum.
  AnsiString field;
  for (int i = 148; i < 156 && HeaderBuffer[i] != 0; ++i) field += static_cast<char>(HeaderBuffer[i]);
  LongWord sum = 0;
  // A block of zeros is rejected: its sum is 8 * 32 = 256, while its empty checksum field reads as
  // 0.
  for (int i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? 32u : HeaderBuffer[i];
  if (static_cast<LongWord>(OctStrToInt(field)) == sum) {
    FArcType = atTar;
    return true;
  }
  ArcStartOffset = 1;
  return false;
}

// ---- Entry names and volumes ----

bool TqorMain::IsWildCard(const TStrings& Specs) const {
  const int lines = Specs.Count();
  // Several lines count as a wildcard when they outnumber the files in FileList, a missing list
  // counting as 0. A single line needs a '*'; '?' is not recognised.
  if (lines > 1) return lines > (FileList ? FileList->Count : 0);
  return lines == 1 && Specs.Get(0).find('*') != AnsiString::npos;
}

void TqorMain::InitializeVolumeSet() {
  VolumeNumber = 0;
  const char* defaultExt;
  switch (FArcType) {
    case atACE: VolumeLetter = 'C', defaultExt = "Ace"; break;
    case atArj: VolumeLetter = 'a', defaultExt = "Arj"; break;
    case atRar:
    case atRarExe: VolumeLetter = 'r', defaultExt = "Rar"; break;
    default: return;
  }
  if (FArchiveFile.empty()) return;
  AnsiString ext = ExtractFileExt(FArchiveFile);
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty()) ext = defaultExt;
  if (ext.back() < '0' || ext.back() > '9') {
    // An extension not ending in a digit has no number to continue from, so counting starts at 1
    // for ARJ and 0 for the others.
    VolumeNumber = FArcType == atArj ? 1 : 0;
    return;
  }
  size_t first = ext.size();
  while (first > 0 && ext[first - 1] >= '0' && ext[first - 1] <= '9') --first;
  // Digits beyond the 32-bit range stop at the largest number that still has a
  // successor; asking for that volume then reports the volume limit.
  constexpr Int64 kLast = 0x7FFFFFFE;
  Int64 n = 0;
  for (size_t i = first; i < ext.size(); ++i) n = std::min<Int64>(n * 10 + (ext[i] - '0'), kLast);
  // The number stored is one above the file's own: "r05" gives letter 'r' and 6, and "001" gives
  // '0' and 2.
  VolumeLetter = ext[0];
  VolumeNumber = static_cast<Integer>(n + 1);
}
