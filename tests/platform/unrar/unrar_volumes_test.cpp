// Stored archives made by the test writer: headers, output files, volumes and callbacks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "tests/platform/unrar/rar_writer.h"
#include "tests/platform/unrar/unrar_test_util.h"

namespace rartest {
namespace {

// Fills a string with reproducible pseudo-random bytes: the same seed gives the same data in every
// run. A linear congruential step in wrapping 32-bit arithmetic drives it, and the top byte is
// taken because the low bits of such a generator repeat after short periods.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 24);
  }
  return s;
}

// Entries of 15, 35000, 0 and 3000 bytes. At 10000 data bytes per volume they fill four volumes:
// big.bin has 9985 bytes in the first, 10000 in the second and third and 5015 in the fourth, where
// the directory and last.bin follow. Tests rely on these sizes and on this order.
std::vector<WriterEntry> sampleEntries() {
  return {{"first.txt", "hello, volumes\n"},
          {"dir\\big.bin", pattern(35000, 1)},
          {"dir", "", 040755},
          {"last.bin", pattern(3000, 2), 0100600}};
}

// Each test gets its own fixture object, and with it a new temporary folder and an empty log.
class UnrarStored : public ::testing::Test {
 protected:
  void SetUp() override { log().clear(); }
  TempDir tmp;
};

// Extracts every entry to out/<name>; returns the results of RARProcessFile by name.
std::vector<std::pair<std::string, int>> extractAll(OpenArchive& a, const std::string& outDir) {
  std::vector<std::pair<std::string, int>> res;
  TRarHeaderRecord h = {};
  int r;
  // RAR_BAD_DATA from the header read does not end the loop: a header with a wrong checksum still
  // fills the record, and its entry can be processed.
  while ((r = RARReadHeader(a.h, &h)) == 0 || r == RAR_BAD_DATA) {
    std::string name = h.FileName;
    std::string host = outDir + "/" + name;
    for (char& c : host)
      if (c == '\\') c = '/';
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    std::string win = winPath(host);
    std::string folder = winPath(std::filesystem::path(host).parent_path().string()) + "\\";
    // Tells directories by the Unix mode alone, which is enough for the writer's archives; they
    // are skipped, and their folders appear only as parents of extracted files.
    int pr = (h.FileAttr & 0xF000) == 0x4000 ? RARProcessFile(a.h, RAR_SKIP, nullptr, nullptr)
                                             : RARProcessFile(a.h, RAR_EXTRACT, folder.data(), win.data());
    res.emplace_back(name, pr);
  }
  EXPECT_EQ(r, RAR_END_ARCHIVE);
  return res;
}

// Follows one handle through extracting, testing, passing over and the end of the archive. The
// checks depend on the writer's order of entries, since headers come in sequence.
TEST_F(UnrarStored, SingleArchiveGivesRecordsAndFiles) {
  auto entries = sampleEntries();
  auto vols = writeStoredRar(tmp / "single", entries, 0, false);
  OpenArchive a(vols[0]);
  ASSERT_NE(a.h, nullptr);
  ASSERT_EQ(a.result, 0u);
  TRarHeaderRecord h = {};
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  EXPECT_STREQ(h.FileName, "first.txt");
  EXPECT_EQ(std::string(h.ArcName), winPath(vols[0]));
  EXPECT_EQ(h.UnpSize, 15u);
  EXPECT_EQ(h.PackSize, 15u);
  EXPECT_EQ(h.HostOS, 3u);
  EXPECT_EQ(h.FileAttr, 0100644u);
  EXPECT_EQ(h.FileCRC, crc32Of(entries[0].data));
  EXPECT_EQ(h.FileTime, entries[0].dosTime);
  EXPECT_EQ(h.Method, 0x30u);
  EXPECT_EQ(h.UnpVer, 20u);
  std::string out = winPath(tmp / "first.out");
  ASSERT_EQ(RARProcessFile(a.h, RAR_EXTRACT, nullptr, out.data()), 0);
  EXPECT_EQ(readFile(tmp / "first.out"), entries[0].data);
  // Extraction also passes the data to the callback, besides writing the file.
  EXPECT_EQ(log().data, entries[0].data);
  struct stat st;
  ASSERT_EQ(stat((tmp / "first.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  struct tm t = {};
  // DOS times carry no zone and are taken as local time, hence localtime_r. The top seven bits
  // count years from 1980 and bits 5 to 10 hold the minute, 26 for the default 0x5A2C6B4A.
  localtime_r(&st.st_mtime, &t);
  uint32_t dos = entries[0].dosTime;
  EXPECT_EQ(t.tm_year + 1900, int(1980 + (dos >> 25)));
  EXPECT_EQ(t.tm_min, int((dos >> 5) & 0x3F));

  // Test mode hands the data over without writing; skipping passes the entry.
  log().clear();
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  EXPECT_STREQ(h.FileName, "dir\\big.bin");
  ASSERT_EQ(RARProcessFile(a.h, RAR_TEST, nullptr, nullptr), 0);
  EXPECT_EQ(log().data, entries[1].data);
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  EXPECT_STREQ(h.FileName, "dir");
  EXPECT_EQ(h.Flags & RAR_FHD_DIRECTORY, unsigned(RAR_FHD_DIRECTORY));
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);  // the directory was passed over unprocessed
  EXPECT_STREQ(h.FileName, "last.bin");
  std::string out2 = winPath(tmp / "LAST.OUT");
  ASSERT_EQ(RARProcessFile(a.h, RAR_EXTRACT, nullptr, out2.data()), 0);
  ASSERT_EQ(stat((tmp / "LAST.OUT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RARReadHeader(a.h, &h), RAR_END_ARCHIVE);
  // Reading on past the end must keep giving the same answer.
  EXPECT_EQ(RARReadHeader(a.h, &h), RAR_END_ARCHIVE);
}

// With a null output name the library joins the folder and the entry's own name, so x\y.txt must
// land in dest/x.
TEST_F(UnrarStored, ExtractReplacesAnExistingFileAndJoinsFolderAndName) {
  auto vols = writeStoredRar(tmp / "a", {{"x\\y.txt", "new"}}, 0, false);
  std::filesystem::create_directories(tmp / "dest/x");
  // Longer than "new", so a file overwritten without being truncated would still show the old
  // tail.
  writeFile(tmp / "dest/x/y.txt", "an older and longer text");
  OpenArchive a(vols[0]);
  TRarHeaderRecord h = {};
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  std::string folder = winPath(tmp / "dest");
  ASSERT_EQ(RARProcessFile(a.h, RAR_EXTRACT, folder.data(), nullptr), 0);
  EXPECT_EQ(readFile(tmp / "dest/x/y.txt"), "new");
}

// Changes header bytes without recomputing the header checksum. The library must report
// RAR_BAD_DATA for such a header, yet fill the record and let the entry be extracted intact.
TEST_F(UnrarStored, RewrittenAttributeFieldGivesBadDataButStillExtracts) {
  auto entries = sampleEntries();
  std::vector<WrittenHeader> hdrs;
  auto vols = writeStoredRar(tmp / "attr", entries, 0, false, 1, &hdrs);
  // What the driver does to Unix archives: 0x20 into the attribute field.
  std::string v = readFile(vols[0]);
  for (size_t i : {size_t(0), size_t(1)}) {
    // The fixed part of a file header is 32 bytes long and its last four, 28 to 31, are the
    // attributes in little-endian order, so these writes store 0x00000020. A single archive has
    // one header per entry, which is why hdrs[i] belongs to entries[i].
    v[hdrs[i].offset + 28] = 0x20;
    v[hdrs[i].offset + 29] = v[hdrs[i].offset + 30] = v[hdrs[i].offset + 31] = 0;
  }
  writeFile(vols[0], v);
  OpenArchive a(vols[0]);
  auto res = extractAll(a, tmp / "out");
  ASSERT_GE(res.size(), 2u);
  for (auto& [name, r] : res) EXPECT_EQ(r, 0) << name;
  EXPECT_EQ(readFile(tmp / "out/dir/big.bin"), entries[1].data);
  EXPECT_EQ(readFile(tmp / "out/first.txt"), entries[0].data);

  // extractAll does not report header results, so a second handle checks the header read itself.
  OpenArchive b(vols[0]);
  TRarHeaderRecord h = {};
  ASSERT_EQ(RARReadHeader(b.h, &h), RAR_BAD_DATA);
  EXPECT_STREQ(h.FileName, "first.txt");
  EXPECT_EQ(h.HostOS, 3u);
  EXPECT_EQ(h.FileAttr, 0x20u);
  EXPECT_EQ(h.UnpSize, 15u);
  EXPECT_EQ(h.FileCRC, crc32Of(entries[0].data));
  std::string out = winPath(tmp / "again.txt");
  EXPECT_EQ(RARProcessFile(b.h, RAR_EXTRACT, nullptr, out.data()), 0);
  EXPECT_EQ(readFile(tmp / "again.txt"), entries[0].data);
  struct stat st;
  ASSERT_EQ(stat((tmp / "again.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0x20 is read as the DOS attribute it is
}

TEST_F(UnrarStored, DataCallbackAnsweringZeroStopsTheEntry) {
  auto entries = sampleEntries();
  auto vols = writeStoredRar(tmp / "stop", entries, 0, false);
  OpenArchive a(vols[0]);
  TRarHeaderRecord h = {};
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);  // dir\big.bin
  // Makes dataProc answer 0 to the first block; the extraction must then leave no partial file
  // behind.
  log().stopAfterBlocks = 0;
  std::string out = winPath(tmp / "big.out");
  EXPECT_EQ(RARProcessFile(a.h, RAR_EXTRACT, nullptr, out.data()), RAR_STOPPED);
  EXPECT_FALSE(std::filesystem::exists(tmp / "big.out"));
  // The archive goes on with the next entry.
  log().clear();
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  EXPECT_STREQ(h.FileName, "dir");
}

TEST_F(UnrarStored, DamagedContentFailsItsCheck) {
  auto entries = sampleEntries();
  std::vector<WrittenHeader> hdrs;
  auto vols = writeStoredRar(tmp / "crc", entries, 0, false, 1, &hdrs);
  std::string v = readFile(vols[0]);
  // The data begins after the 32 fixed bytes and the name, 11 bytes for dir\big.bin, so this flips
  // one bit 143 bytes past the header's start. The header checksum does not cover the data:
  // reading the header must succeed and processing must fail.
  v[hdrs[1].offset + 32 + entries[1].name.size() + 100] ^= 1;
  writeFile(vols[0], v);
  OpenArchive a(vols[0]);
  TRarHeaderRecord h = {};
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  std::string out = winPath(tmp / "big.out");
  EXPECT_EQ(RARProcessFile(a.h, RAR_EXTRACT, nullptr, out.data()), RAR_BAD_DATA);
  EXPECT_FALSE(std::filesystem::exists(tmp / "big.out"));
}

// Opening has to fail with a null handle and the code of each case. A complete RAR 4 marker with
// nothing behind it counts as a broken archive, not as an unknown format.
TEST_F(UnrarStored, RefusesWhatIsNoRar4Archive) {
  struct Case {
    const char* what;
    std::string bytes;
    uint32_t code;
  } cases[] = {
      {"RAR 5", std::string("Rar!\x1a\x07\x01\x00", 8) + std::string(40, '\x11'), RAR_UNKNOWN_FORMAT},
      {"later RAR", std::string("Rar!\x1a\x07\x02\x00", 8) + std::string(40, '\x11'), RAR_UNKNOWN_FORMAT},
      {"RAR 1.4", "RE~^" + std::string(40, '\0'), RAR_UNKNOWN_FORMAT},
      {"text", "just some text, no archive", RAR_UNKNOWN_FORMAT},
      {"empty", "", RAR_UNKNOWN_FORMAT},
      {"marker only", std::string("Rar!\x1a\x07\x00", 7), RAR_BAD_ARCHIVE},
  };
  for (const Case& c : cases) {
    writeFile(tmp / "x.rar", c.bytes);
    OpenArchive a(tmp / "x.rar");
    EXPECT_EQ(a.h, nullptr) << c.what;
    EXPECT_EQ(a.result, c.code) << c.what;
  }
  OpenArchive missing(tmp / "missing.rar");
  EXPECT_EQ(missing.h, nullptr);
  EXPECT_EQ(missing.result, unsigned(RAR_EOPEN));
}

// A naming scheme and the names it gives in a four-volume set. The first volume is left out, as
// the test opens it itself and it is not announced.
struct VolumeCase {
  const char* what;
  bool newNaming;
  int width;
  std::vector<std::string> expectNames;  // volume names after the first, as reported
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.what; }

class UnrarVolumes : public UnrarStored, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(UnrarVolumes, SplitEntriesJoinAcrossVolumes) {
  const VolumeCase& c = GetParam();
  auto entries = sampleEntries();
  auto vols = writeStoredRar(tmp / "set", entries, 10000, c.newNaming, c.width);
  // Ties the expected names to the writer's split: 38015 bytes at 10000 per volume need four
  // volumes, three of them after the first.
  ASSERT_EQ(vols.size(), c.expectNames.size() + 1);
  OpenArchive a(vols[0]);
  ASSERT_EQ(a.result, 0u);
  auto res = extractAll(a, tmp / "out");
  ASSERT_EQ(res.size(), 4u);
  for (auto& [name, r] : res) EXPECT_EQ(r, 0) << name;
  EXPECT_EQ(readFile(tmp / "out/dir/big.bin"), entries[1].data);
  EXPECT_EQ(readFile(tmp / "out/last.bin"), entries[3].data);
  // One announcement per volume after the first, in order, and no question, since all the files
  // are in place.
  ASSERT_EQ(log().volCalls.size(), c.expectNames.size());
  for (size_t i = 0; i < c.expectNames.size(); i++) {
    EXPECT_EQ(log().volCalls[i].first, winPath(tmp / c.expectNames[i]));
    EXPECT_EQ(log().volCalls[i].second, RAR_VOL_NOTIFY);
  }
}

// After a failed attempt the entry can be processed again without a new header
// (the driver's password loop does so), also when it had moved to later volumes.
TEST_P(UnrarVolumes, EntryProcessedAgainAfterAStop) {
  const VolumeCase& c = GetParam();
  auto entries = sampleEntries();
  auto vols = writeStoredRar(tmp / "set", entries, 10000, c.newNaming, c.width);
  OpenArchive a(vols[0]);
  TRarHeaderRecord h = {};
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  ASSERT_STREQ(h.FileName, "dir\\big.bin");
  log().stopAfterBlocks = 0;
  EXPECT_EQ(RARProcessFile(a.h, RAR_TEST, nullptr, nullptr), RAR_STOPPED);
  log().clear();
  std::string out = winPath(tmp / "big.out");
  // No header is read in between: the entry has to restart from its first part and then run on
  // through all four volumes.
  ASSERT_EQ(RARProcessFile(a.h, RAR_EXTRACT, nullptr, out.data()), 0);
  EXPECT_EQ(readFile(tmp / "big.out"), entries[1].data);
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  EXPECT_STREQ(h.FileName, "dir");
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  EXPECT_STREQ(h.FileName, "last.bin");
  log().clear();
  ASSERT_EQ(RARProcessFile(a.h, RAR_TEST, nullptr, nullptr), 0);
  EXPECT_EQ(log().data, entries[3].data);
  EXPECT_EQ(RARReadHeader(a.h, &h), RAR_END_ARCHIVE);
}

// Removes the third volume, so big.bin breaks off after the second. The callback first hears of
// the volume that opens and is then asked for the missing one; refusing ends the entry with
// RAR_BROKEN_CHAIN.
TEST_P(UnrarVolumes, MissingVolumeAsksAndEndsTheEntryWithBrokenChain) {
  const VolumeCase& c = GetParam();
  auto entries = sampleEntries();
  auto vols = writeStoredRar(tmp / "set", entries, 10000, c.newNaming, c.width);
  std::filesystem::remove(vols[2]);
  log().volAnswer = 0;
  OpenArchive a(vols[0]);
  TRarHeaderRecord h = {};
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  // first.txt lies wholly in the first volume, so this needs no volume change.
  ASSERT_EQ(RARProcessFile(a.h, RAR_TEST, nullptr, nullptr), 0);
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  EXPECT_STREQ(h.FileName, "dir\\big.bin");
  log().volAnswer = 1;  // volume 2 is there and answered
  std::string out = winPath(tmp / "big.out");
  // The data callback stops nothing here; the first answer of 0 is for the missing volume.
  log().volAnswer = 1;
  // Answer 1 to the notification of volume 2, 0 to the question for volume 3.
  struct Local {
    static int proc(char* name, int mode) {
      log().volCalls.emplace_back(name, mode);
      return mode == RAR_VOL_NOTIFY ? 1 : 0;
    }
  };
  // Replaces volProc, which OpenArchive installed; from here on the answers come from this
  // function and not from volAnswer.
  RARSetChangeVolProc(a.h, Local::proc);
  EXPECT_EQ(RARProcessFile(a.h, RAR_EXTRACT, nullptr, out.data()), RAR_BROKEN_CHAIN);
  EXPECT_FALSE(std::filesystem::exists(tmp / "big.out"));
  ASSERT_EQ(log().volCalls.size(), 2u);
  EXPECT_EQ(log().volCalls[0].second, RAR_VOL_NOTIFY);
  // expectNames starts at the second volume, so index 1 is the third, the removed vols[2].
  EXPECT_EQ(log().volCalls[1].first, winPath(tmp / c.expectNames[1]));
  EXPECT_EQ(log().volCalls[1].second, RAR_VOL_ASK);
}

TEST_P(UnrarVolumes, RenamedVolumeSuppliedByTheCallback) {
  const VolumeCase& c = GetParam();
  auto entries = sampleEntries();
  auto vols = writeStoredRar(tmp / "set", entries, 10000, c.newNaming, c.width);
  std::filesystem::rename(vols[1], tmp / "Moved.Vol");
  // volProc puts this name into the library's buffer when asked for the missing second volume,
  // while the file on disk is Moved.Vol.
  log().renameTo = winPath(tmp / "moved.vol");  // found without regard to case
  OpenArchive a(vols[0]);
  auto res = extractAll(a, tmp / "out");
  for (auto& [name, r] : res) EXPECT_EQ(r, 0) << name;
  EXPECT_EQ(readFile(tmp / "out/dir/big.bin"), entries[1].data);
  // Just the first two calls are pinned down: the question for the usual name, then the
  // announcement under the name supplied.
  ASSERT_GE(log().volCalls.size(), 2u);
  EXPECT_EQ(log().volCalls[0].first, winPath(tmp / c.expectNames[0]));
  EXPECT_EQ(log().volCalls[0].second, RAR_VOL_ASK);
  EXPECT_EQ(log().volCalls[1].first, log().renameTo);
  EXPECT_EQ(log().volCalls[1].second, RAR_VOL_NOTIFY);
}

// Here every volume exists and opens; the answer 0 to the announcement is what ends the entry, and
// no further volume may be tried.
TEST_P(UnrarVolumes, CallbackAnsweringZeroAfterOpeningStops) {
  const VolumeCase& c = GetParam();
  auto entries = sampleEntries();
  auto vols = writeStoredRar(tmp / "set", entries, 10000, c.newNaming, c.width);
  log().volAnswer = 0;
  OpenArchive a(vols[0]);
  TRarHeaderRecord h = {};
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  std::string out = winPath(tmp / "big.out");
  EXPECT_EQ(RARProcessFile(a.h, RAR_EXTRACT, nullptr, out.data()), RAR_BROKEN_CHAIN);
  EXPECT_FALSE(std::filesystem::exists(tmp / "big.out"));
  ASSERT_EQ(log().volCalls.size(), 1u);
  EXPECT_EQ(log().volCalls[0].second, RAR_VOL_NOTIFY);
}

TEST_P(UnrarVolumes, WithoutCallbackAMissingVolumeIsABrokenChain) {
  const VolumeCase& c = GetParam();
  auto vols = writeStoredRar(tmp / "set", sampleEntries(), 10000, c.newNaming, c.width);
  std::filesystem::remove(vols[1]);
  // The second argument leaves both callbacks uninstalled, so nobody can be asked for the missing
  // volume and the entry must fail by itself.
  OpenArchive a(vols[0], false);
  TRarHeaderRecord h = {};
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  ASSERT_EQ(RARProcessFile(a.h, RAR_SKIP, nullptr, nullptr), 0);
  ASSERT_EQ(RARReadHeader(a.h, &h), 0);
  EXPECT_EQ(RARProcessFile(a.h, RAR_TEST, nullptr, nullptr), RAR_BROKEN_CHAIN);
}

// `what` becomes part of the test name and so has to be alphanumeric. The width counts digits: 2
// turns part2 into part02. Old naming ignores it and starts at r00, which is the second volume.
INSTANTIATE_TEST_SUITE_P(
    Namings, UnrarVolumes,
    ::testing::Values(VolumeCase{"new", true, 1, {"set.part2.rar", "set.part3.rar", "set.part4.rar"}},
                      VolumeCase{"new2", true, 2, {"set.part02.rar", "set.part03.rar", "set.part04.rar"}},
                      VolumeCase{"old", false, 1, {"set.r00", "set.r01", "set.r02"}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace rartest
