// Every archive of the shared fixtures, tested (and some extracted) through the C interface.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "tests/platform/unrar/rar_writer.h"
#include "tests/platform/unrar/unrar_test_util.h"

namespace rartest {
namespace {

// What one file entry must yield. Size and CRC-32 are checked on the unpacked bytes handed to the
// data callback, except for links, whose `crc` goes unread.
struct Expect {
  const char* name;  // CP437, '\' separators
  long size;         // -1: a symlink, `link` is its data
  uint32_t crc;
  const char* link = nullptr;
  const char* password = nullptr;  // per entry, when it differs from the archive's
};

// One archive and the outcome it must have. kGood demands exactly the listed entries; kRefused
// expects opening to fail; kDamaged expects it to open and then go wrong somewhere; kAnyEntries
// asks for at least one file entry and no failure. Directories are left out of `entries`, as the
// test does not count them.
struct Fixture {
  const char* file;
  const char* password;
  std::vector<Expect> entries;  // empty with `anyEntries`: every entry must pass
  enum Kind { kGood, kDamaged, kRefused, kAnyEntries } kind = kGood;
};

// Sets shared by several archives. They must stay above kFixtures, which copies them during its
// own initialization: variables of one source file are initialized in the order of their
// definition.
const std::vector<Expect> kScSet = {{"exe\\test.exe", 45056, 0xcfb109c8},
                                    {"jpg\\test.jpg", 40372, 0x088814e3},
                                    {"____.txt", 15498, 0x9bd160fa}};
const std::vector<Expect> kLaHtml = {{"LibarchiveAddingTest.html", 20111, 0x5e05a663},
                                     {"testdir\\LibarchiveAddingTest.html", 20111, 0x5e05a663},
                                     {"testdir\\test.txt", 20, 0xbec8a242},
                                     {"testlink", -1, 0, "LibarchiveAddingTest.html"}};
const std::vector<Expect> kLaWin = {{"test.txt", 16, 0x97d612f1},
                                    {"testdir\\test.txt", 16, 0x97d612f1},
                                    {"testshortcut.lnk", 441, 0x5b5cd737}};
const std::vector<Expect> kAbcd = {{"a.txt", 18, 0xee5a6e55}, {"b.txt", 18, 0xa9fa1485},
                                   {"c.txt", 18, 0x949a3d35}, {"d.txt", 18, 0x26bae125}};
const std::vector<Expect> kVols = {{"vols\\bigfile.txt", 205000, 0x509ad74c},
                                   {"vols\\smallfile.txt", 2050, 0xd08a1f86}};
const std::vector<Expect> kStest = {{"stest1.txt", 2048, 0xc5b7e6a2}, {"stest2.txt", 2048, 0xc5b7e6a2}};
const std::vector<Expect> kFooBar = {{"foo.txt", 16, 0xa6ad865c}, {"bar.txt", 16, 0xcd90e2be}};
const std::vector<Expect> kUnicode = {{"_________.txt", 2, 0x6751fc53}, {"____.txt", 2, 0x6751fc53}};

// Each row becomes one test. A row without a kind is kGood, so an empty entry list there would
// demand an archive without files.
const std::vector<Fixture> kFixtures = {
    {"la-test_rar_multivolume_multiple_files.part1.rar", nullptr,
     {{"LibarchiveAddingTest.html", 20111, 0x5e05a663}, {"LibarchiveAddingTest2.html", 20111, 0x5e05a663}}},
    {"la-test_read_format_rar.rar", nullptr,
     {{"test.txt", 20, 0xbec8a242}, {"testdir\\test.txt", 20, 0xbec8a242}, {"testlink", -1, 0, "test.txt"}}},
    {"la-test_read_format_rar3_lowdist_reset.rar", nullptr, {{"lowdist-reset.bin", 64, 0x6ff838dc}}},
    {"la-test_read_format_rar4_encrypted.rar", nullptr,
     {{"a.txt", 18, 0xee5a6e55}, {"b.txt", 18, 0xa9fa1485, nullptr, "password"},
      {"c.txt", 18, 0x949a3d35}, {"d.txt", 18, 0x26bae125, nullptr, "password2"}}},
    {"la-test_read_format_rar4_solid_encrypted.rar", "password", kAbcd},
    {"la-test_read_format_rar5_stored.rar", nullptr, {}, Fixture::kRefused},
    {"la-test_read_format_rar_compress_best.rar", nullptr, kLaHtml},
    {"la-test_read_format_rar_compress_normal.rar", nullptr, kLaHtml},
    {"la-test_read_format_rar_encryption_data.rar", "12345678", kFooBar},
    {"la-test_read_format_rar_encryption_header.rar", "12345678", {}, Fixture::kAnyEntries},
    {"la-test_read_format_rar_encryption_partially.rar", "12345678", kFooBar},
    {"la-test_read_format_rar_filter.rar", nullptr, {{"bsdcat.exe", 204288, 0x4db10349}}},
    {"la-test_read_format_rar_invalid1.rar", nullptr, {}, Fixture::kDamaged},
    {"la-test_read_format_rar_noeof.rar", nullptr, {{"test.txt", 20, 0xbec8a242}}},
    {"la-test_read_format_rar_sfx.exe", nullptr, kLaWin},
    {"la-test_read_format_rar_subblock.rar", nullptr, {{"test.txt", 20, 0xbec8a242}}},
    {"la-test_read_format_rar_unicode.rar", nullptr,
     {{"abcdefghijklmnopqrs___.txt", 16, 0x15b6d005},
      {"___\\_______\\______ ______.txt", 0, 0},
      {"___\\____", -1, 0, "漢字長いファイル名long-filename-in-漢字.txt"},
      {"___\\_________long-filename-in-__.txt", 5, 0x426f9ddc}}},
    {"la-test_read_format_rar_windows.rar", nullptr, kLaWin},
    {"rf-rar15-comment-lock.rar", nullptr, {{"FILE1.TXT", 7, 0xe27f07a9}, {"FILE2.TXT", 8, 0x3c4306f7}}},
    {"rf-rar15-comment.rar", nullptr, {{"FILE1.TXT", 7, 0xe27f07a9}, {"FILE2.TXT", 8, 0x3c4306f7}}},
    {"rf-rar2-unix-owner.rar", nullptr, {{"file.txt", 4, 0x7e3265a8}}},
    {"rf-rar202-comment-nopsw.rar", nullptr, {{"FILE1.TXT", 7, 0x7a197dba}, {"FILE2.TXT", 7, 0x785fc3e3}}},
    {"rf-rar202-comment-psw.rar", "password", {{"FILE1.TXT", 7, 0x7a197dba}, {"FILE2.TXT", 7, 0x785fc3e3}}},
    {"rf-rar3-comment-hpsw.rar", "password", {{"file1.txt", 0, 0}, {"file2.txt", 0, 0}}},
    {"rf-rar3-comment-plain.rar", nullptr, {{"file1.txt", 0, 0}, {"file2.txt", 0, 0}}},
    {"rf-rar3-comment-psw.rar", "password", {{"file1.txt", 0, 0}, {"file2.txt", 0, 0}}},
    {"rf-rar3-old.rar", nullptr, kVols},
    {"rf-rar3-readonly-unix.rar", nullptr, {{"ro_dir\\ro_file.txt", 9, 0x818d2276}}},
    {"rf-rar3-solid.rar", nullptr, kStest},
    {"rf-rar3-subdirs.rar", nullptr,
     {{"sub\\dir1\\file1.txt", 6, 0xe229f704}, {"sub\\dir2\\file2.txt", 6, 0xc904a4c7},
      {"sub\\with space\\long fn.txt", 8, 0x71b7247d}, {"sub\\\x81__\x94_\x8a\\file.txt", 5, 0x2fec89c1}}},
    {"rf-rar3-symlink-unix.rar", nullptr,
     {{"data.txt", 5, 0xe6c1c582}, {"data_link", -1, 0, "data.txt"}, {"random_link", -1, 0, "../random123"}}},
    {"rf-rar3-versions.rar", nullptr,
     {{"versioned.txt", 2, 0x55679ed1}, {"versioned.txt;1", 2, 0x6751fc53}, {"versioned.txt;2", 2, 0x4c7caf90}}},
    {"rf-rar3-vols.part1.rar", nullptr, kVols},
    {"rf-rar5-crc.rar", nullptr, {}, Fixture::kRefused},
    {"rf-rar5-crc.sfx", nullptr, {}, Fixture::kRefused},
    {"rf-rar5-hpsw.rar", nullptr, {}, Fixture::kRefused},
    {"rf-rar5-subdirs.rar", nullptr, {}, Fixture::kRefused},
    {"rf-seektest.rar", nullptr, kStest},
    {"rf-unicode.rar", nullptr, kUnicode},
    {"rf-unicode2.rar", nullptr, kUnicode},
    {"sc-Rar.encrypted_filesAndHeader.rar", "test", kScSet},
    {"sc-Rar.encrypted_filesOnly.rar", "test", kScSet},
    {"sc-Rar.jpeg.jpg", nullptr, kScSet},
    {"sc-Rar.malformed_512byte.rar", nullptr, {}, Fixture::kDamaged},
    {"sc-Rar.multi.part01.rar", nullptr, kScSet},
    {"sc-Rar.none.rar", nullptr, kScSet},
    {"sc-Rar.rar", nullptr, kScSet},
    {"sc-Rar.solid.rar", nullptr, kScSet},
    {"sc-Rar15.rar", nullptr,
     {{"EXE\\TEST.EXE", 45056, 0xcfb109c8}, {"JPG\\TEST.JPG", 40372, 0x088814e3}, {"TECT.TXT", 15498, 0x9bd160fa}}},
    {"sc-Rar2.multi.rar", nullptr, kScSet},
    {"sc-Rar2.rar", nullptr, kScSet},
    {"sc-Rar5.rar", nullptr, {}, Fixture::kRefused},
};

// GoogleTest finds this by argument type and prints the file name instead of the raw bytes of the
// struct.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.file; }

std::string fixturePath(const char* name) { return std::string(TEST_FIXTURES_DIR) + "/rar/" + name; }

// Takes either sign of a directory: the flags or the attributes. The flag mask has to match as a
// whole; some of its bits alone are not enough. With HostOS 3, which the test writer uses for its
// Unix modes, the type bits are compared, so 040755 & 0xF000 gives 0x4000; otherwise the DOS
// directory bit 0x10 decides.
bool isDirectory(const TRarHeaderRecord& h) {
  if ((h.Flags & RAR_FHD_DIRECTORY) == RAR_FHD_DIRECTORY) return true;
  return h.HostOS == 3 ? (h.FileAttr & 0xF000) == 0x4000 : (h.FileAttr & 0x10) != 0;
}

// Skips each test, rather than failing it, when the fixtures folder is absent, and empties the
// process-wide log so that nothing from an earlier test counts.
class UnrarFixtures : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    if (!std::filesystem::is_directory(std::string(TEST_FIXTURES_DIR) + "/rar"))
      GTEST_SKIP() << "fixtures folder " << TEST_FIXTURES_DIR << "/rar is absent";
    log().clear();
  }
};

// Walks the archive header by header, testing each file entry and collecting its bytes and result
// under its name, then judges the collection by the fixture's kind. Expectations are looked up by
// name, so the order of entries in the archive does not matter.
TEST_P(UnrarFixtures, EveryEntryDecodesToItsSizeAndCrc) {
  const Fixture& fx = GetParam();
  OpenArchive a(fixturePath(fx.file));
  if (fx.kind == Fixture::kRefused) {
    EXPECT_EQ(a.h, nullptr);
    EXPECT_EQ(a.result, unsigned(RAR_UNKNOWN_FORMAT));
    return;
  }
  ASSERT_NE(a.h, nullptr) << "open result " << a.result;
  std::string pw = fx.password ? fx.password : "";
  // Set before the first header is read, since an archive with encrypted headers cannot be listed
  // without it.
  if (fx.password) RARSetPassword(a.h, pw.data());
  std::map<std::string, std::pair<std::string, int>> got;  // name -> data, result
  TRarHeaderRecord h = {};
  int r, files = 0, failures = 0;
  while ((r = RARReadHeader(a.h, &h)) == 0) {
    if (isDirectory(h)) {
      // Skipping must succeed as well; directories have no data to compare and do not enter `got`
      // or `files`.
      EXPECT_EQ(RARProcessFile(a.h, RAR_SKIP, nullptr, nullptr), 0);
      continue;
    }
    // An entry's own password has to be set before the entry is processed. Nothing here resets it
    // afterwards; in la-test_read_format_rar4_encrypted.rar, b.txt and d.txt each bring their own.
    for (const Expect& e : fx.entries)
      if (e.password && h.FileName == std::string(e.name)) {
        std::string p = e.password;
        RARSetPassword(a.h, p.data());
      }
    // Without this, the bytes of earlier entries would precede this one's and upset both size and
    // CRC.
    log().data.clear();
    int pr = RARProcessFile(a.h, RAR_TEST, nullptr, nullptr);
    got[h.FileName] = {log().data, pr};
    files++;
    if (pr != 0) failures++;
  }
  if (fx.kind == Fixture::kDamaged) {
    // Damage may show in an entry's result or stop the header loop with something other than the
    // regular end; either will do.
    EXPECT_TRUE(failures > 0 || r != RAR_END_ARCHIVE) << "damaged archive passed";
    return;
  }
  EXPECT_EQ(r, RAR_END_ARCHIVE);
  if (fx.kind == Fixture::kAnyEntries) {
    EXPECT_GT(files, 0);
    EXPECT_EQ(failures, 0);
    return;
  }
  // Counts processed entries, not names: a repeated name would overwrite its slot in `got` but
  // still be counted here.
  EXPECT_EQ(size_t(files), fx.entries.size());
  for (const Expect& e : fx.entries) {
    auto it = got.find(e.name);
    if (it == got.end()) {
      std::string seen;
      for (auto& [n, v] : got) seen += "[" + n + "] ";
      ADD_FAILURE() << "missing " << e.name << "; seen " << seen;
      continue;
    }
    EXPECT_EQ(it->second.second, 0) << e.name;
    if (e.size < 0) {
      EXPECT_EQ(it->second.first, e.link) << e.name;
    } else {
      EXPECT_EQ(it->second.first.size(), size_t(e.size)) << e.name;
      EXPECT_EQ(crc32Of(it->second.first), e.crc) << e.name;
    }
  }
}

// Test names may hold just letters, digits and underscores, so "sc-Rar.rar" becomes "sc_Rar_rar".
// The extension is kept, which tells rf-rar5-crc.rar and rf-rar5-crc.sfx apart; new file names
// must stay distinct after the replacement.
INSTANTIATE_TEST_SUITE_P(Rar, UnrarFixtures, ::testing::ValuesIn(kFixtures), [](const auto& info) {
  std::string n = info.param.file;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

// Unix links become links when their target stays inside the tree, else files
// holding the target text.
TEST(UnrarFixtureFiles, SymbolicLinks) {
  if (!std::filesystem::is_directory(std::string(TEST_FIXTURES_DIR) + "/rar"))
    GTEST_SKIP() << "fixtures folder is absent";
  log().clear();
  TempDir tmp;
  OpenArchive a(fixturePath("rf-rar3-symlink-unix.rar"));
  ASSERT_NE(a.h, nullptr);
  TRarHeaderRecord h = {};
  // The loop ends at any nonzero result, whatever the reason, so the checks below are what catches
  // an entry that never came.
  while (RARReadHeader(a.h, &h) == 0) {
    std::string out = winPath(tmp / h.FileName);
    EXPECT_EQ(RARProcessFile(a.h, RAR_EXTRACT, nullptr, out.data()), 0) << h.FileName;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "data_link"));
  EXPECT_EQ(std::filesystem::read_symlink(tmp / "data_link"), "data.txt");
  // Reads through the link, which works only if data.txt was extracted beside it.
  EXPECT_EQ(readFile(tmp / "data_link"), readFile(tmp / "data.txt"));
  // The target ../random123 leads out of the folder, so a regular file with that text is expected.
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "random_link"));
  EXPECT_EQ(readFile(tmp / "random_link"), "../random123");
}

// An old-naming volume set extracted to files; the volumes are announced in order.
TEST(UnrarFixtureFiles, OldNamingSetExtractsToFiles) {
  if (!std::filesystem::is_directory(std::string(TEST_FIXTURES_DIR) + "/rar"))
    GTEST_SKIP() << "fixtures folder is absent";
  log().clear();
  TempDir tmp;
  OpenArchive a(fixturePath("rf-rar3-old.rar"));
  ASSERT_NE(a.h, nullptr);
  TRarHeaderRecord h = {};
  int n = 0;
  while (RARReadHeader(a.h, &h) == 0) {
    // Numbered outputs keep the archive's own names and folders out of this check: the first entry
    // goes to f0 and the second to f1.
    std::string out = winPath(tmp / ("f" + std::to_string(n++)));
    EXPECT_EQ(RARProcessFile(a.h, RAR_EXTRACT, nullptr, out.data()), 0) << h.FileName;
  }
  EXPECT_EQ(n, 2);
  EXPECT_EQ(crc32Of(readFile(tmp / "f0")), 0x509ad74cu);
  EXPECT_EQ(crc32Of(readFile(tmp / "f1")), 0xd08a1f86u);
  // The first volume is opened directly and is not announced; the two calls are for the second and
  // third. Asserted, because the next lines index into the list.
  ASSERT_EQ(log().volCalls.size(), 2u);
  EXPECT_EQ(log().volCalls[0].first, winPath(fixturePath("rf-rar3-old.r00")));
  EXPECT_EQ(log().volCalls[1].first, winPath(fixturePath("rf-rar3-old.r01")));
}

}  // namespace
}  // namespace rartest

namespace rartest {
namespace {

// A wrong or missing password never passes for data: entries fail with bad data.
TEST(UnrarFixturePasswords, WrongOrMissingPasswordFails) {
  if (!std::filesystem::is_directory(std::string(TEST_FIXTURES_DIR) + "/rar"))
    GTEST_SKIP() << "fixtures folder is absent";
  log().clear();
  TempDir tmp;
  // The null has to be cast, since the loop's list needs one common type. It stands for setting no
  // password at all, not for an empty one.
  for (const char* pw : {"wrong", static_cast<const char*>(nullptr)}) {
    OpenArchive a(fixturePath("sc-Rar.encrypted_filesOnly.rar"));
    ASSERT_NE(a.h, nullptr);
    std::string p = pw ? pw : "";
    if (pw) RARSetPassword(a.h, p.data());
    TRarHeaderRecord h = {};
    int encrypted = 0;
    while (RARReadHeader(a.h, &h) == 0) {
      if (isDirectory(h)) continue;
      // Makes sure the entry is encrypted; otherwise its failure would say nothing about
      // passwords.
      ASSERT_TRUE(h.Flags & RAR_FHD_ENCRYPTED) << h.FileName;
      std::string out = winPath(tmp / "x.out");
      EXPECT_EQ(RARProcessFile(a.h, RAR_EXTRACT, nullptr, out.data()), RAR_BAD_DATA) << h.FileName;
      // All entries share this output path, so a file left behind by one of them is noticed at
      // once.
      EXPECT_FALSE(std::filesystem::exists(tmp / "x.out"));
      encrypted++;
    }
    // The three entries of the archive must have been tried; a loop that ended early would
    // otherwise pass unseen.
    EXPECT_EQ(encrypted, 3);
  }
  // Encrypted headers: nothing can be listed.
  for (const char* pw : {"wrong", static_cast<const char*>(nullptr)}) {
    // Opening still succeeds here: the first header read is what fails, and it must leave the name
    // empty.
    OpenArchive a(fixturePath("sc-Rar.encrypted_filesAndHeader.rar"));
    ASSERT_NE(a.h, nullptr);
    std::string p = pw ? pw : "";
    if (pw) RARSetPassword(a.h, p.data());
    TRarHeaderRecord h = {};
    EXPECT_EQ(RARReadHeader(a.h, &h), RAR_BAD_DATA);
    EXPECT_EQ(h.FileName[0], 0);
  }
}

// The password loop: a wrong password, then the right one, for the same entry.
TEST(UnrarFixturePasswords, SecondAttemptOnTheSameEntry) {
  if (!std::filesystem::is_directory(std::string(TEST_FIXTURES_DIR) + "/rar"))
    GTEST_SKIP() << "fixtures folder is absent";
  log().clear();
  for (const char* file : {"la-test_read_format_rar_encryption_data.rar", "rf-rar202-comment-psw.rar"}) {
    OpenArchive a(fixturePath(file));
    ASSERT_NE(a.h, nullptr);
    TRarHeaderRecord h = {};
    int n = 0;
    while (RARReadHeader(a.h, &h) == 0) {
      std::string bad = "not it", good = strstr(file, "rar202") ? "password" : "12345678";
      // Both attempts follow a single header read, so the library has to go back to the start of
      // the entry's data by itself.
      RARSetPassword(a.h, bad.data());
      EXPECT_NE(RARProcessFile(a.h, RAR_TEST, nullptr, nullptr), 0) << file << " " << h.FileName;
      RARSetPassword(a.h, good.data());
      // The failed attempt may have handed over wrongly decrypted bytes; they must not count
      // toward the CRC.
      log().data.clear();
      EXPECT_EQ(RARProcessFile(a.h, RAR_TEST, nullptr, nullptr), 0) << file << " " << h.FileName;
      EXPECT_EQ(crc32Of(log().data), h.FileCRC);
      n++;
    }
    EXPECT_EQ(n, 2) << file;
  }
}

// A solid archive extracted in part: passed-over entries are decoded all the same.
TEST(UnrarFixtureFiles, SolidEntriesAfterSkippedOnes) {
  if (!std::filesystem::is_directory(std::string(TEST_FIXTURES_DIR) + "/rar"))
    GTEST_SKIP() << "fixtures folder is absent";
  log().clear();
  OpenArchive a(fixturePath("sc-Rar.solid.rar"));
  ASSERT_NE(a.h, nullptr);
  TRarHeaderRecord h = {};
  int n = 0;
  while (RARReadHeader(a.h, &h) == 0) {
    if (isDirectory(h)) continue;
    if (n++ < 2) continue;  // not processed: the next header read passes over it
    log().data.clear();
    EXPECT_EQ(RARProcessFile(a.h, RAR_TEST, nullptr, nullptr), 0) << h.FileName;
    // In a solid archive, decoding an entry depends on the data before it, so a right CRC for the
    // third entry shows that the two passed over were decoded.
    EXPECT_EQ(crc32Of(log().data), h.FileCRC);
  }
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace rartest
