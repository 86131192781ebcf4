/*
 * Reads the kernel's mount table and works out what kind of drive each mount is, using the
 * file-system type, the resolved device path and sysfs. HostMounts keeps the parsed table, kinds
 * included, in a cache behind a mutex; MountOf and RemovableMounts work on copies of it. Device
 * labels and UUIDs come from matching the links in the /dev/disk folders against a device's real
 * path. Lookups that fail give empty results instead of errors.
 */
#include "platform/win/mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

namespace win {
namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string DecodeOctal(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Limiting the first digit to 3 keeps the value within a byte. "\040" gives 0 * 64 + 4 * 8 + 0
    // = 32, a blank; a backslash without three fitting digits is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// udev escapes label bytes as \xHH.
std::string DecodeHex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4 && s[i + 1] == 'x' && HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An empty result means the path could not be resolved, and callers test for that before comparing
// paths.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return "";
  return buf;
}

std::string ReadWholeFd(int fd) {
  std::string text;
  char buf[8192];
  // The descriptor stays open between calls, so each read has to start again from the beginning.
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The name in a /dev/disk/by-* folder whose link resolves to the device.
std::string LinkNameFor(const char* folder, const std::string& devicePath) {
  std::string dev = RealPath(devicePath);
  if (dev.empty()) return "";
  DIR* d = opendir(folder);
  if (!d) return "";
  std::string found;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // Both sides are fully resolved, so relative links and device aliases compare equal. The raw
    // entry name is used for the lookup and unescaped only for the result.
    if (RealPath(std::string(folder) + "/" + e->d_name) == dev) {
      found = DecodeHex(e->d_name);
      break;
    }
  }
  closedir(d);
  return found;
}

// For /dev/sdb1 the sysfs link resolves to a folder ending in sdb/sdb1. The first "removable" file
// that can be read, in that folder or its parent, decides.
bool SysfsRemovable(const std::string& devicePath) {
  std::string dev = RealPath(devicePath);
  if (dev.compare(0, 5, "/dev/") != 0) return false;
  std::string node = RealPath("/sys/class/block/" + dev.substr(5));
  if (node.empty()) return false;
  // A partition has no flag of its own; its disk is the parent folder.
  for (const std::string& dir : {node, node.substr(0, node.rfind('/'))}) {
    int fd = open((dir + "/removable").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char c = '0';
    bool ok = read(fd, &c, 1) == 1;
    close(fd);
    if (ok) return c == '1';
  }
  return false;
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
  std::vector<MountEntry> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root point options [optional...] - fstype source superoptions
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string t; f >> t;) w.push_back(t);
    size_t dash = 0;
    // Optional fields vary in number, so the type and source are found from the "-" separator. In
    // "36 35 98:0 / /mnt rw - ext4 /dev/sda1 rw" it is word 6, the type word 7 and the source word
    // 8. Starting at 6 skips the fixed fields.
    for (size_t i = 6; i < w.size(); ++i)
      if (w[i] == "-") {
        dash = i;
        break;
      }
    if (w.size() < 7 || dash == 0 || dash + 2 >= w.size()) continue;
    // Decoding waits until the line has been split, as a decoded blank would break a path in two.
    // Fixed is a placeholder until HostMounts sets the kind.
    out.push_back({DecodeOctal(w[4]), w[dash + 1], DecodeOctal(w[dash + 2]), w[2], DriveKind::Fixed});
  }
  return out;
}

// If the open fails, fd stays negative, the empty cache is returned and the next call tries again.
// Returning a copy lets callers walk the table without holding the lock.
std::vector<MountEntry> HostMounts() {
  static std::mutex lock;
  static int fd = -1;
  static std::vector<MountEntry> cache;
  std::lock_guard<std::mutex> guard(lock);
  bool reread = false;
  if (fd < 0) {
    fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    reread = true;
  } else {
    // The zero timeout makes this a check that does not wait; the kernel flags a changed mount
    // table with POLLPRI and POLLERR.
    pollfd p{fd, POLLPRI, 0};
    reread = poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR));
  }
  if (fd >= 0 && reread) {
    cache = ParseMountInfo(ReadWholeFd(fd));
    for (MountEntry& m : cache) m.Kind = KindOfMount(m);
  }
  return cache;
}

std::optional<MountEntry> MountOf(const std::string& hostPath) {
  std::string p = RealPath(hostPath);
  if (p.empty()) return std::nullopt;
  std::optional<MountEntry> best;
  for (const MountEntry& m : HostMounts()) {
    const std::string& mp = m.MountPoint;
    // The character after the prefix must be a slash, so "/mnt/usb" does not claim "/mnt/usb2".
    // The root needs its own test because its slash is already part of the prefix.
    bool inside = p == mp || mp == "/" || (p.size() > mp.size() && p.compare(0, mp.size(), mp) == 0 && p[mp.size()] == '/');
    // Using >= lets the later of two mounts on the same folder win, as it covers the earlier one.
    if (inside && (!best || mp.size() >= best->MountPoint.size())) best = m;
  }
  return best;
}

bool IsNetworkFs(const std::string& t) {
  static const char* const kinds[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "coda", "9p",
                                      "ceph", "glusterfs", "lustre", "davfs", "fuse.sshfs", "fuse.rclone",
                                      "fuse.davfs2", "fuse.glusterfs", "fuse.s3fs"};
  for (const char* k : kinds)
    if (t == k) return true;
  return false;
}

bool IsCdFs(const std::string& t) { return t == "iso9660" || t == "udf"; }

DriveKind KindOfMount(const MountEntry& m) {
  if (IsNetworkFs(m.FsType)) return DriveKind::Remote;
  // Resolving the source lets an alias such as /dev/cdrom be recognised by its sr device. Sources
  // outside /dev/ leave dev empty, which skips the sysfs check.
  std::string dev = m.Source.compare(0, 5, "/dev/") == 0 ? RealPath(m.Source) : "";
  if (IsCdFs(m.FsType) || dev.compare(0, 7, "/dev/sr") == 0) return DriveKind::CDRom;
  if (!dev.empty() && SysfsRemovable(dev)) return DriveKind::Removable;
  return DriveKind::Fixed;
}

std::vector<MountEntry> RemovableMounts() {
  std::vector<MountEntry> out;
  for (const MountEntry& m : HostMounts()) {
    if (m.MountPoint == "/") continue;
    if (m.Kind != DriveKind::Removable && m.Kind != DriveKind::CDRom) continue;
    bool seen = false;
    // The later mount takes the earlier one's place in the list, so the order of the folders is
    // unchanged.
    for (MountEntry& o : out)
      if (o.MountPoint == m.MountPoint) {
        o = m;  // a later mount on the same folder hides the earlier one
        seen = true;
      }
    if (!seen) out.push_back(m);
  }
  return out;
}

std::string DeviceLabel(const std::string& devicePath) { return LinkNameFor("/dev/disk/by-label", devicePath); }
std::string DeviceUuid(const std::string& devicePath) { return LinkNameFor("/dev/disk/by-uuid", devicePath); }

std::optional<unsigned> SerialFromUuid(const std::string& uuid) {
  unsigned v = 0;
  int digits = 0;
  for (char c : uuid) {
    if (c == '-') continue;
    int h = HexDigit(c);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
    // Eight digits fill 32 bits, so "ABCD-1234" gives 0xABCD1234. Anything after the eighth digit
    // is not examined, while a character before it that is neither a hex digit nor a dash gives
    // nullopt.
    if (++digits == 8) return v;
  }
  return std::nullopt;
}

}  // namespace win
