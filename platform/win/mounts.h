// The host's mount table and file-system labels, as the drive and volume
// calls see them.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/win/winpath.h"

namespace win {

struct MountEntry {
  std::string MountPoint;  // host folder, escapes decoded
  std::string FsType;      // "ext4", "vfat", "nfs4", "fuse.sshfs", ...
  std::string Source;      // "/dev/sdb1", "server:/export", ...
  std::string Device;      // "major:minor"
  DriveKind Kind = DriveKind::Fixed;  // filled by HostMounts (KindOfMount)
};

// Lines of /proc/self/mountinfo, in the file's order; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);
// The mount table of this process with each mount's kind. Read once and again
// only after the kernel reports a change (the file is pollable), so lookups
// stay cheap.
std::vector<MountEntry> HostMounts();
// The mount that holds a host folder: the last mount whose point is the
// longest prefix of the folder's real path.
std::optional<MountEntry> MountOf(const std::string& hostPath);

bool IsNetworkFs(const std::string& fsType);
bool IsCdFs(const std::string& fsType);
// Kind of a mount: network file systems remote, CD file systems and sr devices
// CD-ROM, block devices that sysfs marks removable removable, else fixed.
DriveKind KindOfMount(const MountEntry& m);
// Mounts that the default drive table gives letters of their own (D: on).
std::vector<MountEntry> RemovableMounts();

// Label and UUID of a device by /dev/disk/by-label and /dev/disk/by-uuid
// (names there escape bytes as \xHH); empty when none.
std::string DeviceLabel(const std::string& devicePath);
std::string DeviceUuid(const std::string& devicePath);
// A volume serial number from a UUID text: its first 8 hexadecimal digits
// (all of a FAT serial "ABCD-1234"); nullopt when it has fewer.
std::optional<unsigned> SerialFromUuid(const std::string& uuid);

}  // namespace win
