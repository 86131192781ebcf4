// The ZIP reader over arbitrary archive files: detection, both walks, the
// password order and every decoder, into memory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "archive/Qorunzip.h"
#include "platform/win/winpath.h"

namespace {

std::string ArchivePath() {
  const char* dir = std::getenv("TMPDIR");
  std::string d = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (dir && *dir ? dir : "/tmp");
  return d + "/fuzz_unzip." + std::to_string(getpid()) + ".zip";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static const std::string host = ArchivePath();
  static const std::string name = win::WindowsPath(host);
  FILE* f = std::fopen(host.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  TUnZIP r(nullptr);
  r.FileSpec().Add("*");
  r.Passwords().Add("secret");
  int asked = 0;
  r.OnGetPassword = [&](TObject*, const AnsiString&, AnsiString& pw, bool&) { pw = ++asked % 2 ? "x" : "secret"; };
  try {
    r.SetArchiveFile(name);
    TDecompMemoryStream stream;
    r.ExtractToMemoryStream(&stream);
  } catch (const Exception&) {
    // The run's own refusals (an unknown kind) leave Extract; nothing else may.
  }
  return 0;
}
