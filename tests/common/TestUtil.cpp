/*
 * Gives tests a scratch folder, file access, shell commands and a restorable drive setting. Host
 * paths use '/', and TempDir translates them to the backslash form through win::WindowsPath.
 * TempDir and SavedDriveTable do their work in constructor and destructor, so a test's scope
 * decides when the folder goes and the setting returns.
 */
#include "TestUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win/winpath.h"

namespace testutil {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qortest-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so host_ is taken only afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  host_ = tmpl;
}

TempDir::~TempDir() {
  // Filesystem errors go to ec instead of being thrown from the destructor. A subfolder gets its
  // owner rights before increment opens it.
  std::error_code ec;
  // Make read-only entries removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(host_, ec); it != std::filesystem::recursive_directory_iterator();
       it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(host_, ec);
}

std::string TempDir::win() const {
  std::string w = win::WindowsPath(host_);
  if (w.empty() || w.back() != '\\') w += '\\';
  return w;
}

std::string TempDir::winPath(const std::string& rel) const {
  std::string r = rel;
  for (char& c : r)
    if (c == '/') c = '\\';
  return win() + r;
}

SavedDriveTable::SavedDriveTable() {
  const char* s = std::getenv("INSTALLER_DRIVES");
  // Keeps an unset variable apart from an empty one, so the destructor can restore either.
  had_ = s != nullptr;
  if (s) saved_ = s;
}

SavedDriveTable::~SavedDriveTable() {
  if (had_) setenv("INSTALLER_DRIVES", saved_.c_str(), 1);
  else unsetenv("INSTALLER_DRIVES");
}

std::string ReadFile(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  std::ostringstream ss;
  // A file that can't be opened yields an empty string, just as an empty file does.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& hostPath, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
  std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool HostExists(const std::string& hostPath) {
  struct stat st{};
  // lstat doesn't follow links, so a dangling symlink counts as existing.
  return lstat(hostPath.c_str(), &st) == 0;
}

int Run(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string FixturesDir() {
  const char* env = std::getenv("QOR_FIXTURES");
  std::string d = env && *env ? env : TEST_FIXTURES_DIR;
  struct stat st{};
  // The folder counts as present only if it holds MANIFEST.md.
  if (stat((d + "/MANIFEST.md").c_str(), &st) != 0) return "";
  return d;
}

}  // namespace testutil
