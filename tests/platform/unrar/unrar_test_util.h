// Helpers for driving the library through its C interface.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/unrar/unrar.h"

namespace rartest {

// Host path to the Windows-style form the library expects (C: is /).
inline std::string winPath(const std::string& host) {
  std::string w = "C:" + host;
  for (char& c : w)
    if (c == '/') c = '\\';
  return w;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "unrar-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

// Callbacks carry no context: their state is process-wide.
struct CallbackLog {
  std::vector<std::pair<std::string, int>> volCalls;  // name, mode
  std::string data;                                   // bytes handed to the data callback
  int dataCalls = 0;
  int stopAfterBlocks = -1;   // data callback answers 0 from this block on
  int volAnswer = 1;          // change-volume answer
  std::string renameTo;       // in mode 0: write this name and answer 1
  void clear() { *this = CallbackLog(); }
};
CallbackLog& log();
int dataProc(unsigned char* addr, int size);
int volProc(char* name, int mode);

struct OpenArchive {
  void* h = nullptr;
  uint32_t result = 0;
  explicit OpenArchive(const std::string& hostName, bool callbacks = true) {
    std::string w = winPath(hostName);
    TRarOpenRecord r = {};
    r.ArcName = w.data();
    r.OpenMode = RAR_OM_EXTRACT;
    h = RAROpenArchive(&r);
    result = r.OpenResult;
    if (h && callbacks) {
      RARSetProcessDataProc(h, dataProc);
      RARSetChangeVolProc(h, volProc);
    }
  }
  ~OpenArchive() {
    if (h) RARCloseArchive(h);
  }
};

}  // namespace rartest
