#include "platform/unace/hostpath.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

namespace unace {

namespace {
bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// The entry of `dir` whose name equals `name` ignoring case, or `name`.
std::string FindNoCase(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return name;
  std::string found = name;
  while (dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}
}  // namespace

// Drive letters map to the host root; backslashes become slashes; missing
// components are looked up without regard to case.
std::string HostPath(const std::string& windowsPath) {
  std::string p = windowsPath;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    p = p.substr(2);
    if (p.empty() || p[0] != '/') p = "/" + p;
  }
  if (p.empty() || Exists(p)) return p;
  std::string out = p[0] == '/' ? "/" : "";
  size_t i = out.size();
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i, j - i);
    if (!comp.empty()) {
      std::string dir = out;
      if (!dir.empty() && dir.back() != '/') dir += '/';
      std::string next = dir + comp;
      if (!Exists(next) && comp != "." && comp != "..") next = dir + FindNoCase(out, comp);
      out = next;
    }
    i = j + 1;
  }
  if (p.back() == '/' && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

}  // namespace unace
