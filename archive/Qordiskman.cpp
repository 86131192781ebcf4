/*
 * Asks Windows about a drive and keeps the answers in TDiskManager for the archive code.
 * ExamineDrive does the main work, and setting a drive, switching the serial number check or
 * polling the drive all go through it. It stores DriveType before it asks for sizes, because the
 * floppy and free space queries read that field. When a query fails, the user chooses between
 * retrying and giving up.
 */
#include "archive/Qordiskman.h"

#include <cstring>

#include "archive/Err_msgs.h"
#include "archive/Qorgbls.h"
#include "platform/rtl/Forms.h"
#include "platform/win/Windows.h"

const char* const DriveTypeNames[kDriveTypeCount] = {"Unknown", "None",    "Floppy",     "Fixed",     "Network",
                                                     "CD-ROM",  "RAM",     "3\xC2\xBD Floppy", "5\xC2\xBC Floppy"};

namespace {

// The platform's own box for a missing disk stays off while a drive is asked.
class CriticalErrorsOff {
public:
  // The previous mode is kept and restored, because the setting applies to the whole process.
  CriticalErrorsOff() : FOld(SetErrorMode(SEM_FAILCRITICALERRORS)) {}
  ~CriticalErrorsOff() { SetErrorMode(FOld); }
  CriticalErrorsOff(const CriticalErrorsOff&) = delete;
  CriticalErrorsOff& operator=(const CriticalErrorsOff&) = delete;

private:
  UINT FOld;
};

// Windows expects a root path to end in a backslash, so "A:" becomes "A:\" and a path that has one
// is left alone.
AnsiString WithBackslash(const AnsiString& Drive) {
  return !Drive.empty() && Drive.back() == '\\' ? Drive : Drive + "\\";
}

}  // namespace

bool ReadVolumeInfo(const AnsiString& Drive, TVolumeInfo& Info) {
  if (Drive.empty()) return false;
  CriticalErrorsOff quiet;
  return GetVolumeInformationA((Drive + "\\").c_str(), Info.VolumeLabel, 256, &Info.SerialNumber, &Info.MaxComponentLength,
                               &Info.FileSystemFlags, Info.FileSystemName, 256) != 0;
}

AnsiString DriveErrorText(const AnsiString& Drive) {
  return UpperCase(WithBackslash(Drive)) + LoadStr(25157) + "\r\n\r\n" + SysErrorMessage(static_cast<int>(GetLastError()));
}

bool AskDriveRetry(const AnsiString& Drive) {
  return Application.MessageBox(DriveErrorText(Drive), Application.Title, MB_ICONERROR | MB_RETRYCANCEL) == IDRETRY;
}

TDiskManager::TDiskManager(TComponent* AOwner) : TComponent(AOwner) {
  CheckPeriod = 2000;
  FCheckSNChange = false;
}

TDiskManager::~TDiskManager() { FWatching = false; }

void TDiskManager::SetDrive(const AnsiString& Value) {
  if (Value == FDrive) return;
  FDrive = Value;
  ExamineDrive();
}

// Returns false only when the user gives up on reading the volume, and then the fields keep their
// earlier values.
bool TDiskManager::ExamineDrive() {
  TVolumeInfo info;
  while (!ReadVolumeInfo(FDrive, info))
    if (!AskDriveRetry(FDrive)) return false;

  // The length is bounded by the array, so a text without a terminator is not read past its end.
  VolumeLabel = AnsiString(info.VolumeLabel, strnlen(info.VolumeLabel, sizeof info.VolumeLabel));
  LabelNumber = ZipDiskLabelToNum(VolumeLabel);
  SerialNumber = IntToHex(static_cast<Int64>(info.SerialNumber), 8);
  MaxComponentLength = info.MaxComponentLength;
  FileSystemName = AnsiString(info.FileSystemName, strnlen(info.FileSystemName, sizeof info.FileSystemName));
  DriveType = GetDriveType(FDrive);

  if (DriveType == dtFloppy) {
    GetFloppyInfo(FDrive);
    DriveTypeName = DriveTypeNames[FloppySize];
  } else {
    // Giving up here still returns true, since the label and serial number are already stored.
    while (!GetDiscFreeSpace(FDrive, FreeSpace))
      if (!AskDriveRetry(FDrive)) return true;
    DriveTypeName = DriveTypeNames[DriveType];
  }
  FileSystemFlags = info.FileSystemFlags;
  return true;
}

TDriveType TDiskManager::GetDriveType(const AnsiString& Drive) {
  if (Drive.empty()) return dtNoDrive;
  UINT kind = GetDriveTypeA(WithBackslash(Drive).c_str());
  // The cast needs TDriveType to start with the same values in the same order as the Windows
  // DRIVE_ constants.
  return kind <= DRIVE_RAMDISK ? static_cast<TDriveType>(kind) : dtUnknown;
}

bool TDiskManager::GetFloppyInfo(const AnsiString& Drive) {
  if (DriveType != dtFloppy) return false;
  FloppySize = FloppyDriveSize(Drive);
  while (!GetDiscFreeSpace(Drive, FreeSpace))
    if (!AskDriveRetry(Drive)) return false;
  return true;
}

TDriveType TDiskManager::FloppyDriveSize(const AnsiString& Drive) {
  // BIOS disk service 08h (get drive parameters) through the VWIN32 device,
  // which only old Windows systems have.
  struct DiocRegisters {
    LongWord EBX, EDX, ECX, EAX, EDI, ESI, Flags;
  };
  static_assert(sizeof(DiocRegisters) == 28);
  constexpr WinDWORD kVwin32DiocDosInt13 = 4;
  TDriveType result = dtUnknown;
  HANDLE device = CreateFileA("\\\\.\\VWIN32", 0, 0, nullptr, 0, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) return result;
  DiocRegisters regs{};
  regs.EAX = 0x0800;
  // The BIOS numbers floppy drives from 0, so "A:" gives 0 and "B:" gives 1.
  regs.EDX = Drive.empty() ? 0 : static_cast<LongWord>(UpperCase(Drive.substr(0, 1))[0] - 'A');
  WinDWORD returned = 0;
  // The call can succeed while the BIOS service fails, which it reports in the carry flag, bit 0
  // of Flags. The low byte of EBX holds the drive type, where 1 and 2 are the 5.25-inch formats.
  if (DeviceIoControl(device, kVwin32DiocDosInt13, &regs, sizeof regs, &regs, sizeof regs, &returned, nullptr) &&
      !(regs.Flags & 1))
    result = (regs.EBX & 0xFF) < 3 ? dtFloppy5 : dtFloppy3;
  CloseHandle(device);
  return result;
}

// Network drives are not asked: the result is true and Space keeps its old contents.
bool TDiskManager::GetDiscFreeSpace(const AnsiString& Drive, TDiscFreeSpace& Space) {
  if (DriveType == dtNetwork) return true;
  Space = TDiscFreeSpace{};
  CriticalErrorsOff quiet;
  bool ok = GetDiskFreeSpaceA(WithBackslash(Drive).c_str(), &Space.SectorsPerCluster, &Space.BytesPerSector,
                              &Space.FreeClusters, &Space.TotalClusters) != 0;
  // With 4096-byte clusters, 2000000 of them make 8192000000 bytes, stored as 3897032704.
  const LongWord cluster = Space.BytesPerSector * Space.SectorsPerCluster;
  Space.TotalBytes = cluster * Space.TotalClusters;  // wraps: only the low 32 bits are kept
  Space.FreeBytes = cluster * Space.FreeClusters;
  return ok;
}

// The number is the last piece after the marker. A label without the marker or with a non-numeric
// last piece gives 0.
Integer TDiskManager::ZipDiskLabelToNum(const AnsiString& Label) {
  if (!HasZipDiskLabel(Label)) return 0;
  AnsiString rest = Label, piece;
  while (!rest.empty()) piece = GetToken(rest, ZipDiskLabelMarker);
  return IsNumeric(piece) ? StrToIntDef(piece, 0) : 0;
}

void TDiskManager::SetCheckSNChange(bool Value) {
  if (Value == FCheckSNChange) return;
  FCheckSNChange = Value;
  // The drive is examined before the test below, which needs its current type and serial number. A
  // request to watch is turned back to false unless the drive is a floppy or CD-ROM and
  // CheckPeriod is positive.
  ExamineDrive();
  FWatching = false;
  if (Value && CheckPeriod > 0 && (DriveType == dtFloppy || DriveType == dtCDROM)) {
    LastSerialNumber = SerialNumber;
    FWatching = true;
  } else {
    FCheckSNChange = false;
  }
}

void TDiskManager::DriveStateChecker() {
  ExamineDrive();
  if (SerialNumber != LastSerialNumber) LastSerialNumber = SerialNumber;
}
