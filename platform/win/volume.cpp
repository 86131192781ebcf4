// Drive kinds, volume information and free space over the drive table.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/win/Windows.h"
#include "platform/win/mounts.h"
#include "platform/win/winpath.h"

namespace {

// The table entry of a root: "C:", "C:\" or "\\server\share" with or without
// its backslash. Anything longer names a folder, not a root.
std::optional<win::DriveEntry> RootEntry(const char* rootPath) {
  if (!rootPath) return std::nullopt;
  std::string r = rootPath;
  if (r.size() >= 2 && r[1] == ':') {
    // Three characters pass only when the third is a separator, so "C:\" and "C:/" are roots while
    // "C:x" and "C:\x" are not.
    if (r.size() > 3 || (r.size() == 3 && r[2] != '\\' && r[2] != '/')) return std::nullopt;
  } else if (r.size() >= 2 && r[0] == '\\' && r[1] == '\\') {
    size_t s1 = r.find('\\', 2);
    if (s1 == std::string::npos || s1 == 2) return std::nullopt;
    size_t s2 = r.find('\\', s1 + 1);
    // The share name must not be empty, and a backslash after it must be the last character. For
    // "\\srv\data\" s1 is 5 and s2 is 10, and 10 + 1 equals the size of 11, so it passes.
    if (s2 == s1 + 1 || (s2 != std::string::npos && s2 + 1 != r.size())) return std::nullopt;
  } else {
    // DriveOf takes a path without a drive as one on C:, so names such as "\" or "folder" have to
    // be turned away before it is asked.
    return std::nullopt;
  }
  return win::DriveOf(r);
}

UINT KindCode(win::DriveKind k) {
  switch (k) {
    case win::DriveKind::Removable: return DRIVE_REMOVABLE;
    case win::DriveKind::Remote: return DRIVE_REMOTE;
    case win::DriveKind::CDRom: return DRIVE_CDROM;
    case win::DriveKind::RamDisk: return DRIVE_RAMDISK;
    case win::DriveKind::Fixed: break;
  }
  return DRIVE_FIXED;
}

// The drive's folder, when it can be read; else the error number, which for a
// drive with removable media means that no disk is in it.
bool RootReady(const win::DriveEntry& d, struct statvfs& vfs) {
  struct stat st{};
  int err = 0;
  if (stat(d.Root.c_str(), &st) != 0) err = errno;
  else if (!S_ISDIR(st.st_mode)) err = ENOTDIR;
  else if (statvfs(d.Root.c_str(), &vfs) != 0) err = errno;
  if (err == 0) return true;
  const bool media = d.KindGiven && (d.Kind == win::DriveKind::Removable || d.Kind == win::DriveKind::CDRom);
  // A declared removable or CD drive whose folder is missing, or is not a folder, reports
  // ENOMEDIUM. Other errors, such as EACCES, keep their number, and so does ENOENT on a fixed
  // drive or on one whose kind was left to the host.
  SetLastError(static_cast<WinDWORD>(media && (err == ENOENT || err == ENOTDIR) ? ENOMEDIUM : err));
  return false;
}

// The entry of a root whose folder can be read, with its statvfs.
bool ReadyDrive(const char* rootPath, std::optional<win::DriveEntry>& d, struct statvfs& vfs) {
  d = RootEntry(rootPath);
  if (!d) {
    SetLastError(ENOENT);
    return false;
  }
  return RootReady(*d, vfs);
}

// Maps the host's type name to the Windows one. A type not listed is returned in ASCII capitals,
// so "ext4" becomes "EXT4".
std::string FileSystemName(const std::string& fsType) {
  if (fsType == "vfat" || fsType == "msdos") return "FAT32";
  if (fsType == "ntfs" || fsType == "ntfs3" || fsType == "fuseblk") return "NTFS";
  if (fsType == "exfat") return "exFAT";
  if (fsType == "iso9660") return "CDFS";
  std::string s = fsType;
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Cuts text that does not fit instead of failing: "BACKUP" into 4 bytes gives "BAC" and the
// terminator. Size 0 must leave first, because size - 1 would wrap around to a huge length.
void CopyOut(const std::string& s, char* buf, WinDWORD size) {
  if (!buf || size == 0) return;
  size_t n = std::min<size_t>(s.size(), size - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
}

// Clamps instead of truncating: 0x100000000 becomes 0xFFFFFFFF, where a plain cast would give 0.
WinDWORD Cap32(unsigned long long v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<WinDWORD>(v); }

}  // namespace

UINT GetDriveTypeA(const char* rootPath) {
  std::optional<win::DriveEntry> d = RootEntry(rootPath);
  if (!d) return DRIVE_NO_ROOT_DIR;
  // A declared kind is answered without touching the folder, so a removable drive with no disk in
  // it is still DRIVE_REMOVABLE.
  if (d->KindGiven) return KindCode(d->Kind);
  std::optional<win::MountEntry> m = win::MountOf(d->Root);
  return m ? KindCode(m->Kind) : DRIVE_NO_ROOT_DIR;
}

BOOL GetVolumeInformationA(const char* rootPath, char* volumeName, WinDWORD volumeNameSize, WinDWORD* serialNumber,
                           WinDWORD* maxComponentLength, WinDWORD* fileSystemFlags, char* fileSystemName,
                           WinDWORD fileSystemNameSize) {
  std::optional<win::DriveEntry> d;
  struct statvfs vfs{};
  // On failure the last error is already set and none of the caller's buffers has been written.
  if (!ReadyDrive(rootPath, d, vfs)) return 0;
  std::optional<win::MountEntry> m = win::MountOf(d->Root);
  const std::string source = m ? m->Source : "";
  const std::string fsType = m ? m->FsType : "";

  // A declared label wins even when it is empty; the device is asked only when the entry has none.
  std::string label = d->Label ? *d->Label : win::DeviceLabel(source);
  // The serial comes from the drive table, else from the device's UUID, else from the low 32 bits
  // of the file-system id. A declared serial of 0 counts as given.
  WinDWORD serial = 0;
  if (d->Serial) serial = *d->Serial;
  else if (auto s = win::SerialFromUuid(win::DeviceUuid(source))) serial = *s;
  else serial = static_cast<WinDWORD>(vfs.f_fsid);
  WinDWORD flags = FILE_CASE_PRESERVED_NAMES;
  if (fsType != "vfat" && fsType != "msdos" && fsType != "exfat" && fsType != "ntfs" && fsType != "ntfs3" && fsType != "fuseblk")
    flags |= FILE_CASE_SENSITIVE_SEARCH;
  if (vfs.f_flag & ST_RDONLY) flags |= FILE_READ_ONLY_VOLUME;

  CopyOut(label, volumeName, volumeNameSize);
  CopyOut(FileSystemName(fsType), fileSystemName, fileSystemNameSize);
  if (serialNumber) *serialNumber = serial;
  if (maxComponentLength) *maxComponentLength = static_cast<WinDWORD>(vfs.f_namemax);
  if (fileSystemFlags) *fileSystemFlags = flags;
  return 1;
}

BOOL GetDiskFreeSpaceA(const char* rootPath, WinDWORD* sectorsPerCluster, WinDWORD* bytesPerSector, WinDWORD* freeClusters,
                       WinDWORD* totalClusters) {
  std::optional<win::DriveEntry> d;
  struct statvfs vfs{};
  if (!ReadyDrive(rootPath, d, vfs)) return 0;
  // statvfs counts its blocks in units of f_frsize, so that is the cluster size to pair with the
  // counts below; f_bsize only stands in when it is 0.
  unsigned long cluster = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  if (cluster == 0) cluster = 512;
  // Sectors times bytes must give the cluster size again: 4096 becomes 8 sectors of 512, while a
  // size that 512 does not divide, such as 1000, becomes one sector of 1000.
  const WinDWORD sector = cluster % 512 == 0 ? 512 : static_cast<WinDWORD>(cluster);
  if (sectorsPerCluster) *sectorsPerCluster = Cap32(cluster / sector);
  if (bytesPerSector) *bytesPerSector = sector;
  // f_bavail leaves out the blocks reserved for privileged users, so the figure is what an
  // ordinary process can fill.
  if (freeClusters) *freeClusters = Cap32(vfs.f_bavail);
  if (totalClusters) *totalClusters = Cap32(vfs.f_blocks);
  return 1;
}

HANDLE CreateFileA(const char*, WinDWORD, WinDWORD, void*, WinDWORD, WinDWORD, HANDLE) {
  SetLastError(ENOENT);
  return INVALID_HANDLE_VALUE;
}

// Fails for every request, and clears the returned count first so that a caller does not read a
// stale length.
BOOL DeviceIoControl(HANDLE, WinDWORD, void*, WinDWORD, void*, WinDWORD, WinDWORD* returned, void*) {
  if (returned) *returned = 0;
  SetLastError(EBADF);
  return 0;
}

// No handle of this layer is ever valid (CreateFileA opens nothing).
BOOL CloseHandle(HANDLE) {
  SetLastError(EBADF);
  return 0;
}
