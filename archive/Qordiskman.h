// Examination of the drive that holds the archive.
#pragma once
#include "platform/rtl/Classes.h"

// The first seven are the values of GetDriveTypeA.
enum TDriveType : Byte { dtUnknown, dtNoDrive, dtFloppy, dtFixed, dtNetwork, dtCDROM, dtRAM, dtFloppy3, dtFloppy5 };
constexpr int kDriveTypeCount = 9;
// Names by TDriveType, in the ANSI code page (UTF-8 here: "3½ Floppy").
extern const char* const DriveTypeNames[kDriveTypeCount];

// What the label of each disk of a spanned ZIP set carries before its number.
constexpr const char* ZipDiskLabelMarker = "PKBACK# ";
inline bool HasZipDiskLabel(const AnsiString& Label) { return Label.find(ZipDiskLabelMarker) != AnsiString::npos; }

struct TDiscFreeSpace {
  LongWord SectorsPerCluster = 0;
  LongWord BytesPerSector = 0;
  LongWord FreeClusters = 0;
  LongWord TotalClusters = 0;
  LongWord TotalBytes = 0;  // low 32 bits of the byte counts
  LongWord FreeBytes = 0;
};

// What the volume query fills.
struct TVolumeInfo {
  LongWord SerialNumber = 0;
  LongWord MaxComponentLength = 0;
  LongWord FileSystemFlags = 0;
  char VolumeLabel[257] = {};
  char FileSystemName[257] = {};
};

class TDiskManager : public TComponent {
public:
  explicit TDiskManager(TComponent* AOwner);
  ~TDiskManager() override;

  // Examines the drive when Value differs from Drive (exact comparison).
  void SetDrive(const AnsiString& Value);
  const AnsiString& Drive() const { return FDrive; }
  // Fills the members from the drive; false only when the user cancels after
  // the volume query failed (every member then keeps its value).
  bool ExamineDrive();
  TDriveType GetDriveType(const AnsiString& Drive);
  bool GetFloppyInfo(const AnsiString& Drive);
  TDriveType FloppyDriveSize(const AnsiString& Drive);
  bool GetDiscFreeSpace(const AnsiString& Drive, TDiscFreeSpace& Space);
  // Disk number after the last "PKBACK# " of a label; 0 when there is none.
  Integer ZipDiskLabelToNum(const AnsiString& Label);
  // Serial-number watch of a removable or CD-ROM drive. There is no timer in
  // this platform layer yet: while the watch is on, whoever owns a timer calls
  // DriveStateChecker every CheckPeriod milliseconds.
  void SetCheckSNChange(bool Value);
  bool CheckSNChange() const { return FCheckSNChange; }
  bool Watching() const { return FWatching; }
  void DriveStateChecker();

  Integer CheckPeriod = 2000;
  AnsiString LastSerialNumber;
  AnsiString VolumeLabel;
  AnsiString DriveTypeName;
  TDiscFreeSpace FreeSpace;
  AnsiString SerialNumber;  // 8 upper-case hexadecimal digits
  LongWord MaxComponentLength = 0;
  LongWord FileSystemFlags = 0;
  TDriveType DriveType = dtUnknown;
  AnsiString FileSystemName;
  TDriveType FloppySize = dtUnknown;
  Integer LabelNumber = 0;

private:
  bool FCheckSNChange = false;
  bool FWatching = false;  // stands for the watch timer
  AnsiString FDrive;
};

// The volume query for a drive ("A:" or "\\server\share"), with the system's
// own box for a missing disk suppressed.
bool ReadVolumeInfo(const AnsiString& Drive, TVolumeInfo& Info);
// "A:\is not accessible." CR LF CR LF and the system's text for the last error.
AnsiString DriveErrorText(const AnsiString& Drive);
// The Retry/Cancel box; true for Retry.
bool AskDriveRetry(const AnsiString& Drive);
