// Type detection and the string-resource reader on any file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/Qorbase.h"
#include "platform/win/Windows.h"
#include "platform/win/winpath.h"

namespace {
const std::string& FilePath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/fuzz-detect-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) std::abort();
    return std::string(dir) + "/input.bin";
  }();
  return path;
}

// Whether an open descriptor of the process names a file in Folder.
bool HoldsFileIn(const std::string& Folder) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
    if (!lec && target.compare(0, Folder.size() + 1, Folder + "/") == 0) return true;
  }
  return false;
}

void Detect(TUnBase& reader, const std::string& name) {
  try {
    reader.SetArchiveFile(name);
  } catch (const EInOutError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // The first byte picks the end-record window; the rest is the file.
  if (size == 0) return 0;
  const int window = data[0] % 3;
  FILE* f = std::fopen(FilePath().c_str(), "wb");
  if (!f) std::abort();
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  const std::string folder = std::filesystem::path(FilePath()).parent_path().string();
  // The same file also on a removable disk labelled as a disk of a spanned
  // set, where the floppy and label branches of detection run.
  static const bool drives = (win::SetDriveTable("C=/;R=" + folder + "|removable|PKBACK# 001|1234ABCD"), true);
  (void)drives;
  static TUnBase reader(nullptr);
  static TUnBase removable(nullptr);
  if (window == 1) reader.SetZipCmntBufSize(2000);
  else if (window == 2) reader.SetZipCmntBufSize(32767);
  // Named through C: (the longest root would give R:).
  std::string name = "C:" + FilePath();
  for (char& c : name)
    if (c == '/') c = '\\';
  Detect(reader, name);
  Detect(removable, "R:\\input.bin");
  // Detection closes the archive on every path.
  if (HoldsFileIn(folder)) std::abort();
  if (HMODULE m = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
    char text[64];
    for (UINT id : {0u, 1u, 2u, 3u, 4u, 15u, 16u, 17u, 255u, 40000u}) LoadStringA(m, id, text, sizeof text);
    FreeLibrary(m);
  }
  return 0;
}
