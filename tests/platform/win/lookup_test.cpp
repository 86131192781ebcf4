// Case-insensitive look-ups of names that do not exist yet, as an extraction
// makes them: asked for, created, asked for again in another spelling.
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "platform/rtl/Files.h"
#include "platform/win/winpath.h"

TEST(PathLookup, NamesMadeAfterAMissAreFoundInAnySpelling) {
  testutil::SavedDriveTable saved;
  unsetenv("INSTALLER_DRIVES");
  testutil::TempDir t;
  const std::string upper = t.winPath("Out\\ABC.TXT"), lower = t.winPath("out\\abc.txt");
  testutil::WriteFile(t.hostPath("Out/keep"), "");
  // Missed, then made in one spelling.
  EXPECT_EQ(win::HostPath(upper), t.hostPath("Out/ABC.TXT"));
  EXPECT_EQ(win::HostPath(upper), t.hostPath("Out/ABC.TXT"));
  File f;
  AssignFile(f, lower);
  Rewrite(f);
  CloseFile(f);
  EXPECT_EQ(win::HostPath(upper), t.hostPath("Out/abc.txt"));
  EXPECT_EQ(win::HostPath(t.winPath("OUT\\Abc.Txt")), t.hostPath("Out/abc.txt"));
  // A folder made between two look-ups of a file in it.
  EXPECT_EQ(win::HostPath(t.winPath("out\\new\\x")), t.hostPath("Out/new/x"));
  testutil::WriteFile(t.hostPath("Out/NEW/x"), "");
  EXPECT_EQ(win::HostPath(t.winPath("out\\new\\x")), t.hostPath("Out/NEW/x"));
}

TEST(PathLookup, DeepPathsResolveEachLevelThatExistsInAnySpelling) {
  testutil::SavedDriveTable saved;
  unsetenv("INSTALLER_DRIVES");
  testutil::TempDir t;
  std::string deepHost = "A/b/C";
  testutil::WriteFile(t.hostPath("A/b/C/keep"), "");
  // The existing levels in other spellings, then 3000 levels that do not exist.
  std::string ask = "a\\B\\c";
  for (int i = 0; i < 3000; ++i) {
    ask += "\\d" + std::to_string(i);
    deepHost += "/d" + std::to_string(i);
  }
  EXPECT_EQ(win::HostPath(t.winPath(ask)), t.hostPath(deepHost));
  // Existing as spelled down to the middle, then a level in another spelling.
  testutil::WriteFile(t.hostPath("A/b/C/d0/D1/x"), "");
  EXPECT_EQ(win::HostPath(t.winPath("A\\b\\C\\d0\\d1\\X\\y")), t.hostPath("A/b/C/d0/D1/x/y"));
  EXPECT_EQ(win::HostPath(t.winPath("A\\b\\C\\d0\\d1")), t.hostPath("A/b/C/d0/D1"));
  EXPECT_EQ(win::HostPath(t.winPath("A\\b\\C\\d0")), t.hostPath("A/b/C/d0"));
  EXPECT_EQ(win::HostPath(t.winPath("a\\b\\c\\D0\\d1\\x")), t.hostPath("A/b/C/d0/D1/x"));
}
