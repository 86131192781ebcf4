// Helpers the test suites share.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace testutil {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& host() const { return host_; }
  // The folder as the system's code names it ("C:\tmp\...\"), with a trailing backslash.
  std::string win() const;
  std::string hostPath(const std::string& rel) const { return host_ + "/" + rel; }
  std::string winPath(const std::string& rel) const;

private:
  std::string host_;
};

std::string ReadFile(const std::string& hostPath);
void WriteFile(const std::string& hostPath, const std::string& data);
bool HostExists(const std::string& hostPath);
// Runs a shell command; returns its exit status.
int Run(const std::string& command);
// Saves the drive table setting (INSTALLER_DRIVES) and puts it back when destroyed.
class SavedDriveTable {
public:
  SavedDriveTable();
  ~SavedDriveTable();
  SavedDriveTable(const SavedDriveTable&) = delete;
  SavedDriveTable& operator=(const SavedDriveTable&) = delete;

private:
  bool had_ = false;
  std::string saved_;
};

// Folder of the real archives made outside the project; empty when absent.
std::string FixturesDir();

}  // namespace testutil

#define SKIP_WITHOUT_FIXTURES(dir)                                                      \
  do {                                                                                  \
    if ((dir).empty()) GTEST_SKIP() << "fixtures folder not found: " TEST_FIXTURES_DIR; \
  } while (0)
