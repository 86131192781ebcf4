#include "platform/win/winpath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/rtl/SysUtils.h"
#include "platform/win/mounts.h"

namespace win {
namespace {

constexpr const char* kSetting = "INSTALLER_DRIVES";

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

bool IEquals(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

// The system drive of the default table.
DriveEntry DefaultSystemDrive() { return {"C:", "/", DriveKind::Fixed, true, std::nullopt, std::nullopt}; }

std::vector<DriveEntry> Parse(const char* setting) {
  std::vector<DriveEntry> table;
  if (!setting) {
    table.push_back(DefaultSystemDrive());
    char letter = 'D';
    for (const MountEntry& m : RemovableMounts()) {
      if (letter > 'Z') break;
      table.push_back({std::string(1, letter++) + ":", m.MountPoint, m.Kind, true, std::nullopt, std::nullopt});
    }
    return table;
  }
  for (const std::string& item : Split(setting, ';')) {
    size_t eq = item.find('=');
    if (item.empty() || eq == std::string::npos || eq == 0) continue;
    DriveEntry d;
    d.Name = item.substr(0, eq);
    if (d.Name.size() == 1) d.Name += ':';
    d.Name = Upper(d.Name);
    std::vector<std::string> f = Split(item.substr(eq + 1), '|');
    d.Root = f[0];
    while (d.Root.size() > 1 && d.Root.back() == '/') d.Root.pop_back();
    if (d.Name.size() > 2) d.Kind = DriveKind::Remote;  // a share
    if (f.size() > 1 && !f[1].empty()) {
      const std::string& k = f[1];
      d.KindGiven = true;
      if (IEquals(k, "removable")) d.Kind = DriveKind::Removable;
      else if (IEquals(k, "remote")) d.Kind = DriveKind::Remote;
      else if (IEquals(k, "cdrom")) d.Kind = DriveKind::CDRom;
      else if (IEquals(k, "ramdisk")) d.Kind = DriveKind::RamDisk;
      else if (IEquals(k, "fixed")) d.Kind = DriveKind::Fixed;
      else d.KindGiven = false;
    } else if (d.Name.size() > 2) {
      d.KindGiven = true;
    }
    if (f.size() > 2) d.Label = f[2];
    if (f.size() > 3 && !f[3].empty()) d.Serial = static_cast<std::uint32_t>(std::strtoul(f[3].c_str(), nullptr, 16));
    table.push_back(d);
  }
  return table;
}

// Looks a component up in a host folder: the exact spelling when it exists,
// else the first entry equal to it without regard to ASCII case.
// Missing: the exact spelling is known not to exist. Found: whether either was there.
std::string Resolve(const std::string& dir, const std::string& comp, bool missing, bool& found) {
  found = true;
  if (comp == "." || comp == "..") return comp;
  std::string exact = (dir.empty() ? std::string() : (dir == "/" ? dir : dir + "/")) + comp;
  struct stat st{};
  if (!missing && lstat(exact.empty() ? "." : exact.c_str(), &st) == 0) return comp;
  found = false;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return comp;
  std::string name = comp;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, comp.c_str()) == 0) {
      name = e->d_name;
      found = true;
      break;
    }
  }
  closedir(d);
  return name;
}

std::string MapToHost(const std::string& p) { return HostPath(p); }
std::string MapToWindows(const std::string& p) { return WindowsPath(p); }

// Installs the mapping into the run-time library as soon as the program starts.
const bool kInstalled = (SetPathMapping(&MapToHost, &MapToWindows), true);

}  // namespace

std::vector<DriveEntry> DriveTable() { return Parse(std::getenv(kSetting)); }

void SetDriveTable(const std::string& setting) { setenv(kSetting, setting.c_str(), 1); }

std::optional<DriveEntry> DriveOf(const std::string& windowsPath) {
  std::string name;
  if (windowsPath.size() >= 2 && windowsPath[1] == ':') {
    name = Upper(windowsPath.substr(0, 2));
  } else if (windowsPath.size() >= 2 && windowsPath[0] == '\\' && windowsPath[1] == '\\') {
    size_t s1 = windowsPath.find('\\', 2);
    if (s1 == std::string::npos) return std::nullopt;
    size_t s2 = windowsPath.find('\\', s1 + 1);
    name = Upper(windowsPath.substr(0, s2));
  } else {
    name = "C:";
  }
  // The default table's C: needs no look at the mounted media.
  if (name == "C:" && !std::getenv(kSetting)) return DefaultSystemDrive();
  for (const DriveEntry& d : DriveTable())
    if (d.Name == name) return d;
  return std::nullopt;
}

std::string HostPath(const std::string& windowsPath) {
  (void)kInstalled;
  if (windowsPath.empty()) return "";
  std::string rest;
  std::string base;  // host folder the rest is relative to; empty: current folder
  bool absolute = false;
  if ((windowsPath.size() >= 2 && windowsPath[1] == ':') || (windowsPath.size() >= 2 && windowsPath[0] == '\\' && windowsPath[1] == '\\') ||
      windowsPath[0] == '\\' || windowsPath[0] == '/') {
    std::optional<DriveEntry> d = DriveOf(windowsPath);
    if (!d) return "";
    base = d->Root;
    absolute = true;
    if (windowsPath[1] == ':') rest = windowsPath.substr(2);
    else if (windowsPath[0] == '\\' && windowsPath.size() >= 2 && windowsPath[1] == '\\') rest = windowsPath.substr(d->Name.size());
    else rest = windowsPath;
  } else {
    rest = windowsPath;
  }
  // ".." climbs lexically and never above the drive's root, as on Windows.
  std::vector<std::string> comps;
  for (const std::string& raw : Split(rest, '\\')) {
    for (const std::string& comp : Split(raw, '/')) {
      if (comp.empty() || comp == ".") continue;
      if (comp == ".." && (absolute || !comps.empty())) {
        if (!comps.empty()) comps.pop_back();
        continue;
      }
      comps.push_back(comp);
    }
  }
  // Paths are built in place, so that long and deep paths cost their length.
  auto append = [](std::string& out, const std::string& name) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  };
  // The components of the longest prefix that exists as spelled need no
  // look-up; usually that is the whole path or all but its last component.
  // Every prefix of an existing path exists, so the rest is a binary search.
  std::string exact = absolute ? base : std::string();
  std::vector<size_t> ends{exact.size()};  // prefix i is exact[0, ends[i])
  for (const std::string& c : comps) {
    append(exact, c);
    ends.push_back(exact.size());
  }
  auto exists = [&](size_t i) {
    struct stat st{};
    return lstat(exact.substr(0, ends[i]).c_str(), &st) == 0;
  };
  size_t known = comps.size();
  if (known > 0 && !exists(known)) {
    --known;
    if (known > 0 && !exists(known)) {
      size_t lo = 0, hi = known - 1;  // prefix lo exists (prefix 0 is taken as given); the longest lies in [lo, hi]
      while (lo < hi) {
        const size_t mid = lo + (hi - lo + 1) / 2;
        if (exists(mid)) lo = mid;
        else hi = mid - 1;
      }
      known = lo;
    }
  }
  std::string out = exact.substr(0, ends[known]);
  // Below a component that is not there in any spelling nothing is there either.
  bool present = true;
  for (size_t i = known; i < comps.size(); ++i) append(out, present ? Resolve(out, comps[i], i == known, present) : comps[i]);
  if (out.empty()) out.assign(1, absolute ? '/' : '.');
  // Keep a trailing separator, as a folder name may be given with one.
  if (!rest.empty() && (rest.back() == '\\' || rest.back() == '/') && out.back() != '/') out += '/';
  return out;
}

std::string WindowsPath(const std::string& hostPath) {
  const DriveEntry* best = nullptr;
  std::vector<DriveEntry> table = DriveTable();
  for (const DriveEntry& d : table) {
    const std::string& r = d.Root;
    bool inside = hostPath == r || (r == "/" && !hostPath.empty() && hostPath[0] == '/') ||
                  (hostPath.size() > r.size() && hostPath.compare(0, r.size(), r) == 0 && hostPath[r.size()] == '/');
    if (inside && (!best || r.size() > best->Root.size())) best = &d;
  }
  if (!best) return hostPath;
  std::string rest = best->Root == "/" ? hostPath.substr(1) : hostPath.substr(std::min(hostPath.size(), best->Root.size() + 1));
  std::string out = best->Name + "\\";
  for (char c : rest) out += c == '/' ? '\\' : c;
  return out;
}

}  // namespace win
