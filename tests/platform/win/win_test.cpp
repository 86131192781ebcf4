/*
 * Checks the mapping between Windows paths and host paths through the drive table, along with OEM
 * text conversion and failing library look-ups. The path tests share a fixture that restores the
 * drive table, because a table set by one test would otherwise hold for the tests after it.
 * HostPath turns a Windows path into a host path, with an empty string for an unknown drive, and
 * WindowsPath goes the other way.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "TestUtil.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Windows.h"
#include "platform/win/winpath.h"

namespace {
// Puts the drive table back after a test.
class DriveTableTest : public ::testing::Test {
protected:
  testutil::SavedDriveTable saved_;
};
}  // namespace

TEST_F(DriveTableTest, DefaultTableMapsCToRoot) {
  unsetenv("INSTALLER_DRIVES");
  EXPECT_EQ(win::HostPath("C:\\usr\\bin"), "/usr/bin");
  EXPECT_EQ(win::HostPath("c:\\"), "/");
  EXPECT_EQ(win::HostPath("\\etc"), "/etc");
  EXPECT_EQ(win::HostPath("D:\\x"), "");  // unknown drive
  EXPECT_EQ(win::HostPath("\\\\server\\share\\x"), "");
  EXPECT_EQ(win::WindowsPath("/usr/bin"), "C:\\usr\\bin");
}

TEST_F(DriveTableTest, DeclaredDrivesAndCaseInsensitiveLookup) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("Disk/Sub Dir/File.TXT"), "x");
  win::SetDriveTable("C=/;E=" + t.hostPath("Disk") + "|removable|PKBACK# 001|1A2B3C4D;\\\\srv\\share=" + t.host());
  EXPECT_EQ(win::HostPath("E:\\sub dir\\file.txt"), t.hostPath("Disk/Sub Dir/File.TXT"));
  // Levels that exist take the host's spelling and the rest keep the one asked for: "SUB DIR"
  // becomes "Sub Dir", while "missing/x" stays. Forward slashes work as well.
  EXPECT_EQ(win::HostPath("e:/SUB DIR/missing/x"), t.hostPath("Disk/Sub Dir/missing/x"));
  EXPECT_EQ(win::HostPath("\\\\SRV\\share\\disk"), t.hostPath("Disk"));
  // ".." never climbs above the drive's root.
  EXPECT_EQ(win::HostPath("E:\\..\\..\\sub dir"), t.hostPath("Disk/Sub Dir"));
  // C, E and the share all contain this folder; the entry with the deepest folder, E, gives the
  // name.
  EXPECT_EQ(win::WindowsPath(t.hostPath("Disk/Sub Dir")), "E:\\Sub Dir");
  auto d = win::DriveOf("e:\\anything");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Kind, win::DriveKind::Removable);
  EXPECT_EQ(d->Label.value_or(""), "PKBACK# 001");
  EXPECT_EQ(d->Serial.value_or(0), 0x1A2B3C4Du);
  EXPECT_TRUE(FileExists("E:\\SUB DIR\\FILE.txt"));
  EXPECT_FALSE(FileExists("E:\\SUB DIR\\other.txt"));
}

TEST_F(DriveTableTest, RelativePathsFollowTheCurrentFolder) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("Rel/A.bin"), "x");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(t.host().c_str()), 0);
  // A relative path stays relative: its spelling is corrected, but the current folder is not put
  // in front.
  EXPECT_EQ(win::HostPath("rel\\a.BIN"), "Rel/A.bin");
  EXPECT_TRUE(FileExists("REL\\a.bin"));
  EXPECT_EQ(GetCurrentDir(), win::WindowsPath(t.host()));
  // The current folder belongs to the whole process, so it is set back before the temporary folder
  // is removed.
  ASSERT_EQ(chdir(old), 0);
}

TEST(OemToChar, Cp437ToUtf8) {
  char out[64];
  OemToCharA("A\x82\x9c\xe1\xdb", out);
  EXPECT_STREQ(out, "A\xC3\xA9\xC2\xA3\xC3\x9F\xE2\x96\x88");  // A é £ ß █
  EXPECT_EQ(AnsiToOem("\xC3\xA9x\xE2\x82\xAC"), "\x82x_");     // € is not in CP437
}

TEST(Library, MissingLibraryGivesNull) {
  EXPECT_EQ(LoadLibraryA("no-such-library.dll"), nullptr);
  EXPECT_EQ(GetLastError(), 126u);
  EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
}
