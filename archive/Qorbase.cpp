/*
 * Runs one extraction from opening the archive to the final cleanup, and holds the naming,
 * prompting and disk-change helpers that readers call on the way. Activate resets the run state,
 * opens the archive and passes control to the virtual ExtractIT. Data then flows through ReadBlock
 * into a buffer and through ExtractWriteBlock to WriteData, which sends it to a file or to
 * TargetStream and updates the checksum. AccessMethod selects that destination, so it must be set
 * before Activate. Event handlers can set Cancel, which the copy loop checks between blocks.
 */
#include "archive/Qorbase.h"

#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "archive/Err_msgs.h"
#include "archive/Qorcrypt.h"
#include "platform/rtl/Forms.h"

// Set at the start of Activate and left set afterwards. The error routines read its Cancel flag,
// so a cancelled run also silences OnError on other components.
TUnBase* ActiveArchiveComponent = nullptr;

// ---- TDecompMemoryStream ----

TDecompMemoryStream::TDecompMemoryStream() : FHeaderSize(sizeof(TStreamHeader)), FHeaderList(new TList), FHeaderCount(0) {}

TDecompMemoryStream::~TDecompMemoryStream() {
  ClearList();
  delete FHeaderList;
  FHeaderCount = 0;
}

// The list stores raw pointers, so the header is copied to the heap and the caller may pass a
// local. ClearList deletes the copies.
bool TDecompMemoryStream::ADDITEM(const TStreamHeader& Header) {
  auto* copy = new TStreamHeader(Header);
  FHeaderList->Add(copy);
  ++FHeaderCount;
  return true;
}

// Clearing the list drops the pointers without freeing what they point to, so the headers are
// deleted first. The loop relies on FHeaderCount, which therefore has to match the list until the
// last line.
void TDecompMemoryStream::ClearList() {
  for (Integer i = 0; i < FHeaderCount; ++i) delete static_cast<TStreamHeader*>(FHeaderList->Get(i));
  FHeaderList->Clear();
  FHeaderCount = 0;
}

void TDecompMemoryStream::ClearMemory() {
  ClearList();
  Clear();
}

// Index counts from 0. The reference points into the list's own copy and is valid until ClearList
// runs.
const TStreamHeader& TDecompMemoryStream::Header(Integer Index) const {
  return *static_cast<const TStreamHeader*>(FHeaderList->Get(Index));
}
Integer TDecompMemoryStream::GetFileOffset(Integer Index) const { return Header(Index).Offset; }
Integer TDecompMemoryStream::GetFileSize(Integer Index) const { return Header(Index).Size; }
Integer TDecompMemoryStream::GetFileDate(Integer Index) const {
  Integer d;
  // Date is a byte array, so its first four bytes are copied out rather than read through an
  // Integer pointer, which would break aliasing rules.
  std::memcpy(&d, Header(Index).Date, sizeof d);
  return d;
}
AnsiString TDecompMemoryStream::GetFileName(Integer Index) const {
  const TStreamHeader& h = Header(Index);
  // Name holds a length byte and no terminator: for "a.txt", Name[0] is 5 and the text starts at
  // Name + 1.
  return AnsiString(reinterpret_cast<const char*>(h.Name + 1), h.Name[0]);
}

// ---- TReadWriteObj ----

TReadWriteObj::TReadWriteObj(TComponent* AOwner) : TqorMain(AOwner) {
  // The lambdas call virtual methods when they run, not when they are bound, so overrides in a
  // derived reader take effect although the binding happens in this constructor. They capture
  // this, so they must not outlive the object.
  ReadBlock = [this](File& f, TStream* s, void* b, bool e, Byte z, Integer c, TDataType t) { return ReadProc(f, s, b, e, z, c, t); };
  ExtractWriteBlock = [this](File& f, TStream* s, void* b, bool e, Byte z, Integer c, TDataType t) {
    return ExtractWriteProc(f, s, b, e, z, c, t);
  };
}

// Returns the number of bytes really read, which can be less than Count at the end of the file.
// Decryption comes before the checksum because the checksum covers the plain bytes, and both touch
// just the n bytes received.
Integer TReadWriteObj::ReadProc(File& f, TStream*, void* Buf, bool IsEncrypted, Byte Size, Integer Count, TDataType) {
  if (Count <= 0) return 0;
  Integer n = 0;
  BlockRead(f, Buf, Count, n);
  UpdateEncryptBuffer(IsEncrypted, Buf, n);
  UpdateCrcBuffer(Size, Buf, n);
  return n;
}

Integer TReadWriteObj::CompressWriteProc(File&, TStream*, void*, bool, Byte, Integer, TDataType) { return 0; }

// Decrypts in place, so the caller's buffer holds plain data afterwards. Header blocks skip
// decryption here and the checksum in WriteData.
Integer TReadWriteObj::ExtractWriteProc(File& f, TStream* Stream, void* Buf, bool IsEncrypted, Byte Size, Integer Count,
                                        TDataType WriteType) {
  if (WriteType == dtData) UpdateEncryptBuffer(IsEncrypted, Buf, Count);
  return WriteData(f, Buf, Stream, Size, Count, WriteType);
}

Integer TReadWriteObj::WriteData(File& f, void* Buf, TStream*, Byte Size, Integer Count, TDataType WriteType) {
  Integer n = 0;
  if (Count > 0) {
    switch (AccessMethod) {
      case faFile: BlockWrite(f, Buf, Count, n); break;
      case faMemoryStream: n = TargetStream ? TargetStream->Write(Buf, Count) : 0; break;
      default: break;
    }
  }
  // A short write raises an exception instead of returning a smaller count. With a positive Count
  // this includes a missing TargetStream and an access method without a case above, because n is
  // then still 0.
  if (n != Count) E_RAISE::Raise(LoadStr(25136));
  if (WriteType == dtData) {
    if (Size == 32) crc32_buf(Buf, n, Crc32Val);
    else if (Size == 16) crc16_buf(Buf, n, Crc16Val);
  }
  return n;
}

// Archive kinds outside Zip_ArcType pass through unchanged even when IsEncrypted is set.
// Decrypting advances the shared keys, so blocks must arrive in stored order and go through here
// once.
void TReadWriteObj::UpdateEncryptBuffer(bool IsEncrypted, void* Buf, Integer Count) {
  if (IsEncrypted && Count > 0 && Zip_ArcType.Contains(FArcType)) decrypt_buf(static_cast<Byte*>(Buf), Count);
}

// The size picks the running checksum: 32 updates Crc32Val, 16 updates Crc16Val, and other values
// such as 0 leave both alone.
void TReadWriteObj::UpdateCrcBuffer(Byte Size, void* Buf, Integer Count) {
  if (Size == 32) crc32_buf(Buf, Count, Crc32Val);
  else if (Size == 16) crc16_buf(Buf, Count, Crc16Val);
}

// ---- TZipCommon ----

TZipCommon::TZipCommon(TComponent* AOwner) : TReadWriteObj(AOwner) {
  ProgressSink = [this](Byte f, Byte a) { RetProgress(f, a); };
  Cancel = false;
  ConfirmOverwrites = true;
  DateAttribute = daFileDate;
  OverwriteMode = omOverwrite;
  FExcludeSpec = new TStringList;
  FFileSpec = new TStringList;
}

TZipCommon::~TZipCommon() {
  delete FFileSpec;
  delete FExcludeSpec;
}

// A stored date that cannot be converted yields kDefaultDate, so a bad date field does not end the
// walk with an exception.
TDateTime TZipCommon::ConvertDate(LongWord DosDate) {
  try {
    return qorConvertDate(DosDate);
  } catch (...) {
    return kDefaultDate;
  }
}

bool TZipCommon::Open_OutFile(File& f, const AnsiString& FileName, const AnsiString& StoredName) {
  if (FileName.empty()) return false;
  switch (AccessMethod) {
    case faFile: {
      ForceDirectories(ExtractFileDir(FileName));
      // The second attempt exists for read-only targets. When Rewrite fails, the attribute is
      // cleared and the open is tried again; a missing file, another cause or a second failure
      // returns false.
      for (int attempt = 0; attempt < 2; ++attempt) {
        try {
          AssignFile(f, FileName);
          Rewrite(f);
          return f.IsOpen();
        } catch (const EInOutError&) {
          Integer attr = FileGetAttr(FileName);
          if (attempt > 0 || attr < 0 || !(attr & faReadOnly)) return false;
          FileSetAttr(FileName, attr & ~faReadOnly);
        }
      }
      return false;
    }
    case faMemoryStream: {
      if (!TargetStream) return false;
      TStreamHeader h{};
      h.Size = CurrentEntry ? CurrentEntry->UnpackedSize : 0;
      // The offset is the stream's current position, so this must run before any data of the entry
      // is written.
      h.Offset = static_cast<Integer>(TargetStream->Position());
      // The length has to fit the single length byte: a 300-character name is stored as its first
      // 255 characters.
      size_t len = std::min<size_t>(StoredName.size(), 255);
      h.Name[0] = static_cast<Byte>(len);
      std::memcpy(h.Name + 1, StoredName.data(), len);
      return TargetStream->ADDITEM(h);
    }
    default: return false;
  }
}

bool TZipCommon::Close_OutFile(File& f, TStream*) {
  if (AccessMethod == faFile) return TryCloseFile(f);
  return true;
}

void TZipCommon::RaiseError(TExceptClass ExceptionClass, const AnsiString& FN, const AnsiString& MsgEx, const AnsiString& VolumeID,
                            Integer ECode) {
  ElapsedTimer->Suspend();
  // This function leaves by an exception on every path, so the timer is resumed by a destructor
  // during unwinding. That also covers a handler that throws.
  struct ResumeOnExit {
    TqorTimer* t;
    ~ResumeOnExit() { t->Resume(); }
  } resume{ElapsedTimer};
  if ((!ActiveArchiveComponent || !ActiveArchiveComponent->Cancel) && OnError) OnError(this, FN, MsgEx, VolumeID, ECode);
  ExceptionClass(LoadStr(ECode));
  throw E_RAISE(LoadStr(ECode));  // an exception class that does not raise
}

// Reports through OnError and returns, unlike RaiseError, so the caller must end the operation
// itself. The handler receives the file name without its folder.
void TZipCommon::RaiseErrorStr(const AnsiString& FN, const AnsiString& MsgEx, const AnsiString& VolumeID, Integer ECode) {
  ElapsedTimer->Suspend();
  if ((!ActiveArchiveComponent || !ActiveArchiveComponent->Cancel) && OnError) {
    try {
      OnError(this, ExtractFileName(FN), MsgEx, VolumeID, ECode);
    } catch (...) {
      ElapsedTimer->Resume();
      throw;
    }
  }
  ElapsedTimer->Resume();
}

void TZipCommon::DoBranchProgress(Integer FileDone, Integer FileTotal, Integer ArchiveTotal) {
  FilePercent = static_cast<Byte>(CalcProgress(FileDone, FileTotal));
  // BytesLeft counts down, so the part done is the difference: with ArchiveTotal 1000 and
  // BytesLeft 250, progress is computed from 750 of 1000. BytesLeft must be lowered before this
  // call.
  ArchivePercent = static_cast<Byte>(CalcProgress(ArchiveTotal - BytesLeft, ArchiveTotal));
  if (ProgressSink) ProgressSink(FilePercent, ArchivePercent);
}

void TZipCommon::RetProgress(Byte FilePercent_, Byte ArchivePercent_) {
  // Pending window messages are handled first, so a click that calls SetCancel takes effect before
  // the caller tests Cancel.
  Application.ProcessMessages();
  if (OnProgress) OnProgress(this, FilePercent_, ArchivePercent_);
}

void TZipCommon::SetCancel(bool Value) {
  Cancel = Value;
  Application.ProcessMessages();
}

// ---- Entry names and volumes ----

namespace {

// A path component that names no folder of its own: "", ".", "..", "...",
// ". ." (Windows drops trailing dots and blanks, so such a name climbs or
// vanishes).
bool IsDotsOnly(std::string_view c) { return c.find_first_not_of(". ") == std::string_view::npos; }

// Keeps of a stored relative name only the components that stay where they
// are: empty components and those of dots and blanks only are dropped, also
// as the file-name part. A result that ends in '\' (or is empty) names a folder.
AnsiString KeepInside(std::string_view name) {
  // For "a\..\b\c.txt" the loop keeps "a\", drops "..", keeps "b\", and the last part adds
  // "c.txt", giving "a\b\c.txt". Dropped components are not resolved against the one before them,
  // so the result cannot climb.
  AnsiString out;
  size_t b = 0;
  for (;;) {
    size_t e = name.find('\\', b);
    if (e == std::string_view::npos) break;
    std::string_view c = name.substr(b, e - b);
    if (!IsDotsOnly(c)) {
      out.append(c);
      out += '\\';
    }
    b = e + 1;
  }
  std::string_view last = name.substr(b);
  // The text after the last colon is judged on its own: in "x:.." the dots are dropped and "x:"
  // stays.
  const size_t colon = last.rfind(':');
  const size_t fileStart = colon == std::string_view::npos ? 0 : colon + 1;
  out.append(last.substr(0, fileStart));
  if (!IsDotsOnly(last.substr(fileStart))) out.append(last.substr(fileStart));
  return out;
}

}  // namespace

void TZipCommon::SetFileSpec(TStrings& Value) {
  FormatStringList(Value);
  FFileSpec->Assign(Value);
}

// A folder that is set always ends in a backslash, because SetFilename appends names to it
// directly. An empty Value falls back to the archive's folder, which is itself empty when the
// archive name has no path.
void TZipCommon::SetExtractDir(const AnsiString& Value) {
  if (!Value.empty()) {
    FExtractDir = UnixToDOSFilename(Value);
    if (FExtractDir.back() != '\\') FExtractDir += '\\';
  } else if (!FArchiveFile.empty()) {
    FExtractDir = ExtractFilePath(FArchiveFile);
  } else {
    FExtractDir.clear();
  }
}

void TZipCommon::SetFilename(const AnsiString& FName) {
  if (FName.empty()) {
    OutFileName.clear();
    return;
  }
  AnsiString name = DoOemToChar(FName);
  // The file system sees the name up to its first NUL; so do the rules below.
  name.resize(std::strlen(name.c_str()));
  // The archive's folder is the first default. An archive named without a path leaves it empty,
  // and then the current directory is used.
  if (FExtractDir.empty()) {
    SetExtractDir(ExtractFileDir(FArchiveFile));
    if (FExtractDir.empty()) SetExtractDir(GetCurrentDir());
  }
  AnsiString folder;
  AnsiString file;
  if (UseStoredDirs) {
    // The root is cut off so that the rest can be appended to ExtractDir. "C:\a\b.txt" loses three
    // characters and becomes "a\b.txt", "C:b.txt" loses two and becomes "b.txt", and "\a\b.txt"
    // loses its first backslash.
    if (name.find(':') != AnsiString::npos) name.erase(0, name.find('\\') == 2 ? 3 : 2);
    else if (!name.empty() && name[0] == '\\') name.erase(0, 1);
    const AnsiString kept = KeepInside(name);
    folder = AppendDirTail(FExtractDir) + ExtractFilePath(kept);
    file = ExtractFileName(kept);
  } else {
    // Without stored folders the file name part alone is used. A name of dots and blanks is
    // emptied, leaving OutFileName as a bare folder.
    folder = FExtractDir;
    file = ExtractFileName(name);
    if (IsDotsOnly(file)) file.clear();
  }
  // Whether the target is rooted is ExtractDir's business, not the stored name's.
  const AnsiString& root = FExtractDir.empty() ? folder : FExtractDir;
  // A target with neither a drive nor a leading backslash is made rooted: ExtractDir "out\" and
  // the file "a.txt" give "\out\a.txt".
  if (root.find(':') == AnsiString::npos && (root.empty() || root[0] != '\\')) folder.insert(0, 1, '\\');
  OutFileName = folder + file;
}

// A name must first match a FileSpec line, so an empty FileSpec selects nothing. Exclusion is
// tested second and wins over selection. NamePartOnly affects just the first test.
bool TZipCommon::CheckWildCard(const AnsiString& FileName, bool NamePartOnly) {
  bool selected = false;
  for (int i = 0; i < FFileSpec->Count() && !selected; ++i) {
    const AnsiString line = FFileSpec->Get(i);
    selected = line == "*.*" || WildCard(line, FileName, NamePartOnly);
  }
  if (!selected) return false;
  for (int i = 0; i < FExcludeSpec->Count(); ++i) {
    const AnsiString line = FExcludeSpec->Get(i);
    if (line == "*.*" || WildCard(line, FileName, false)) return false;
  }
  return true;
}

// Replaces the text after the last dot. With VolumeLetter 'r', "set.zip" and Number 3 give
// "set.r03", and 12 gives "set.r12". Once VolumeNumber has reached 100, numbers from 10 up drop
// the letter, so 100 gives "set.100". An empty name or a negative number gives an empty result.
AnsiString TZipCommon::GetNextVolumeName(const AnsiString& FileName, Integer Number) {
  if (FileName.empty() || Number < 0) return "";
  const AnsiString file = ExtractFileName(FileName);
  const size_t dot = file.rfind('.');
  AnsiString result = ExtractFilePath(FileName) + file.substr(0, dot == AnsiString::npos ? file.size() : dot) + ".";
  const AnsiString digits = IntToStr(Number);
  if (Number >= 10 && VolumeNumber >= 100) return result + digits;
  // A kind without a volume letter gets the bare number.
  if (VolumeLetter != 0) result += VolumeLetter;
  return result + (Number < 10 ? "0" : "") + digits;
}

bool TZipCommon::GetNextVolume(AnsiString& VolumeName, const TVolumeID& VolumeID) {
  const Integer* number = std::get_if<Integer>(&VolumeID);
  const AnsiString id = number ? IntToStr(*number) : std::get<AnsiString>(VolumeID);
  if (number && *number > 999) {
    RaiseErrorStr(VolumeName, "", id, 25250);
    return false;
  }
  if (VolumeName.empty()) {
    RaiseErrorStr(VolumeName, "", id, 25243);
    return false;
  }
  if (!OnNextVolume) {
    // With nobody to ask for a volume, the walk position is moved to the end so that a reader
    // comparing it with WalkEnd stops.
    WalkPosition = WalkEnd;
    return false;
  }
  // A bare name is tied to the current directory, so the handler sees a full path.
  if (VolumeName.find_first_of("\\:") == AnsiString::npos) VolumeName = IncludeTrailingBackslash(GetCurrentDir()) + VolumeName;
  bool exists = FileExists(VolumeName);
  do {
    // Cancel starts as true, so a handler that does not answer ends the loop instead of repeating
    // it forever. The handler is asked at least once, even when the file already exists.
    bool cancel = true;
    OnNextVolume(this, VolumeName, id, exists, cancel);
    if (cancel) return false;
    exists = FileExists(VolumeName);
  } while (!exists);
  ++VolumeNumber;
  return true;
}

// ---- TUnBase ----

TUnBase::TUnBase(TComponent* AOwner) : TZipCommon(AOwner) {
  FileList = new TqorFileList;
  RestoreFileAttr = true;
  DateAttribute = daFileDate;
}

TUnBase::~TUnBase() {
  // The pointer to the reader whose run started last must not outlive it.
  if (ActiveArchiveComponent == this) ActiveArchiveComponent = nullptr;
  delete FileList;
  FileList = nullptr;
}

Integer TUnBase::Extract() {
  ReadSource = FromFile;
  AccessMethod = faFile;
  return Activate();
}

Integer TUnBase::ExtractToMemoryStream(TDecompMemoryStream* Stream) {
  if (!Stream) RaiseError(&E_RAISE::Raise, FArchiveFile, "", "0", 25255);
  ReadSource = FromFile;
  AccessMethod = faMemoryStream;
  TargetStream = Stream;
  Integer result = 0;
  // The stream is rewound even when the run raises, so the caller can read from its start in both
  // cases. TargetStream keeps pointing at Stream after the run.
  TryFinally([&] { result = Activate(); }, [&] { Stream->SetPosition(0); });
  return result;
}

// The base walks no entries, so a run on it reports a count of 0 unless a reader overrides this.
void TUnBase::ExtractIT(File&, File&) {}

Integer TUnBase::Activate() {
  ActiveArchiveComponent = this;
  BegunCount = 0;
  NewestDate = 0;
  WalkPosition = 0;
  SelectedCount = 0;
  BytesLeft = 0;
  ArchivePercent = 0;
  PackedTotal = 0;
  UnpackedTotal = 0;
  SetCancel(false);
  EntryEncrypted = false;
  ProgressSink = [this](Byte f, Byte a) { RetProgress(f, a); };
  if (CpuType == cpt80486) CpuType = cptAuto;
  WorkingArchiveName = FArchiveFile;
  // The cleanup puts this name back, whatever the walk did to FArchiveFile while changing volumes.
  const AnsiString saved = FArchiveFile;
  File InFile, OutFile;
  bool wrapped = false;

  TryFinally(
      [&] {
        if (FArchiveFile.empty()) RaiseError(&E_RAISE::Raise, FArchiveFile, "", "0", 25172);
        if (!IsArcDecompressable(FArcType)) RaiseError(&E_RAISE::Raise, FArchiveFile, "", "0", 25242);
        // Wrapped kinds are opened by their decoder library, so InFile stays closed for them and
        // the close below is skipped too.
        wrapped = Wrapper_ArcType.Contains(FArcType);
        if (!wrapped && !OpenArchive(InFile, FArchiveFile)) RaiseError(&E_RAISE::Raise, FArchiveFile, "", "0", 25235);
        if (OnActivate) OnActivate(this);
        // The inner cleanup starts after OnActivate has returned, so OnDeactivate and
        // FileList->DONE run just for a walk that was really begun. The outer cleanup covers
        // failures before that point.
        TryFinally(
            [&] {
              CurrentPassword.clear();
              OutFileName.clear();
              WalkEnd = ArchiveSize;
              HeaderPosition = ArcStartOffset;
              FileList->INIT();
              if (OnElapsedTime) ElapsedTimer->Start();
              CurrentEntry = &EntryRecord;
              TryFinally([&] { ExtractIT(InFile, OutFile); },
                         [&] {
                           if (OnElapsedTime) {
                             ElapsedTimer->Stop();
                             OnElapsedTime(this, ElapsedTimer->Elapsed);
                           }
                         });
            },
            [&] {
              if (OnDeactivate) OnDeactivate(this);
              FileList->DONE();
              // A reader may have closed the archive already (a disk change that failed).
              if (!wrapped && InFile.IsOpen()) CloseFile(InFile);
            });
      },
      [&] {
        // Also when OnActivate raised, before the walk's own close.
        TryCloseFile(InFile);
        // Closes an output file that an exception in the middle of an entry left open.
        TryCloseFile(OutFile);
        FArchiveFile = saved;
      });
  return BegunCount;
}

// The result says only whether the run goes on. Whether an existing target may be replaced is left
// in TargetExists and OverwriteMode for the caller. The timer is suspended so that time spent in
// handlers is not counted.
bool TUnBase::DoOnBegin(AnsiString& FN, TDateTime FileDate, bool& TargetExists) {
  ElapsedTimer->Suspend();
  TryFinally(
      [&] {
        if (OnProgress) ProgressSink(0, ArchivePercent);
        TargetExists = FileExists(OutFileName);
        const bool toFile = AccessMethod == faFile || AccessMethod == faFileStream;
        if (ConfirmOverwrites && TargetExists && toFile) {
          if (OnFileExists) OnFileExists(this, OutFileName, FileDate, OverwriteMode);
          else OverwriteMode = omSkip;
        }
        if (!TargetExists || (OverwriteMode == omOverwrite && !Cancel)) {
          ++BegunCount;
          // The handlers work on a copy, and a new name is taken over just when extract is still
          // true. File output changes OutFileName, other output changes FN.
          AnsiString Name = toFile ? OutFileName : FN;
          bool extract = true;
          TryFinally(
              [&] {
                if (OnBegin) OnBegin(this, Name, BegunCount, extract);
                if (extract && toFile && OnRenameCompressedFile) OnRenameCompressedFile(this, Name);
              },
              [&] {
                if (extract) (toFile ? OutFileName : FN) = Name;
              });
        }
      },
      [&] { ElapsedTimer->Resume(); });
  return !Cancel;
}

void TUnBase::CloseAndSetDate(File& OutFile, TStream* Stream, const AnsiString& FileName, LongWord DosDate, LongWord Attr) {
  if (AccessMethod != faFile) return;
  Integer date = static_cast<Integer>(DosDate);
  if (DateAttribute == daSysDate) {
    TDateTime now = Now();
    Word y, m, d;
    DecodeDate(now, y, m, d);
    // A packed DOS date cannot hold years before 1980, so a clock outside 1980 to 2099 gives 0.
    date = (y >= 1980 && y <= 2099) ? DateTimeToFileDate(now) : 0;
  }
  else if (DateAttribute == daMaxFileDate) date = NewestDate;
  // The date is set through the open file and so comes before the close, while attributes are set
  // by name after it. A failure to set the date is ignored so that the file still gets closed.
  try {
    FileSetDate(OutFile, date);
  } catch (...) {
  }
  Close_OutFile(OutFile, Stream);
  if (RestoreFileAttr && Attr != 0x20) FileSetAttr(FileName, static_cast<Integer>(Attr));
}

void TUnBase::Unstore(File& InFile, File& OutFile, Byte CRCSize, bool Decrypt) {
  const Integer total = EntryUnpackedLeft;
  // The buffer is no larger than the entry needs: 100 bytes left give 101, 100000 give 32769, and
  // a negative size gives 1.
  std::unique_ptr<Byte[]> buffer(new Byte[static_cast<size_t>(Min(total < 0 ? 0 : total, 32768)) + 1]);
  while (EntryUnpackedLeft > 0) {
    // Reading is told not to decrypt or checksum, because ExtractWriteBlock does both; doing it
    // twice would spoil the data. An entry of 70000 bytes is copied as 32768, 32768 and 4464.
    Integer n = ReadBlock(InFile, nullptr, buffer.get(), false, 0, Min(EntryUnpackedLeft, 32768), dtData);
    // The archive ended early. EntryUnpackedLeft stays above 0, which lets a caller notice the
    // incomplete entry.
    if (n == 0) break;
    ExtractWriteBlock(OutFile, nullptr, buffer.get(), Decrypt, CRCSize, n, dtData);
    EntryUnpackedLeft -= n;
    BytesLeft -= n;
    DoBranchProgress(total - EntryUnpackedLeft, total, UnpackedTotal);
    if (Cancel) break;
  }
}

// ---- Spanned ZIP disks ----

bool TZipCommon::ZipDisk_InitializeSpanning(File& InFile, AnsiString& LabelText, Integer& DiskNumber) {
  GetArchiveDriveInfo();
  if (DiskManager->DriveType != dtFloppy) {
    EndOfCentralDir.CentralDirDisk = 0;  // read as one disk
    return true;
  }
  if (!HasZipDiskLabel(DiskManager->VolumeLabel)) return false;
  // Splitting at the marker leaves the last piece in LabelText. A numeric piece becomes
  // DiskNumber; otherwise the text is cleared and the number is 0.
  AnsiString rest = DiskManager->VolumeLabel;
  while (!rest.empty()) LabelText = GetToken(rest, ZipDiskLabelMarker);
  if (IsNumeric(LabelText)) {
    DiskNumber = StrToIntDef(LabelText, 0);
  } else {
    LabelText.clear();
    DiskNumber = 0;
  }
  SetZipCmntBufSize(32000);
  return ZipDisk_GetLast(InFile);
}

bool TZipCommon::ZipDisk_GetLast(File& InFile) {
  if (!OnGetZipLastDisk) return false;
  // The end record is on the last disk, so the user is asked until HeaderFlags shows it. The loop
  // relies on SetArchiveFile to renew the flags, and a handler that leaves cancel as true ends it.
  while (!(HeaderFlags & HF_END_RECORD)) {
    bool cancel = true;
    OnGetZipLastDisk(this, cancel);
    if (cancel) return false;
    SetArchiveFile(AnsiString(FArchiveFile));
  }
  return ZipDisk_GetFirst(InFile);
}

bool TZipCommon::ZipDisk_GetFirst(File& InFile) {
  bool result = false;
  if (HeaderFlags & HF_LOCAL) {
    result = ZipDisk_InitializeNextVolume(InFile);
  } else {
    while (!(HeaderFlags & HF_LOCAL)) {
      if (!OnGetZipFirstDisk) return false;
      bool cancel = true;
      OnGetZipFirstDisk(this, cancel);
      if (cancel) return result;
      SetArchiveFile(AnsiString(FArchiveFile));
      // In this loop a disk counts as the first one only when its label number is 1.
      result = ZipDisk_InitializeNextVolume(InFile) && DiskManager->LabelNumber == 1;
    }
  }
  if (result) {
    VolumeNumber = DiskManager->LabelNumber;
    WorkingArchiveName = DiskManager->VolumeLabel;
  }
  return result;
}

bool TZipCommon::ZipDisk_InitializeNextVolume(File& InFile) {
  // The old handle belongs to the disk that was removed, so it is closed before the same name is
  // opened on the new one.
  if (!CloseArchive(InFile)) RaiseError(&E_RAISE::Raise, WorkingArchiveName, "", IntToStr(VolumeNumber), 25137);
  if (!OpenArchive(InFile, FArchiveFile)) RaiseError(&E_RAISE::Raise, FArchiveFile, "", "0", 25236);
  Int64 size = 0;
  try {
    size = FileSize(InFile);
  } catch (const EInOutError&) {
    RaiseError(&E_RAISE::Raise, FArchiveFile, "", "0", 25236);
  }
  // Sizes and positions are Integer, so a larger file is capped: 3000000000 bytes become
  // 2147483647.
  ArchiveSize = WalkEnd = static_cast<Integer>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
  const bool result = DiskManager->ExamineDrive();
  WorkingArchiveName = DiskManager->VolumeLabel;
  VolumeNumber = DiskManager->LabelNumber;
  return result;
}
