// Helpers of the detection, drive and spanned-disk tests.
#pragma once
#include <cstdlib>
#include <string>

#include "TestUtil.h"
#include "archive/Qorbase.h"

namespace detecttest {

using Bytes = std::string;

// Restores the drive table (INSTALLER_DRIVES) when the test ends; starts
// from the default table.
class DriveTableGuard {
public:
  DriveTableGuard() {
    const char* s = std::getenv("INSTALLER_DRIVES");
    had_ = s != nullptr;
    if (s) saved_ = s;
    unsetenv("INSTALLER_DRIVES");
  }
  ~DriveTableGuard() {
    if (had_) setenv("INSTALLER_DRIVES", saved_.c_str(), 1);
    else unsetenv("INSTALLER_DRIVES");
  }
  DriveTableGuard(const DriveTableGuard&) = delete;
  DriveTableGuard& operator=(const DriveTableGuard&) = delete;

private:
  bool had_ = false;
  std::string saved_;
};

// A reader and a folder to put files in.
struct Detector {
  DriveTableGuard drives;
  testutil::TempDir t;
  TUnBase r{nullptr};
  // Writes the file and sets it as the archive; the detected kind.
  TArcType Detect(const std::string& name, const Bytes& content) {
    testutil::WriteFile(t.hostPath(name), content);
    return DetectFile(t.winPath(name));
  }
  TArcType DetectFile(const std::string& winName) {
    r.SetArchiveFile(winName);
    return r.ArcType();
  }
};

inline bool HaveTool(const std::string& name) {
  return testutil::Run("command -v " + name + " >/dev/null 2>&1") == 0;
}

}  // namespace detecttest
