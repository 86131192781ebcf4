// The root of the archive reader components: archive file and kind, passwords,
// the drive examination.
#pragma once
#include "archive/Qordiskman.h"
#include "archive/Qorgbls.h"
#include "archive/Qortypes.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Files.h"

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
  AnsiString FArchiveFile;
  TArcType FArcType = atNA;
  Integer FZipCmntBufSize = 0;
  TStringList* FPasswords = nullptr;
};
