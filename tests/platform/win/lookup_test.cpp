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
