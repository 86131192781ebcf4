// Helpers for driving the library through its C interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/unace/unace.h"

namespace acetest {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What the callbacks saw and how they answer. The library's callbacks carry
// no context, so one recorder is active at a time.
struct Recorder {
  std::vector<std::pair<std::string, int>> volumes;  // name, mode
  std::string data;                                  // bytes of the current entry
  int dataCalls = 0;
  // Answer to a volume change; may rewrite the name (buffer of ACE_VOLNAME_SIZE).
  std::function<int(char* name, int mode)> onVolume = [](char*, int) { return 1; };
  // Data callback answers 0 once this many bytes have arrived (-1: never).
  long long stopAfter = -1;
};
extern Recorder* gRecorder;

struct Result {
  std::string name;
  uint32_t size = 0;
  uint32_t storedCrc = 0;
  uint32_t attr = 0;
  uint32_t flags = 0;
  int code = -1;      // ACEProcessFile result
  std::string data;   // what the data callback received
  std::string comment;
};

struct Listing {
  int openResult = -1;
  std::string comment;
  std::vector<Result> entries;
  int endCode = 0;    // the ACEReadHeader result that ended the walk
};

// Opens `path`, reads every header and processes each entry with `op`
// (ACE_EXTRACT writes to `outDir` + "/" + entry index).
Listing Walk(const std::string& path, int op, const char* password = nullptr, const std::string& outDir = "");

// The zlib/ZIP CRC-32 of `data`.
uint32_t ZipCrc(const std::string& data);

std::string ReadFile(const std::string& path);

}  // namespace acetest
