// Real ACE archives made outside the project, through the C interface.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "unace_test_util.h"

namespace acetest {
namespace {

// TEST_FIXTURES_DIR is a macro that the build must define as a string literal.
const std::string kDir = std::string(TEST_FIXTURES_DIR) + "/ace";

// GTEST_SKIP returns from the function it is expanded in, so this has to stand directly in a test
// body. In a helper it would leave only the helper, and the test would run on.
#define REQUIRE_FIXTURES()                                                      \
  if (!std::filesystem::exists(kDir)) GTEST_SKIP() << "fixtures folder absent: " << kDir

struct Expected {
  // Written with '/', since the test converts the archive's backslashes before it looks a name up.
  std::string name;
  uint32_t size;
  uint32_t crc;  // as in ZIP headers
};

struct Case {
  // File name below the fixtures folder. It also serves as the MANIFEST heading to search for and
  // as the source of the test's name.
  const char* archive;
  // With null, Walk makes no ACESetPassword call at all.
  const char* password;
  std::vector<Expected> files;  // empty: taken from the MANIFEST's entry list
};

// The two lists describe the same three files. Only the first name differs, "Tect.txt.txt" here
// and "Tect.txt" below, depending on the archive.
const std::vector<Expected> kSharp = {
    {"Tect.txt.txt", 15498, 0x9bd160fa}, {"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}};
const std::vector<Expected> kSharpShort = {
    {"Tect.txt", 15498, 0x9bd160fa}, {"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}};

// Only files are listed; directory entries are checked without an expectation. The archive names
// must stay distinct even after punctuation is replaced by '_', because the test names are built
// from them and gtest refuses duplicates.
const Case kCases[] = {
    {"ft-fixture.ace", nullptr, {{"empty.txt", 0, 0}}},
    {"px-t.ace", nullptr, {{"t/t.txt", 2, 0x3224b088}}},
    {"rd-1.ace", nullptr, {{"Users/vs/Desktop/demo1.txt", 6, 0x0972d361}, {"c:/c:/c2/demo123/demo2.txt", 4, 0xe4660723}}},
    {"sc-Ace.encrypted.ace", "test", kSharpShort},
    {"sc-Ace.method1-solid.ace", nullptr, kSharp},
    {"sc-Ace.method1.ace", nullptr, kSharp},
    {"sc-Ace.method2-solid.ace", nullptr, kSharp},
    {"sc-Ace.method2.ace", nullptr, kSharp},
    {"sc-Ace.store.ace", nullptr, kSharp},
    {"sc-Ace.store.largefile.ace", nullptr, {{"alice29.txt", 152089, 0x66007dba}}},
    {"sc-Ace.store.split.ace", nullptr, kSharpShort},
    {"sf-ace_nested.ace", nullptr, {{"b00/ace.txt", 8, 0x135fbd38}}},
    {"sf-ace_nested2.ace", nullptr, {{"derp/b00/ace.txt", 8, 0x135fbd38}}},
    {"sf-ace_plain.ace", nullptr, {{"ace.txt", 8, 0x135fbd38}}},
    {"wu-ALCHT.ACE", nullptr, {{"slots.crd", 103688, 0x0ec051fd}}},
    {"wu-Patch.ace", nullptr, {{"Patch.exe", 3072, 0x5443b831}}},
    {"wu-onefile.ace", nullptr, {{"CHANGES.LOG", 38729, 0xb8a7cc4e}}},
    {"wu-passwd.ace", "pass", {{"passwd.m4", 15859, 0xd21da4a2}}},
    {"wu-passwd2.ace", "1234", {{"passwd2.m4", 15859, 0x1ece60ab}}},
    {"wu-trps.ace", nullptr, {{"CRT30KG.exe", 13312, 0xe6a1b63b}}},
    {"wu-ZGFX2.ace", nullptr, {}},
    {"wu-dir2.ace", nullptr, {}},
    {"wu-multivol2.ace", nullptr, {}},
    {"wu-multivolume.ace", nullptr, {}},
    {"wu-zdir.ace", nullptr, {}},
};

// The "name size crc" list under "### <archive>" in the fixtures' MANIFEST.
std::vector<Expected> ManifestList(const std::string& archive) {
  // A MANIFEST that cannot be opened gives no lines and so an empty list, which the calling test
  // reports as missing expectations.
  std::ifstream f(std::string(TEST_FIXTURES_DIR) + "/MANIFEST.md");
  std::string line;
  bool in = false, block = false;
  std::vector<Expected> out;
  while (std::getline(f, line)) {
    // A heading opens the wanted section or, once inside it, ends the search. The space required
    // after the archive name keeps a longer name with the same beginning from matching, so the
    // heading must have some text after the name.
    if (line.rfind("### ", 0) == 0) {
      if (in) break;
      in = line.rfind("### " + archive + " ", 0) == 0;
      continue;
    }
    if (!in) continue;
    // The first fence in the section starts the list and the second ends it. Prose between the
    // heading and the first fence is ignored.
    if (line.rfind("```", 0) == 0) {
      if (block) break;
      block = true;
      continue;
    }
    if (!block || line.empty()) continue;
    std::istringstream ss(line);
    std::vector<std::string> words;
    for (std::string w; ss >> w;) words.push_back(w);
    if (words.size() < 3) continue;
    // Names may hold spaces: the last two words are size and CRC.
    std::string name = line.substr(0, line.rfind(' ', line.rfind(' ') - 1));
    // For "a b.txt 12 1f" the inner rfind finds the space before "1f" and the outer one the space
    // before "12", which leaves the name "a b.txt", size 12 and CRC 0x1f. This relies on single
    // spaces between the last three fields and none at the end of the line. The size is read as
    // decimal, the CRC as hexadecimal, and std::stoul throws if either does not start with a
    // number.
    out.push_back({name, static_cast<uint32_t>(std::stoul(words[words.size() - 2])),
                   static_cast<uint32_t>(std::stoul(words.back(), nullptr, 16))});
  }
  return out;
}

// Brings entry names such as "dir\a.txt" into the form used by the expectations, "dir/a.txt".
std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// gtest finds this by argument-dependent lookup when it prints a parameter, so it has to stay in
// the namespace of Case. Without it the parameter would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.archive; }

class Fixture : public ::testing::TestWithParam<Case> {};

TEST_P(Fixture, TestAndExtractMatchTheExpectedEntries) {
  REQUIRE_FIXTURES();
  const Case& c = GetParam();
  std::vector<Expected> want = c.files.empty() ? ManifestList(c.archive) : c.files;
  ASSERT_FALSE(want.empty()) << "no expectations for " << c.archive;
  // Entries are looked up by name, so their order in the archive does not matter. Names in one
  // list must be unique: a repeated one would replace the earlier expectation here while
  // want.size() still counted both.
  std::map<std::string, Expected> byName;
  for (const Expected& e : want) byName[e.name] = e;

  TempDir out;
  // Both passes share one folder, but Walk builds real targets in it only for ACE_EXTRACT.
  for (int op : {ACE_TEST, ACE_EXTRACT}) {
    SCOPED_TRACE(op == ACE_TEST ? "test" : "extract");
    Listing l = Walk(kDir + "/" + c.archive, op, c.password, out.Path());
    ASSERT_EQ(l.openResult, 0);
    EXPECT_EQ(l.endCode, ACE_ERR_END_ARCHIVE);
    size_t files = 0;
    for (size_t i = 0; i < l.entries.size(); ++i) {
      const Result& r = l.entries[i];
      EXPECT_EQ(r.code, 0) << r.name;
      // 0x10 is the DOS directory attribute. Directories carry no data and are absent from the
      // expectations, so they leave the loop before the lookup and the file count.
      if (r.attr & 0x10) {
        EXPECT_EQ(r.data.size(), 0u);
        continue;
      }
      ++files;
      auto it = byName.find(Slashes(r.name));
      ASSERT_NE(it, byName.end()) << "unexpected entry " << r.name;
      EXPECT_EQ(r.size, it->second.size) << r.name;
      // The header holds the CRC as ACE stores it: the complement.
      EXPECT_EQ(r.storedCrc, ~it->second.crc) << r.name;
      EXPECT_EQ(r.data.size(), it->second.size) << r.name;
      EXPECT_EQ(ZipCrc(r.data), it->second.crc) << r.name;
      // Walk names each output after its index among all entries, directories included, so i is
      // the right name here and the files counter is not.
      if (op == ACE_EXTRACT) {
        std::string written = ReadFile(out.File(std::to_string(i)));
        EXPECT_EQ(written.size(), it->second.size) << r.name;
        EXPECT_EQ(ZipCrc(written), it->second.crc) << r.name;
      }
    }
    // The lookup above catches entries that should not be there; this count catches those that are
    // missing.
    EXPECT_EQ(files, want.size());
  }
}

INSTANTIATE_TEST_SUITE_P(All, Fixture, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           // gtest accepts only letters, digits and underscores in test names, so
                           // "sc-Ace.store.ace" becomes "sc_Ace_store_ace".
                           std::string n = i.param.archive;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(FixtureDetails, CommentsOfArchiveAndEntries) {
  REQUIRE_FIXTURES();
  struct {
    const char* archive;
    const char* password;
    const char* main;
    const char* entry;
  } cases[] = {{"wu-ALCHT.ACE", nullptr, "main comment", "file comment"},
               {"wu-Patch.ace", nullptr, "main comment", "file comment"},
               {"wu-passwd2.ace", "1234", "main comm xx", "this is the da comment"},
               {"wu-onefile.ace", nullptr, "", ""}};
  // The last case expects empty strings: Walk fills a comment only when the library reports
  // ACE_CMT_READ, and otherwise leaves it empty.
  for (auto& c : cases) {
    SCOPED_TRACE(c.archive);
    // ACE_SKIP is enough, because Walk takes the comments from the open record and the header
    // record, not from the entry's data.
    Listing l = Walk(kDir + "/" + c.archive, ACE_SKIP, c.password);
    ASSERT_EQ(l.openResult, 0);
    EXPECT_EQ(l.comment, c.main);
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].comment, c.entry);
  }
}

TEST(FixtureDetails, WrongOrMissingPasswordGives131AndNoFile) {
  REQUIRE_FIXTURES();
  struct {
    const char* archive;
    const char* password;
  } cases[] = {{"wu-passwd.ace", "1234"},   {"wu-passwd.ace", nullptr},          {"wu-passwd2.ace", "pass"},
               {"sc-Ace.encrypted.ace", "wrong"}, {"sc-Ace.encrypted.ace", nullptr}};
  // Each archive is tried with a wrong password and some also with none; both must end in the same
  // error code.
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " " + (c.password ? c.password : "(none)"));
    TempDir out;
    Listing l = Walk(kDir + "/" + c.archive, ACE_EXTRACT, c.password, out.Path());
    ASSERT_EQ(l.openResult, 0);
    size_t files = 0;
    for (size_t i = 0; i < l.entries.size(); ++i) {
      // Directories are left out of the password check, but they still use up an index, so the
      // output name below stays tied to i.
      if (l.entries[i].attr & 0x10) continue;
      ++files;
      EXPECT_EQ(l.entries[i].code, ACE_ERR_PASSWORD) << l.entries[i].name;
      EXPECT_FALSE(std::filesystem::exists(out.File(std::to_string(i))));
    }
    // Without this, an archive that listed no files would pass without a single check having run.
    EXPECT_GT(files, 0u);
  }
}

TEST(FixtureDetails, DamagedAndCraftedArchivesYieldNoEntries) {
  REQUIRE_FIXTURES();
  for (const char* a : {"wu-out_of_bounds.ace", "wu-dirtraversal1.ace", "wu-dirtraversal2.ace"}) {
    SCOPED_TRACE(a);
    // Opening succeeds, and the failure shows only at the first header read. Listing starts with
    // endCode 0, so a nonzero value proves that the read itself ended the walk.
    Listing l = Walk(kDir + "/" + a, ACE_TEST);
    EXPECT_EQ(l.openResult, 0);
    EXPECT_TRUE(l.entries.empty());
    EXPECT_NE(l.endCode, 0);
  }
}

TEST(FixtureDetails, VolumeChangesAreReportedAfterOpening) {
  REQUIRE_FIXTURES();
  Recorder rec;
  // Walk uses an installed recorder in preference to its own local one, which would be gone by the
  // time the volume list is examined.
  gRecorder = &rec;
  Listing l = Walk(kDir + "/wu-multivolume.ace", ACE_TEST);
  // Cleared before the first ASSERT, since a failing ASSERT returns at once and would leave the
  // global pointing at a dead local.
  gRecorder = nullptr;
  ASSERT_EQ(l.openResult, 0);
  // Three volumes give two changes: the first volume is the one opened by name and is not
  // reported.
  ASSERT_EQ(rec.volumes.size(), 2u);
  EXPECT_EQ(rec.volumes[0].first, kDir + "/wu-multivolume.c00");
  EXPECT_EQ(rec.volumes[0].second, ACE_VOL_NOTIFY);
  EXPECT_EQ(rec.volumes[1].first, kDir + "/wu-multivolume.c01");
  // The split entry reports the CRC of its last part.
  auto it = std::find_if(l.entries.begin(), l.entries.end(),
                         [](const Result& r) { return r.name == "aclocal\\libtool.m4"; });
  ASSERT_NE(it, l.entries.end());
  EXPECT_EQ(it->storedCrc, 0xbdbb0c4bu);
  EXPECT_EQ(it->code, 0);
}

TEST(FixtureDetails, WindowsStyleNameWithOtherCase) {
  REQUIRE_FIXTURES();
  std::string abs = std::filesystem::absolute(kDir).lexically_normal().string();
  // Adds a drive letter and the file name in capitals, then turns every slash round. The archive
  // opens only if the library undoes all three; the folders keep their real case.
  std::string win = "C:" + abs + "/WU-ONEFILE.ACE";
  std::replace(win.begin(), win.end(), '/', '\\');
  Listing l = Walk(win, ACE_TEST);
  ASSERT_EQ(l.openResult, 0);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].code, 0);
}

TEST(FixtureDetails, SolidArchivePassedOverThenLastEntryTested) {
  REQUIRE_FIXTURES();
  // The zeroed record leaves the callbacks and comment buffers unset. It is used for both opens,
  // and path must outlive them because ArcName only points into it.
  AceOpenRecord o{};
  std::string path = kDir + "/wu-ZGFX2.ace";
  o.ArcName = path.c_str();
  o.OpenMode = ACE_OPEN_EXTRACT;
  AceHandle h = ACEOpenArchive(&o);
  ASSERT_NE(h, nullptr);
  AceHeaderRecord hd{};
  int count = 0;
  while (ACEReadHeader(h, &hd) == 0) ++count;  // each unprocessed entry is passed over
  ACECloseArchive(h);
  EXPECT_EQ(count, 229);

  // A fresh handle starts again at the first entry. Here 228 entries are skipped explicitly and
  // the 229th is tested. Data in a solid archive refers back to earlier entries, so the last one
  // comes out right only if skipping keeps the decoder's state up to date.
  h = ACEOpenArchive(&o);
  ASSERT_NE(h, nullptr);
  for (int i = 0; i < count - 1; ++i) {
    ASSERT_EQ(ACEReadHeader(h, &hd), 0);
    ASSERT_EQ(ACEProcessFile(h, ACE_SKIP, nullptr), 0);
  }
  ASSERT_EQ(ACEReadHeader(h, &hd), 0);
  EXPECT_EQ(ACEProcessFile(h, ACE_TEST, "x"), 0) << hd.FileName;
  EXPECT_NE(ACEReadHeader(h, &hd), 0);
  ACECloseArchive(h);
}

TEST(FixtureDetails, ExtractedFileGetsDateAndAttributes) {
  REQUIRE_FIXTURES();
  TempDir out;
  Listing l = Walk(kDir + "/px-t.ace", ACE_EXTRACT, nullptr, out.Path());
  ASSERT_EQ(l.entries.size(), 2u);
  struct stat st;
  // Output "1" is the file and "0" the directory that precedes it in the archive.
  ASSERT_EQ(stat(out.File("1").c_str(), &st), 0);
  struct tm tm;
  time_t t = st.st_mtime;
  // DOS timestamps hold local time without a zone, so comparing in local time makes the test
  // independent of the machine's zone.
  localtime_r(&t, &tm);
  // FTIME 0x41046DDA: 2012-08-04 13:46:52
  EXPECT_EQ(tm.tm_year, 112);
  // tm_year counts from 1900 and tm_mon from 0. The date half 0x4104 holds year 32 after 1980,
  // month 8 and day 4; the time half 0x6DDA holds hour 13, minute 46 and 26 two-second steps,
  // which is 52 seconds.
  EXPECT_EQ(tm.tm_mon, 7);
  EXPECT_EQ(tm.tm_mday, 4);
  EXPECT_EQ(tm.tm_hour, 13);
  EXPECT_EQ(tm.tm_min, 46);
  EXPECT_EQ(tm.tm_sec, 52);
  // The directory entry is made as a directory, with its date
  // (0x41046D92: 2012-08-04 13:44:36).
  ASSERT_EQ(stat(out.File("0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  t = st.st_mtime;
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 13 * 3600 + 44 * 60 + 36);
}

}  // namespace

TEST(Library, OpenResults) {
  TempDir d;
  AceOpenRecord o{};
  std::string missing = d.File("none.ace");
  o.ArcName = missing.c_str();
  o.OpenMode = ACE_OPEN_EXTRACT;
  EXPECT_EQ(ACEOpenArchive(&o), nullptr);
  EXPECT_EQ(o.OpenResult, static_cast<uint32_t>(ACE_ERR_NOT_FOUND));

  std::string junk = d.File("junk.ace");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // open. It contains the ACE signature, which alone must not be enough to pass as an archive.
  std::ofstream(junk) << "this is no archive **ACE** at all, just text";
  o.ArcName = junk.c_str();
  EXPECT_EQ(ACEOpenArchive(&o), nullptr);
  EXPECT_EQ(o.OpenResult, static_cast<uint32_t>(ACE_ERR_BAD_ARCHIVE));

  // The address of an unrelated object stands in for a handle. The library has to recognise that
  // it never issued it and answer with an error code.
  EXPECT_EQ(ACECloseArchive(reinterpret_cast<AceHandle>(&o)), ACE_ERR_BAD_ARCHIVE);
  AceHeaderRecord hd{};
  EXPECT_EQ(ACEReadHeader(reinterpret_cast<AceHandle>(&o), &hd), ACE_ERR_BAD_ARCHIVE);
}

TEST(Library, LoadsByNameBesideTheProgram) {
  // Taken from /proc/self/exe, so the library is found beside the test binary whatever the working
  // directory is.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  // RTLD_NOW resolves every function at load time, so an unresolved one fails here and not at a
  // later call.
  void* lib = dlopen((exe + "/libunace.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"ACEOpenArchive", "ACECloseArchive", "ACEReadHeader", "ACEProcessFile", "ACESetPassword"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  // This is the mangled form of ace::Fail(int); finding it would mean that C++ internals are
  // visible to users of the library.
  EXPECT_EQ(dlsym(lib, "_ZN3ace4FailEi"), nullptr) << "internals are not exported";
  dlclose(lib);
}

}  // namespace acetest
