// The root of the archive reader components: archive file and kind, passwords,
// the drive examination.
#pragma once
#include "archive/Qordiskman.h"
#include "archive/Qorgbls.h"
#include "archive/Qortypes.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Files.h"

// Upper-case archive extensions; detection uses entry 17, ".JAR".
constexpr int kExtCount = 19;
extern const char* const ExtArray[kExtCount];
// Octal digits of S as a number; every other character is skipped.
Integer OctStrToInt(const AnsiString& S);

// HeaderFlags: the ZIP records found consistent.
constexpr Byte HF_END_RECORD = 1;   // end of central directory record read
constexpr Byte HF_CENTRAL = 8;      // central header where the end record points
constexpr Byte HF_LOCAL = 16;       // local header found

class TqorMain : public TComponent {
public:
  explicit TqorMain(TComponent* AOwner);
  ~TqorMain() override;

  // Writes of ArchiveFile and ArcType.
  virtual void SetArchiveFile(const AnsiString& Value);
  virtual void SetArcType(TArcType Value);
  const AnsiString& ArchiveFile() const { return FArchiveFile; }
  TArcType ArcType() const { return FArcType; }

  void SetPasswords(const TStringList& Value) { FPasswords->Assign(Value); }
  TStringList& Passwords() const { return *FPasswords; }
  void SetZipCmntBufSize(Integer Value);
  Integer ZipCmntBufSize() const { return FZipCmntBufSize; }

  // Opens an existing file for reading only, positioned at 0; false on failure.
  bool OpenArchive(File& f, const AnsiString& FileName);
  bool CloseArchive(File& f);

  // ---- Type detection ----
  // Sets ArcType, ArcStartOffset, ArchiveSize, HeaderFlags, the ZIP records and
  // ArchiveDate from the file ArchiveFile names. Raises only when a read fails
  // with an I/O error.
  void GetArcType();
  // Kind by the 4 bytes at a candidate start. Context 1: at the start of the
  // file, 0: inside an executable.
  TArcType TAT(File& InFile, Byte Context, const AnsiString& ArchiveName, Integer& StartOffset, LongWord Signature);
  // ZIP at the start or at a self-extractor offset.
  bool IsZipped(File& InFile);
  // End record near the end and the chain it starts; sets HeaderFlags. The
  // central directory offset when the whole chain holds, else 0.
  Integer GetCentralDirOffset(File& InFile);
  // Central directory check, then a local-header scan from 25000.
  Integer VerifyLocalHdrReverseOrder(File& InFile);
  // Bounded search for LHA, ZIP and RAR signatures inside an executable.
  Integer DoByteSearch(File& InFile, TArcType& Kind, Integer StartAt);
  bool TestUUE(File& InFile);
  bool TestTAR(File& InFile);
  // Points DiskManager at the drive of ArchiveFile (or of the current folder).
  void GetArchiveDriveInfo();

  Byte HeaderFlags = 0;
  TEnd EndOfCentralDir;
  TCentral CentralHeader;
  TLocal LocalHeader;
  Byte HeaderBuffer[512] = {};
  Integer ArchiveDate = 0;  // DOS date-time of the archive file
  // ---- Entry names and volumes ----
  // Whether a walk has to look past the first selected entry.
  bool IsWildCard(const TStrings& Specs) const;
  // VolumeNumber and VolumeLetter from ArcType and the extension of ArchiveFile.
  void InitializeVolumeSet();
  Integer VolumeNumber = 0;  // number of the volume after this file
  char VolumeLetter = 0;     // letter of the volume extension

  bool UseStoredDirs = true;
  Integer PasswordAttempts = 3;
  AnsiString CurrentPassword;
  Integer ArcStartOffset = 0;
  AnsiString WorkingArchiveName;
  TDiskManager* DiskManager = nullptr;
  TqorTimer* ElapsedTimer = nullptr;
  Integer BegunCount = 0;
  Integer BytesLeft = 0;
  TqorFileList* FileList = nullptr;  // created and freed by TUnBase
  Integer HeaderPosition = 0;
  Integer WalkEnd = 0;
  Integer WalkPosition = 0;
  Integer ArchiveSize = 0;
  bool EntryEncrypted = false;
  Integer PackedTotal = 0;
  Integer UnpackedTotal = 0;
  Integer EntryBytesLeft = 0;

protected:
  // The probe chain on the opened file; returns where detection ends.
  void ProbeArchive(File& InFile, Byte* Buffer);
  void ProbeExecutable(File& InFile, const Byte* Buffer, Integer Count);
  void ProbeStart(File& InFile, const Byte* Buffer, Integer Count);

  AnsiString FArchiveFile;
  TArcType FArcType = atNA;
  Integer FZipCmntBufSize = 0;
  TStringList* FPasswords = nullptr;
};
