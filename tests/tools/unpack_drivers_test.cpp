// unpack over the RAR and ACE drivers: volume sets, passwords, memory output.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "unpack_run.h"

namespace {

using unpacktest::Result;
using unpacktest::Unpack;

// Copies fixtures into the folder, writable (a file without write permission
// reads as on a read-only medium).
void Copy(const std::string& from, const std::vector<std::string>& names, const testutil::TempDir& t) {
  // The target folder must not hold the names yet, because copy_file fails on an existing file.
  // Write permission is added to the copied permissions and does not replace them.
  for (const std::string& n : names) {
    std::filesystem::copy_file(from + "/" + n, t.hostPath(n));
    std::filesystem::permissions(t.hostPath(n), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  }
}

}  // namespace

TEST(UnpackDrivers, ARarVolumeSetWithItsVolumes) {
  const std::string fx = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(fx);
  testutil::TempDir t;
  // All three volumes lie side by side, but only the first is named on the command line; the tool
  // has to find the others itself.
  Copy(fx + "/rar", {"rf-rar3-vols.part1.rar", "rf-rar3-vols.part2.rar", "rf-rar3-vols.part3.rar"}, t);
  Result r = Unpack(t.host(), "-d out rf-rar3-vols.part1.rar");
  EXPECT_EQ(r.status, 0);
  const std::string big = t.winPath("out/vols/bigfile.txt"), small = t.winPath("out/vols/smallfile.txt");
  // The volume lines fall between begin and end of the big file, because that entry runs across
  // all three volumes.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"kind atRar", "begin " + big, "volume " + t.winPath("rf-rar3-vols.part2.rar"),
                                               "volume " + t.winPath("rf-rar3-vols.part3.rar"), "end " + big + " pass",
                                               "begin " + small, "end " + small + " pass", "begun 2, passed 2, failed 0"}));
  // The full size shows that the parts were joined, which the pass line alone would not prove.
  EXPECT_EQ(testutil::ReadFile(t.hostPath("out/vols/bigfile.txt")).size(), 205000u);
  // A volume that is missing ends the entry and the status says so.
  std::filesystem::remove(t.hostPath("rf-rar3-vols.part3.rar"));
  // Extracts into a new folder, so files of the first run cannot be taken for output of this one.
  r = Unpack(t.host(), "-d again rf-rar3-vols.part1.rar");
  EXPECT_EQ(r.status, 1);
}

TEST(UnpackDrivers, PasswordsGoToTheDrivers) {
  const std::string fx = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(fx);
  testutil::TempDir t;
  Copy(fx + "/rar", {"la-test_read_format_rar_encryption_data.rar"}, t);
  Copy(fx + "/ace", {"wu-passwd.ace"}, t);
  // The status is checked beside the last line because the counts alone can mislead: without a
  // password nothing is begun and nothing counts as failed, yet the status is 1.
  struct Case {
    std::string args;
    int status;
    std::string last;
  } cases[] = {
      {"-m -p 12345678 la-test_read_format_rar_encryption_data.rar", 0, "begun 2, passed 2, failed 0"},
      {"-m la-test_read_format_rar_encryption_data.rar", 1, "begun 0, passed 0, failed 0"},
      // The only entry has begun after the first attempt: no second one.
      {"-m -p wrong -p pass wu-passwd.ace", 1, "begun 1, passed 0, failed 1"},
      {"-m -p pass wu-passwd.ace", 0, "begun 1, passed 1, failed 0"},
      {"-m wu-passwd.ace", 1, "begun 0, passed 0, failed 0"},
  };
  for (const Case& c : cases) {
    Result r = Unpack(t.host(), c.args);
    // back() needs at least one line, and a tool that did not start prints none.
    ASSERT_FALSE(r.lines.empty()) << c.args;
    EXPECT_EQ(r.lines.back(), c.last) << c.args;
    EXPECT_EQ(r.status, c.status) << c.args;
  }
}

TEST(UnpackDrivers, AnAceSetIntoMemory) {
  const std::string fx = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(fx);
  testutil::TempDir t;
  Copy(fx + "/ace", {"wu-multivolume.ace", "wu-multivolume.c00", "wu-multivolume.c01"}, t);
  Result r = Unpack(t.host(), "-m wu-multivolume.ace");
  EXPECT_EQ(r.status, 0);
  // Guards the look-ups below, which read the first line and the last two.
  ASSERT_GE(r.lines.size(), 3u);
  EXPECT_EQ(r.lines.front(), "kind atACE");
  EXPECT_EQ(r.lines.back(), "begun 77, passed 77, failed 0");
  // Each further volume is reported once for the whole run, not once for each of the 77 entries.
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "volume " + t.winPath("wu-multivolume.c00")), 1);
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "volume " + t.winPath("wu-multivolume.c01")), 1);
  // rfind with position 0 tests only the start of the line: it gives 0 when the line begins with
  // the word and npos otherwise.
  EXPECT_EQ(r.lines[r.lines.size() - 2].rfind("stream ", 0), 0u);
  // Memory output must leave no folder of the archive on the disk.
  EXPECT_FALSE(testutil::HostExists(t.hostPath("aclocal")));
}
