// Type detection and the string-resource reader on any file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // The first byte picks the end-record window; the rest is the file.
  if (size == 0) return 0;
  const int window = data[0] % 3;
  FILE* f = std::fopen(FilePath().c_str(), "wb");
  if (!f) std::abort();
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  static TUnBase reader(nullptr);
  if (window == 1) reader.SetZipCmntBufSize(2000);
  else if (window == 2) reader.SetZipCmntBufSize(32767);
  const std::string name = win::WindowsPath(FilePath());
  try {
    reader.SetArchiveFile(name);
  } catch (const EInOutError&) {
  }
  if (HMODULE m = LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {
    char text[64];
    for (UINT id : {0u, 1u, 2u, 3u, 4u, 15u, 16u, 17u, 255u, 40000u}) LoadStringA(m, id, text, sizeof text);
    FreeLibrary(m);
  }
  return 0;
}
