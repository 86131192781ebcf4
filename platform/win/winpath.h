// Windows-style paths on the host: the drive table and the path mapping.
//
// The drive table gives each drive letter a host folder as its root. By default
// C: is "/", and every mounted removable medium or CD (from the host's mount
// table) gets a further letter from D: on, in mount order. The setting
// INSTALLER_DRIVES (an environment variable, read at every lookup, so a test
// can change a label between two queries as a user changes disks) replaces
// the table:
//   INSTALLER_DRIVES="C=/;D=/media/disk|removable|PKBACK# 001|1A2B3C4D"
// Each entry is LETTER=ROOT, optionally followed by |KIND|LABEL|SERIAL, where
// KIND is fixed, removable, remote, cdrom or ramdisk and SERIAL is hexadecimal.
// What is not declared is taken from the host: a missing or empty KIND from
// the mount that holds ROOT, a missing LABEL and a missing or empty SERIAL from
// the device's file-system label and UUID ("E=/x|removable|" declares an empty
// label). A removable drive whose ROOT does not exist has no disk in it.
// A root may also be given for a network share: \\server\share=/host/folder
// (kind remote unless given).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace win {

enum class DriveKind { Fixed, Removable, Remote, CDRom, RamDisk };

struct DriveEntry {
  std::string Name;  // "C:" or "\\server\share"
  std::string Root;  // host folder
  DriveKind Kind = DriveKind::Fixed;
  bool KindGiven = false;                // false: GetDriveTypeA asks the host
  std::optional<std::string> Label;      // taken from the host when absent
  std::optional<std::uint32_t> Serial;   // taken from the host when absent
};

std::vector<DriveEntry> DriveTable();
// Replaces the table (sets INSTALLER_DRIVES, so child processes see it too).
void SetDriveTable(const std::string& setting);
// The entry of the drive that a Windows path names ("C:\x" -> C:); none for an unknown drive.
std::optional<DriveEntry> DriveOf(const std::string& windowsPath);

// Host path of a Windows-style path. Drive letters go through the drive table,
// backslashes become slashes, and each component that does not exist in the
// spelling given is looked up case-insensitively. A path without a drive is
// relative to the current folder (or, starting with "\", to the root of C:).
// An unknown drive or share gives an empty string.
std::string HostPath(const std::string& windowsPath);
// Windows-style path of a host path: the drive whose root holds it, longest root first.
std::string WindowsPath(const std::string& hostPath);

}  // namespace win
