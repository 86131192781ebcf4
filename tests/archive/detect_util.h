// Helpers of the detection, drive and spanned-disk tests.
#pragma once
#include <cstdlib>
#include <string>

#include "TestUtil.h"
#include "archive/Qorbase.h"

namespace detecttest {

using Bytes = std::string;

// Starts from the default drive table and puts the setting back at the end.
struct DriveTableGuard {
  testutil::SavedDriveTable saved;
  DriveTableGuard() { unsetenv("INSTALLER_DRIVES"); }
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

// n bytes of numbered text lines.
inline std::string SampleText(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the sample text\n";
  s.resize(n);
  return s;
}

inline bool HaveTool(const std::string& name) {
  return testutil::Run("command -v " + name + " >/dev/null 2>&1") == 0;
}

}  // namespace detecttest
