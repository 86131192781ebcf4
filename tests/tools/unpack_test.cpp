// The unpack tool end to end: command line, output lines and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "unpack_run.h"
#include "zip_builder.h"

namespace {

using testutil::TempDir;

using unpacktest::Result;
using unpacktest::Unpack;

// Eight upper-case digits with leading zeros, as the tool prints a CRC: 0xABC becomes "00000ABC".
// The ninth byte holds the terminator.
std::string Hex8(std::uint32_t v) {
  char s[9];
  std::snprintf(s, sizeof s, "%08X", v);
  return s;
}

class UnpackTool : public ::testing::Test {
protected:
  void SetUp() override {
    // Runs before each test, in a folder of its own. One archive has an entry at the top and one
    // in a subfolder; the other puts a damaged entry before a good one, to show that the run goes
    // on after a failure.
    testutil::WriteFile(t.hostPath("good.zip"), ziptest::Build({{"a.txt", "alpha"}, {"d/b.txt", std::string(3000, 'b')}}));
    // Deflate block type 3 in the first entry.
    testutil::WriteFile(t.hostPath("bad.zip"),
                        ziptest::Build({{"bad.txt", "\x07\x00", 8, 0, 0x20, 0x5A2B6C00, 4, 0x1234}, {"ok.txt", "ok"}}));
  }
  TempDir t;
};

}  // namespace

TEST_F(UnpackTool, ExtractsIntoTheFolderAndReportsEveryEntry) {
  Result r = Unpack(t.host(), "-d out good.zip");
  EXPECT_EQ(r.status, 0);
  const std::string a = t.winPath("out/a.txt"), b = t.winPath("out/d/b.txt");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"kind atZip", "begin " + a, "end " + a + " pass", "begin " + b,
                                               "end " + b + " pass", "begun 2, passed 2, failed 0"}));
  EXPECT_EQ(testutil::ReadFile(t.hostPath("out/a.txt")), "alpha");
  EXPECT_EQ(testutil::ReadFile(t.hostPath("out/d/b.txt")), std::string(3000, 'b'));
  // A second run replaces what the first wrote.
  testutil::WriteFile(t.hostPath("out/a.txt"), "changed");
  // A name after the archive limits the run to that entry.
  EXPECT_EQ(Unpack(t.host(), "-d out good.zip a.txt").status, 0);
  EXPECT_EQ(testutil::ReadFile(t.hostPath("out/a.txt")), "alpha");
}

TEST_F(UnpackTool, DefaultFolderIsTheCurrentOne) {
  // The quotes keep the shell from expanding the pattern, so the tool matches it itself. It takes
  // in d/b.txt, so the star also covers the folder separator.
  EXPECT_EQ(Unpack(t.host(), "good.zip 'd*'").status, 0);
  EXPECT_EQ(testutil::ReadFile(t.hostPath("d/b.txt")), std::string(3000, 'b'));
  EXPECT_FALSE(testutil::HostExists(t.hostPath("a.txt")));
}

TEST_F(UnpackTool, FailedEntryGivesStatusOne) {
  Result r = Unpack(t.host(), "-m bad.zip");
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.lines.size(), 9u);
  // The first 16 characters are "entry bad.txt 4 ", so the cut removes just the CRC. The minimum
  // keeps resize from padding a shorter line with zero bytes.
  r.lines[6].resize(std::min<size_t>(r.lines[6].size(), 16));  // the bytes there are ok.txt's
  // With -m the begin and end lines carry the bare entry name, while the error line carries a full
  // Windows path.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"kind atZip", "begin bad.txt", "error 25109 " + t.winPath("bad.txt"),
                                               "end bad.txt fail", "begin ok.txt", "end ok.txt pass", "entry bad.txt 4 ",
                                               "entry ok.txt 2 " + Hex8(ziptest::Crc32("ok")),
                                               "begun 2, passed 1, failed 1"}));
}

TEST_F(UnpackTool, MemoryOutputListsSizesAndCrcs) {
  Result r = Unpack(t.host(), "-m good.zip");
  EXPECT_EQ(r.status, 0);
  // One kind line, a begin and an end for each of two entries, two entry lines and the summary
  // make eight, so the entry lines are at 5 and 6.
  ASSERT_EQ(r.lines.size(), 8u);
  EXPECT_EQ(r.lines[5], "entry a.txt 5 " + Hex8(ziptest::Crc32("alpha")));
  EXPECT_EQ(r.lines[6], "entry d/b.txt 3000 " + Hex8(ziptest::Crc32(std::string(3000, 'b'))));
  EXPECT_FALSE(testutil::HostExists(t.hostPath("a.txt")));
}

TEST_F(UnpackTool, PasswordsAreTriedInOrder) {
  if (testutil::Run("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "Debian's zip is not installed";
  testutil::WriteFile(t.hostPath("s.txt"), "secret text");
  ASSERT_EQ(testutil::Run("cd '" + t.host() + "' && zip -q -P pw2 e.zip s.txt"), 0);
  Result none = Unpack(t.host(), "-m e.zip");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.lines[2], "error 25270 s.txt OnGetPassword");
  // The wrong first password leaves no mark in the result: the entry counts as begun once and
  // passed once.
  Result ok = Unpack(t.host(), "-m -p pw1 -p pw2 e.zip");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.lines.back(), "begun 1, passed 1, failed 0");
}

TEST_F(UnpackTool, KindOnlyUsageAndUnreadableArchives) {
  EXPECT_EQ(Unpack(t.host(), "-t good.zip").lines, std::vector<std::string>{"kind atZip"});
  EXPECT_EQ(Unpack(t.host(), "-t good.zip").status, 0);
  // Status 2 means that the run could not start, here for no arguments, an unknown option and -d
  // without a folder, and below for archives that cannot be read. Failed entries give 1.
  EXPECT_EQ(Unpack(t.host(), "").status, 2);
  EXPECT_EQ(Unpack(t.host(), "-x good.zip").status, 2);
  EXPECT_EQ(Unpack(t.host(), "-d").status, 2);
  Result missing = Unpack(t.host(), "missing.zip");
  EXPECT_EQ(missing.status, 2);
  ASSERT_GE(missing.lines.size(), 2u);
  // The kind line is printed even when the archive cannot be opened, ahead of the error.
  EXPECT_EQ(missing.lines[0], "kind atFileOpenErr");
  EXPECT_EQ(missing.lines[1], "error 25242 " + t.winPath("missing.zip"));
  testutil::WriteFile(t.hostPath("junk.bin"), std::string(100, 'j'));
  Result junk = Unpack(t.host(), "junk.bin");
  EXPECT_EQ(junk.status, 2);
  EXPECT_EQ(junk.lines[0], "kind atUnknown");
}
