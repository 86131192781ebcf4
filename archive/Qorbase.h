// The reader base: buffered reading and writing, entry selection, the run.
#pragma once
#include <functional>
#include <variant>

#include "archive/Qormain.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Files.h"

enum TOverwriteMode : Byte { omOverwrite, omSkip };
enum TDateAttribute : Byte { daFileDate, daSysDate, daMaxFileDate };
enum TCpuType : Byte { cptAuto, cpt80286, cpt80386, cpt80486 };
enum TFileAccessMethod : Byte { faFile, faMemoryStream, faFileStream, faUserStream, faPointer, faNul, faSearch, faVerify };
enum TReadType : Byte { FromFile, FromMemoryStream, FromFileStream, FromPointer };
enum TDataType : Byte { dtHeader, dtData };

// Events: the sender first, answers through references.
using TOnBegin = std::function<void(TObject* Sender, const AnsiString& FN, Integer RecNum, bool& Extract)>;
using TOnEnd = std::function<void(TObject* Sender, const AnsiString& FN, bool CRC_PASS)>;
using TOnError = std::function<void(TObject* Sender, const AnsiString& FN, const AnsiString& MsgEx, const AnsiString& VolumeID, Integer ECode)>;
using TOnGetPassword = std::function<void(TObject* Sender, const AnsiString& FN, AnsiString& Password, bool& TryAgain)>;
using TOnProgress = std::function<void(TObject* Sender, Byte ProgressByFile, Byte ProgressByArchive)>;
using TOnFileExists = std::function<void(TObject* Sender, const AnsiString& FN, TDateTime FileDate, TOverwriteMode& OverwriteMode)>;
using TOnRenameFile = std::function<void(TObject* Sender, AnsiString& Filename)>;
using TOnElapsedTime = std::function<void(TObject* Sender, Single ElapsedTime)>;
using TOnNextVolume = std::function<void(TObject* Sender, AnsiString& VolumeName, const AnsiString& VolumeID, bool FExists, bool& Cancel)>;
using TOnCorruptZipHeader = std::function<void(TObject* Sender, Byte HeadFlag, bool& Cancel)>;
using TOnGetZipFirstDisk = std::function<void(TObject* Sender, bool& Cancel)>;
using TOnGetZipLastDisk = std::function<void(TObject* Sender, bool& Cancel)>;
using TOnGetZipNextDisk = std::function<void(TObject* Sender, const AnsiString& VolumeName, bool& Cancel)>;

// Read and write method pointers: (file, stream, buffer, decrypt, CRC size 32/16/other, count, kind) -> count.
using TReadBlock = std::function<Integer(File& f, TStream* Stream, void* Buf, bool IsEncrypted, Byte Size, Integer Count, TDataType ReadType)>;
using TWriteBlock = std::function<Integer(File& f, TStream* Stream, void* Buf, bool IsEncrypted, Byte Size, Integer Count, TDataType WriteType)>;
using TProgressSink = std::function<void(Byte FilePercent, Byte ArchivePercent)>;

#pragma pack(push, 1)
// What memory output records for each entry written.
struct TStreamHeader {
  Byte Date[8];
  Integer Size;
  Integer Offset;
  Byte Name[256];  // length byte, then up to 255 characters
};
#pragma pack(pop)
static_assert(sizeof(TStreamHeader) == 272);

// A memory stream that receives extracted entries one after another, with one
// header per entry.
class TDecompMemoryStream : public TMemoryStream {
public:
  TDecompMemoryStream();
  ~TDecompMemoryStream() override;
  bool ADDITEM(const TStreamHeader& Header);
  void ClearList();
  void ClearMemory();
  Integer GetFileOffset(Integer Index) const;
  Integer GetFileSize(Integer Index) const;
  Integer GetFileDate(Integer Index) const;
  AnsiString GetFileName(Integer Index) const;
  Integer HeaderCount() const { return FHeaderCount; }

private:
  const TStreamHeader& Header(Integer Index) const;
  LongWord FHeaderSize;
  TList* FHeaderList;
  Integer FHeaderCount;
};

class TReadWriteObj : public TqorMain {
public:
  explicit TReadWriteObj(TComponent* AOwner);

  virtual Integer ReadProc(File& f, TStream* Stream, void* Buf, bool IsEncrypted, Byte Size, Integer Count, TDataType ReadType);
  virtual Integer CompressWriteProc(File& f, TStream* Stream, void* Buf, bool IsEncrypted, Byte Size, Integer Count, TDataType WriteType);
  virtual Integer ExtractWriteProc(File& f, TStream* Stream, void* Buf, bool IsEncrypted, Byte Size, Integer Count, TDataType WriteType);
  Integer WriteData(File& f, void* Buf, TStream* Stream, Byte Size, Integer Count, TDataType WriteType);
  void UpdateEncryptBuffer(bool IsEncrypted, void* Buf, Integer Count);
  void UpdateCrcBuffer(Byte Size, void* Buf, Integer Count);

  TDecompMemoryStream* TargetStream = nullptr;  // not owned
  TFileAccessMethod AccessMethod = faFile;
  TReadType ReadSource = FromFile;
  TProgressSink ProgressSink;
  TReadBlock ReadBlock;
  TWriteBlock ExtractWriteBlock;
};

// The volume number as the change-volume callbacks hand it over.
using TVolumeID = std::variant<Integer, AnsiString>;

class TZipCommon : public TReadWriteObj {
public:
  explicit TZipCommon(TComponent* AOwner);
  ~TZipCommon() override;

  // ---- Entry names and volumes ----
  // OutFileName for the entry stored as FName, always below ExtractDir.
  virtual void SetFilename(const AnsiString& FName);
  // Name of volume Number of the set that FileName belongs to.
  virtual AnsiString GetNextVolumeName(const AnsiString& FileName, Integer Number);
  // Patterns given here lose empty lines and folders; the list itself changes too.
  void SetFileSpec(TStrings& Value);
  void SetExtractDir(const AnsiString& Value);
  // Whether FileSpec selects FileName and ExcludeSpec lets it through.
  bool CheckWildCard(const AnsiString& FileName, bool NamePartOnly);
  // Asks OnNextVolume for the next volume until it names an existing file;
  // true with VolumeName set and VolumeNumber one higher.
  bool GetNextVolume(AnsiString& VolumeName, const TVolumeID& VolumeID);

  virtual TDateTime ConvertDate(LongWord DosDate);
  virtual bool Open_OutFile(File& f, const AnsiString& FileName, const AnsiString& StoredName);
  bool Close_OutFile(File& f, TStream* Stream);
  [[noreturn]] virtual void RaiseError(TExceptClass ExceptionClass, const AnsiString& FN, const AnsiString& MsgEx,
                                       const AnsiString& VolumeID, Integer ECode);
  virtual void RaiseErrorStr(const AnsiString& FN, const AnsiString& MsgEx, const AnsiString& VolumeID, Integer ECode);
  void DoBranchProgress(Integer FileDone, Integer FileTotal, Integer ArchiveTotal);
  void RetProgress(Byte FilePercent, Byte ArchivePercent);
  void SetCancel(bool Value);
  bool IsArcDecompressable(TArcType Value) const { return Decompress_ArcType.Contains(Value); }

  // ---- Spanned ZIP disks ----
  // Brings the last disk (end record) and then the first disk of a set
  // spanned over removable disks into the drive and opens the archive on it.
  bool ZipDisk_InitializeSpanning(File& InFile, AnsiString& LabelText, Integer& DiskNumber);
  bool ZipDisk_GetLast(File& InFile);
  bool ZipDisk_GetFirst(File& InFile);
  // Closes InFile and opens ArchiveFile again on the disk now in the drive;
  // false when the user cancels the drive examination.
  bool ZipDisk_InitializeNextVolume(File& InFile);

  TStringList& FileSpec() const { return *FFileSpec; }
  TStringList& ExcludeSpec() const { return *FExcludeSpec; }
  const AnsiString& ExtractDir() const { return FExtractDir; }

  bool ConfirmOverwrites = true;
  TDateAttribute DateAttribute = daFileDate;
  TOnElapsedTime OnElapsedTime;
  TOnError OnError;
  TNotifyEvent OnActivate;
  TNotifyEvent OnDeactivate;
  TOnBegin OnBegin;
  TOnEnd OnEnd;
  TOnGetPassword OnGetPassword;
  TOnProgress OnProgress;
  TOnFileExists OnFileExists;
  TOnRenameFile OnRenameCompressedFile;
  TOnNextVolume OnNextVolume;
  TOnCorruptZipHeader OnCorruptZipHeader;
  TOnGetZipFirstDisk OnGetZipFirstDisk;
  TOnGetZipNextDisk OnGetZipNextDisk;
  TOnGetZipLastDisk OnGetZipLastDisk;
  Integer NewestDate = 0;
  TOverwriteMode OverwriteMode = omOverwrite;
  bool Cancel = false;
  AnsiString OutFileName;
  Byte FilePercent = 0;
  Byte ArchivePercent = 0;
  TFileListRec EntryRecord;
  TFileListRec* CurrentEntry = nullptr;
  Integer EntryUnpackedLeft = 0;

protected:
  TStringList* FExcludeSpec = nullptr;
  TStringList* FFileSpec = nullptr;
  AnsiString FExtractDir;
};

class TUnBase : public TZipCommon {
public:
  explicit TUnBase(TComponent* AOwner);
  ~TUnBase() override;

  // Entry points.
  Integer Extract();
  Integer ExtractToMemoryStream(TDecompMemoryStream* Stream);

  // The run shared by the entry points; returns BegunCount.
  Integer Activate();
  // Walks the archive; each reader overrides it. InFile is open unless the kind
  // is opened by a decoder library.
  virtual void ExtractIT(File& InFile, File& OutFile);

  bool DoOnBegin(AnsiString& FN, TDateTime FileDate, bool& TargetExists);
  void CloseAndSetDate(File& OutFile, TStream* Stream, const AnsiString& FileName, LongWord DosDate, LongWord Attr);
  void Unstore(File& InFile, File& OutFile, Byte CRCSize, bool Decrypt);

  bool RestoreFileAttr = true;
  TCpuType CpuType = cptAuto;
  Integer SelectedCount = 0;
};

// The reader whose run started last.
extern TUnBase* ActiveArchiveComponent;
