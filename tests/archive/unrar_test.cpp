// The RAR driver over the decoder library.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "DriverTestUtil.h"
#include "archive/Qorunrar.h"
#include "platform/rtl/Files.h"
#include "platform/win/winpath.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace drvtest;

namespace {

// A child ends inside a handler on purpose; what it leaves allocated is no leak.
void QuietLeaks() {
#if defined(__SANITIZE_ADDRESS__)
  // Acts on this process only. It is called in the children, so the parent's own leak check stays
  // in force.
  __lsan_disable();
#endif
}

// A file that cannot be read gives the zero time, since the result of stat is not looked at and
// the struct starts out cleared.
timespec Mtime(const std::string& host) {
  struct stat st{};
  stat(host.c_str(), &st);
  return st.st_mtim;
}
// Compares the nanoseconds too: a restore that put back whole seconds only would be noticed.
bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// With an error code the iterator of a missing folder is simply at its end. "No journal folder"
// and "an empty one" therefore give the same empty list, and a run that needed no journal passes
// the same check.
std::vector<std::string> Journals(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// A RAR run whose journal lives in its folder.
class RarRun : public DriverRun<TUnRAR> {
public:
  // The journal folder is one setting for the whole driver, so with two runs alive the one built
  // last decides it. The base class is built first and destroyed last, so the temporary folder
  // exists in both of these functions.
  RarRun() { Qorunrar::SetJournalDir(t.hostPath("journal")); }
  ~RarRun() { Qorunrar::SetJournalDir(""); }
};

// The library as the tests find it: some fixtures need a method it may not decode yet.
bool LibraryDecodes(const std::string& hostArchive) {
  // The record keeps a pointer into this string, so it has to live until the archive is open.
  std::string name = win::WindowsPath(hostArchive);
  TRarOpenRecord o{};
  o.ArcName = name.data();
  o.OpenMode = 1;
  void* h = Qorunrar::RAROpenArchive(&o);
  // An archive that does not open counts as not decodable, and there is no handle to close.
  if (o.OpenResult != 0) return false;
  TRarHeaderRecord hd{};
  bool ok = true;
  // Each header has to be followed by a process call, which moves the library on to the next one.
  // Only result 14 means "cannot decode"; other failures, such as a missing password, leave the
  // answer true so that the test itself runs and reports them.
  while (Qorunrar::RARReadHeader(h, &hd) == 0)
    if (Qorunrar::RARProcessFile(h, 1, nullptr, nullptr) == 14) ok = false;
  Qorunrar::RARCloseArchive(h);
  return ok;
}

// One set with what its extraction must give, used for the file pass and the memory pass alike.
struct FixtureCase {
  std::vector<std::string> Volumes;  // the first is extracted
  std::vector<Entry> Entries;        // in the archive's order
  // When set, the test first probes the library and is skipped if the method is not supported.
  // Sets without it have no such way out and must pass.
  bool NeedsDecoder;                 // a compressed method
  // An empty one installs no handler, and then the test expects no question.
  std::string Password{};            // answered once by OnGetPassword
  bool QuestionMarks = false;        // a stored name "????.txt", selected by "*" like any other
};

// Volume sets appear in both naming schemes, "part1.rar, part2.rar" and "rar, r00, r01". The first
// name is the one passed to the driver; the rest have to be found through the volume handler.
const FixtureCase kFixtures[] = {
    {{"la-test_read_format_rar.rar"},
     {{"test.txt", 20, 0xbec8a242}, {"testlink", 8, 0xb6c9447b}, {"testdir/test.txt", 20, 0xbec8a242}}, false},
    {{"sc-Rar.none.rar"}, {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"", 15498, 0x9bd160fa}}, false},
    {{"rf-rar3-subdirs.rar"},
     {{"sub/dir2/file2.txt", 6, 0xc904a4c7}, {"sub/with space/long fn.txt", 8, 0x71b7247d}, {"", 5, 0x2fec89c1},
      {"sub/dir1/file1.txt", 6, 0xe229f704}},
     false},
    {{"la-test_read_format_rar_windows.rar"},
     {{"testdir/test.txt", 16, 0x97d612f1}, {"test.txt", 16, 0x97d612f1}, {"testshortcut.lnk", 441, 0x5b5cd737}}, false},
    {{"rf-rar202-comment-nopsw.rar"}, {{"FILE1.TXT", 7, 0x7a197dba}, {"FILE2.TXT", 7, 0x785fc3e3}}, false},
    {{"rf-rar3-versions.rar"},
     {{"versioned.txt;1", 2, 0x6751fc53}, {"versioned.txt;2", 2, 0x4c7caf90}, {"versioned.txt", 2, 0x55679ed1}}, false},
    {{"la-test_read_format_rar_subblock.rar"}, {{"test.txt", 20, 0xbec8a242}}, false},
    {{"la-test_read_format_rar_noeof.rar"}, {{"test.txt", 20, 0xbec8a242}}, false},
    {{"rf-rar3-readonly-unix.rar"}, {{"ro_dir/ro_file.txt", 9, 0x818d2276}}, false},
    {{"rf-rar3-vols.part1.rar", "rf-rar3-vols.part2.rar", "rf-rar3-vols.part3.rar"},
     {{"vols/bigfile.txt", 205000, 0x509ad74c}, {"vols/smallfile.txt", 2050, 0xd08a1f86}}, false},
    {{"rf-rar3-old.rar", "rf-rar3-old.r00", "rf-rar3-old.r01"},
     {{"vols/bigfile.txt", 205000, 0x509ad74c}, {"vols/smallfile.txt", 2050, 0xd08a1f86}}, false},
    {{"la-test_rar_multivolume_multiple_files.part1.rar", "la-test_rar_multivolume_multiple_files.part2.rar",
      "la-test_rar_multivolume_multiple_files.part3.rar", "la-test_rar_multivolume_multiple_files.part4.rar",
      "la-test_rar_multivolume_multiple_files.part5.rar", "la-test_rar_multivolume_multiple_files.part6.rar"},
     {{"LibarchiveAddingTest.html", 20111, 0x5e05a663}, {"LibarchiveAddingTest2.html", 20111, 0x5e05a663}}, false},
    {{"sc-Rar.rar"}, {{"", 15498, 0x9bd160fa}, {"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}}, true},
    {{"sc-Rar2.rar"}, {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"", 15498, 0x9bd160fa}}, true, "", true},
    {{"sc-Rar15.rar"}, {{"EXE/TEST.EXE", 45056, 0xcfb109c8}, {"JPG/TEST.JPG", 40372, 0x088814e3}, {"TECT.TXT", 15498, 0x9bd160fa}}, true},
    {{"rf-rar3-solid.rar"}, {{"stest1.txt", 2048, 0xc5b7e6a2}, {"stest2.txt", 2048, 0xc5b7e6a2}}, true},
    {{"rf-seektest.rar"}, {{"stest1.txt", 2048, 0xc5b7e6a2}, {"stest2.txt", 2048, 0xc5b7e6a2}}, true},
    {{"sc-Rar.multi.part01.rar", "sc-Rar.multi.part02.rar", "sc-Rar.multi.part03.rar", "sc-Rar.multi.part04.rar",
      "sc-Rar.multi.part05.rar", "sc-Rar.multi.part06.rar"},
     {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"", 15498, 0x9bd160fa}}, true},
    {{"sc-Rar2.multi.rar", "sc-Rar2.multi.r00", "sc-Rar2.multi.r01", "sc-Rar2.multi.r02", "sc-Rar2.multi.r03",
      "sc-Rar2.multi.r04", "sc-Rar2.multi.r05"},
     {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"", 15498, 0x9bd160fa}}, true, "", true},
    {{"la-test_read_format_rar_sfx.exe"},
     {{"test.txt", 16, 0x97d612f1}, {"testshortcut.lnk", 441, 0x5b5cd737}, {"testdir/test.txt", 16, 0x97d612f1}}, true},
    {{"sc-Rar.encrypted_filesOnly.rar"},
     {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"", 15498, 0x9bd160fa}}, true, "test", true},
    {{"la-test_read_format_rar_encryption_data.rar"}, {{"foo.txt", 16, 0xa6ad865c}, {"bar.txt", 16, 0xcd90e2be}}, true, "12345678"},
    {{"la-test_read_format_rar_encryption_partially.rar"}, {{"foo.txt", 16, 0xa6ad865c}, {"bar.txt", 16, 0xcd90e2be}}, true,
     "12345678"},
    {{"rf-rar202-comment-psw.rar"}, {{"FILE1.TXT", 7, 0x7a197dba}, {"FILE2.TXT", 7, 0x785fc3e3}}, true, "password"},
    {{"la-test_read_format_rar4_solid_encrypted.rar"},
     {{"a.txt", 18, 0xee5a6e55}, {"b.txt", 18, 0xa9fa1485}, {"c.txt", 18, 0x949a3d35}, {"d.txt", 18, 0x26bae125}}, true,
     "password"},
};

// Lets GoogleTest print the archive's name for a failing case; it must share the namespace of
// FixtureCase to be found.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.Volumes[0]; }

// Carries no members, because the test needs two separate runs and makes them itself.
class RarFixtures : public ::testing::TestWithParam<FixtureCase> {};

}  // namespace

// Extracts each set to files and to memory and then compares every volume with its bytes from
// before, because the driver may rewrite header fields in the volumes while it runs.
TEST_P(RarFixtures, IntoFilesAndIntoMemoryWithVolumesUnchanged) {
  const FixtureCase& c = GetParam();
  const std::string fx = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(fx);
  RarRun run;
  ASSERT_TRUE(CopyFixtures(fx + "/rar", c.Volumes, run.t.host()));
  // The probe goes over the copy and comes before the snapshot below, so it is not part of what
  // the test measures.
  if (c.NeedsDecoder && !LibraryDecodes(run.t.hostPath(c.Volumes[0])))
    GTEST_SKIP() << "the RAR library does not decode the methods of " << c.Volumes[0] << " yet";
  std::map<std::string, std::string> before;
  std::map<std::string, timespec> times;
  for (const std::string& v : c.Volumes) {
    // Taken before the first extraction; read later, it could already hold rewritten fields.
    before[v] = testutil::ReadFile(run.t.hostPath(v));
    times[v] = Mtime(run.t.hostPath(v));
  }
  run.rec.AcceptVolumes(run.r);
  int asked = 0;
  // Both runs share this handler and its counter. The counter is therefore checked after the file
  // run, before the memory run can raise it again.
  auto answer = [&](TObject*, const AnsiString&, AnsiString& pw, bool&) {
    ++asked;
    pw = c.Password;
  };
  if (!c.Password.empty()) run.r.OnGetPassword = answer;

  EXPECT_EQ(run.Extract(c.Volumes[0]), static_cast<Integer>(c.Entries.size()));
  EXPECT_EQ(asked, c.Password.empty() ? 0 : 1);
  // Errors[0] is touched only when the check fails, and then the list is not empty.
  EXPECT_TRUE(run.rec.Errors.empty()) << run.rec.Errors[0].ECode;
  EXPECT_EQ(run.rec.Ends.size(), c.Entries.size());
  EXPECT_TRUE(run.rec.AllPassed());
  EXPECT_EQ(run.r.SelectedCount, static_cast<Integer>(c.Entries.size()));
  EXPECT_EQ(run.rec.Volumes.size(), c.Volumes.size() - 1);
  // Progress over the whole set: everything counted was decoded.
  EXPECT_EQ(run.r.PendingBytes, 0);
  // Stops the test here, because back() on an empty list is not allowed.
  ASSERT_FALSE(run.rec.Progress.empty());
  EXPECT_EQ(run.rec.Progress.back().second, 100);
  ExpectEntries(run.Out(), c.Entries);
  // After a set of several volumes the property must name the first volume again and not the last
  // one opened.
  EXPECT_EQ(run.r.ArchiveFile(), run.t.winPath(c.Volumes[0]));

  // Into memory: the entries back to back, without headers.
  TDecompMemoryStream ms;
  // A folder of its own, so that the missing "out" below is the doing of the memory run alone.
  RarRun mem;
  ASSERT_TRUE(CopyFixtures(fx + "/rar", c.Volumes, mem.t.host()));
  mem.rec.AcceptVolumes(mem.r);
  if (!c.Password.empty()) mem.r.OnGetPassword = answer;
  mem.Select(c.Volumes[0]);
  EXPECT_EQ(mem.r.ExtractToMemoryStream(&ms), static_cast<Integer>(c.Entries.size()));
  EXPECT_TRUE(mem.rec.Errors.empty());
  EXPECT_TRUE(mem.rec.AllPassed());
  ExpectStream(ms, c.Entries);
  EXPECT_FALSE(std::filesystem::exists(mem.t.hostPath("out")));

  // Bytes are compared for both copies, and the time for the copy of the file run, whose times
  // were saved above.
  for (const std::string& v : c.Volumes) {
    EXPECT_EQ(testutil::ReadFile(run.t.hostPath(v)), before[v]) << v;
    EXPECT_TRUE(SameTime(Mtime(run.t.hostPath(v)), times[v])) << v;
    EXPECT_EQ(testutil::ReadFile(mem.t.hostPath(v)), before[v]) << v;
  }
  // A journal is removed once its volume is restored; one left here would mean a rewrite without
  // an end.
  EXPECT_TRUE(Journals(run.t.hostPath("journal")).empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RarFixtures, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<FixtureCase>& i) { return ParamName(i.param.Volumes[0]); });

// As long as the library is not bound, a run must report one error and create nothing, and it must
// work again after the rebind.
TEST(UnRAR, WithoutTheLibraryReportsAndWritesNothing) {
  RarRun run;
  run.Put("a.rar", BuildRar({{"a.txt", "alpha"}}));
  struct Rebind {
    // Runs on each way out of the test, including the return inside ASSERT_EQ, so that later tests
    // find the library bound.
    ~Rebind() { Qorunrar::BindLibrary("unrar.dll"); }
  } rebind;
  // A library that is not there, and one that lacks the entries.
  for (const char* name : {"qor-no-such-library.dll", "unace.dll"}) {
    Qorunrar::BindLibrary(name);
    EXPECT_FALSE(IsUNRARDLLAvailable) << name;
    // The recorder keeps errors over runs; without this the second name would find two codes.
    run.rec.Errors.clear();
    EXPECT_EQ(run.Extract("a.rar"), 0);
    ASSERT_EQ(run.rec.Codes(), std::vector<Integer>{25258}) << name;
    EXPECT_EQ(run.rec.Errors[0].FN, run.r.ArchiveFile());
    EXPECT_EQ(run.rec.Errors[0].MsgEx, "");
    EXPECT_EQ(run.rec.Errors[0].VolumeID, "0");
    EXPECT_TRUE(run.rec.Begins.empty());
    EXPECT_FALSE(std::filesystem::exists(run.t.hostPath("out")));
  }
  Qorunrar::BindLibrary("unrar.dll");
  EXPECT_TRUE(IsUNRARDLLAvailable);
  EXPECT_EQ(run.Extract("a.rar"), 1);
  EXPECT_EQ(run.Out()["a.txt"], "alpha");
}

TEST(UnRAR, DirectoriesAreNeverCreated) {
  {
    RarRun run;
    // Both ways a directory can be marked: the attribute 0x10 from Windows and the mode 0x41ED
    // from Unix. Each has to be left out of the count, so the run begins nothing.
    run.Put("d.rar", BuildRar({{"empty", "", 2, 0x10, true}, {"unix", "", 3, 0x41ED, true}}));
    EXPECT_EQ(run.Extract("d.rar"), 0);
    EXPECT_EQ(run.r.SelectedCount, 0);
    EXPECT_TRUE(run.rec.Errors.empty());
    EXPECT_FALSE(std::filesystem::exists(run.t.hostPath("out")));
  }
  // Three files and then directory headers: only the files' folders appear.
  RarRun run;
  run.Put("f.rar", BuildRar({{"a.txt", "A"}, {"sub\\b.txt", "BB"}, {"c.txt", "CCC"}, {"emptydir", "", 2, 0x10, true},
                             {"sub2", "", 3, 0x41ED, true}}));
  EXPECT_EQ(run.Extract("f.rar"), 3);
  EXPECT_EQ(run.r.SelectedCount, 3);
  // "sub/" is here because sub\b.txt needs it. "emptydir" and "sub2" are missing since only their
  // own headers name them.
  std::map<std::string, std::string> want = {{"a.txt", "A"}, {"sub/", ""}, {"sub/b.txt", "BB"}, {"c.txt", "CCC"}};
  EXPECT_EQ(run.Out(true), want);
}

// Puts foreign blocks before the first and the second file and gives the second file a longer
// header. The walk that counts entries must step over each by its stated size, or the files behind
// it are lost.
TEST(UnRAR, TheWalkPassesOverBlocksAndExtraFields) {
  RarRun run;
  // The explicit length of 4 is needed because the string has zero bytes and would otherwise stop
  // after the first byte. The size 5 matches "12345", and in the next block 3 matches "xyz".
  std::string skipped = RarBlock(0x7C, 0xC000, std::string("\x05\x00\x00\x00", 4)) + "12345";
  std::string other = RarBlock(0x7D, 0x8000, std::string("\x03\x00\x00\x00", 4)) + "xyz";
  RarFile extra{"extra.txt", "with extra fields"};
  extra.Extra = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);
  run.Put("x.rar", BuildRar({{"first.txt", "one"}, extra, {"last.txt", "three"}}, {{0, skipped + other}, {1, other}}));
  EXPECT_EQ(run.Extract("x.rar"), 3);
  EXPECT_EQ(run.r.SelectedCount, 3);
  // The lengths of the three texts. The 9 extra header bytes and the data of the foreign blocks
  // must not be added.
  EXPECT_EQ(run.r.UnpackedTotal, 3 + 17 + 5);
  EXPECT_TRUE(run.rec.Errors.empty());
  std::map<std::string, std::string> want = {{"first.txt", "one"}, {"extra.txt", "with extra fields"}, {"last.txt", "three"}};
  EXPECT_EQ(run.Out(), want);
}

TEST(UnRAR, ABlockWithoutDataSizeEndsTheWalk) {
  RarRun run;
  // The flags lack the 0x8000 that both blocks of the test above carry, so no data size is given
  // and the walk cannot tell where the next block starts.
  std::string stop = RarBlock(0x7C, 0x0000, "abc");
  // Index 2 puts the block in front of the third file, so a.txt and b.txt are counted and c.txt is
  // not.
  run.Put("s.rar", BuildRar({{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}}, {{2, stop}}));
  EXPECT_EQ(run.Extract("s.rar"), 2);
  EXPECT_EQ(run.r.SelectedCount, 2);
  std::map<std::string, std::string> want = {{"a.txt", "A"}, {"b.txt", "B"}};
  EXPECT_EQ(run.Out(), want);
  EXPECT_TRUE(run.rec.Errors.empty());
}

TEST(UnRAR, ADamagedHeaderIsAcceptedOnlyFromUnix) {
  for (std::uint8_t host : {0, 2, 3}) {
    RarRun run;
    // The attributes follow the host: a Unix mode for host 3, a Windows attribute otherwise, so
    // that only the header CRC is out of order.
    RarFile bad{"bad.txt", "damaged header", host, host == 3 ? 0x81A4u : 0x20u};
    bad.BadHeaderCrc = true;
    run.Put("h.rar", BuildRar({bad, {"good.txt", "fine", host, host == 3 ? 0x81A4u : 0x20u}}));
    run.Extract("h.rar");
    // In both outcomes the run stays silent; a refused header ends the walk without an error.
    EXPECT_TRUE(run.rec.Errors.empty()) << int(host);
    if (host == 3) {
      std::map<std::string, std::string> want = {{"bad.txt", "damaged header"}, {"good.txt", "fine"}};
      EXPECT_EQ(run.Out(), want);
    }
    else {
      // The damaged header comes first, so good.txt behind it is lost as well.
      EXPECT_TRUE(run.rec.Begins.empty()) << int(host);
      EXPECT_FALSE(std::filesystem::exists(run.t.hostPath("out")));
    }
  }
}

// The driver writes the archive attribute 0x20 into the headers of Unix files before the first
// entry begins and puts the old values back at the end. This test looks at the volume in the
// middle of the run and again afterwards.
TEST(UnRAR, UnixHeadersCarryTheArchiveAttributeOnlyDuringTheRun) {
  RarRun run;
  // 0664 has bit 0x10: without the rewrite the entry would pass for a directory.
  std::string a = BuildRar({{"one.txt", "first", 3, 0x81A4}, {"dir", "", 3, 0x41ED, true}, {"two.txt", "second", 3, 0x81B4},
                            {"win.txt", "third", 2, 0x20}});
  const std::string host = run.Put("u.rar", a);
  const timespec t0 = Mtime(host);
  // Places of the attribute fields in file order, worked out from the original bytes; they stay
  // valid because the rewrite does not move anything.
  const std::vector<size_t> attrs = RarAttrOffsets(a);
  ASSERT_EQ(attrs.size(), 4u);
  std::vector<std::vector<std::uint32_t>> seen;
  run.r.OnBegin = [&](TObject*, const AnsiString&, Integer, bool&) {
    // Read from the disk at each begin, so the test sees what the library sees at that moment.
    std::string now = testutil::ReadFile(host);
    std::vector<std::uint32_t> v;
    for (size_t at : attrs) v.push_back(Get32(now, at));
    seen.push_back(v);
    // As long as the fields are changed the journal has to exist, or a killed process could not be
    // undone.
    EXPECT_FALSE(Journals(run.t.hostPath("journal")).empty());
  };
  EXPECT_EQ(run.Extract("u.rar"), 3);
  ASSERT_EQ(seen.size(), 3u);
  // All three looks are the same: 0x81A4 and 0x81B4 have become 0x20, the directory keeps 0x41ED,
  // and the Windows entry had 0x20 from the start. The rewrite is thus complete before the first
  // entry and not done one by one.
  for (auto& v : seen) EXPECT_EQ(v, (std::vector<std::uint32_t>{0x20, 0x41ED, 0x20, 0x20}));
  std::map<std::string, std::string> want = {{"one.txt", "first"}, {"two.txt", "second"}, {"win.txt", "third"}};
  EXPECT_EQ(run.Out(), want);
  EXPECT_EQ(testutil::ReadFile(host), a);
  // Writing the fields back changes the file time too, so the driver has to set the old time
  // afterwards.
  EXPECT_TRUE(SameTime(Mtime(host), t0));
  EXPECT_TRUE(Journals(run.t.hostPath("journal")).empty());
}

TEST(UnRAR, AUnixArchiveOnAReadOnlyMediumExtractsNothing) {
  RarRun run;
  const std::string unix = BuildRar({{"a.txt", "alpha", 3, 0x81A4}});
  run.Put("u.rar", unix);
  run.Put("w.rar", BuildRar({{"w.txt", "windows", 2, 0x20}}));
  // Without a write permission a file reads as read-only, for root too.
  chmod(run.t.hostPath("u.rar").c_str(), 0444);
  chmod(run.t.hostPath("w.rar").c_str(), 0444);
  run.Extract("u.rar");
  // The rewrite is needed before anything is extracted, so failing to write ends the run with one
  // error that names the volume and no entry is begun.
  ASSERT_EQ(run.rec.Codes(), std::vector<Integer>{25136});
  EXPECT_EQ(run.rec.Errors[0].FN, run.t.winPath("u.rar"));
  EXPECT_TRUE(run.rec.Begins.empty());
  EXPECT_TRUE(run.Out().empty());
  EXPECT_EQ(testutil::ReadFile(run.t.hostPath("u.rar")), unix);
  // An archive made elsewhere needs no rewrite.
  run.rec.Errors.clear();
  // The file has the same permissions as the one above, so the difference lies in the host of its
  // entries alone.
  EXPECT_EQ(run.Extract("w.rar"), 1);
  EXPECT_TRUE(run.rec.Errors.empty());
  EXPECT_EQ(run.Out()["w.txt"], "windows");
}

TEST(UnRAR, OverwritingAnExistingTarget) {
  RarRun run;
  run.Put("o.rar", BuildRar({{"a.txt", "from the archive"}, {"b.txt", "new"}}));
  testutil::WriteFile(run.t.hostPath("out/a.txt"), "old");
  // No OnFileExists handler: the target stays and the entry is passed over.
  EXPECT_EQ(run.Extract("o.rar"), 1);
  // The skip chosen without a handler stays in the property, which is why it is set again for the
  // second run.
  EXPECT_EQ(run.r.OverwriteMode, omSkip);
  EXPECT_EQ(run.Out()["a.txt"], "old");
  EXPECT_EQ(run.Out()["b.txt"], "new");
  // A handler that keeps omOverwrite: the read-only target is replaced.
  run.r.OverwriteMode = omOverwrite;
  std::vector<AnsiString> asked;
  run.r.OnFileExists = [&](TObject*, const AnsiString& fn, TDateTime, TOverwriteMode& m) {
    asked.push_back(fn);
    m = omOverwrite;
  };
  chmod(run.t.hostPath("out/a.txt").c_str(), 0444);
  EXPECT_EQ(run.Extract("o.rar"), 2);
  // Both targets are asked about, since b.txt exists now from the first run. The handler gets full
  // Windows paths.
  EXPECT_EQ(asked, (std::vector<AnsiString>{run.t.winPath("out\\a.txt"), run.t.winPath("out\\b.txt")}));
  EXPECT_EQ(run.Out()["a.txt"], "from the archive");
  EXPECT_TRUE(run.rec.AllPassed());
}

TEST(UnRAR, MemoryOutputTakesTheVerdictFromTheData) {
  // The header promises more than the data: the library reports an error, yet
  // the data passed to the stream matches the stored CRC.
  RarFile f{"short.txt", "all the data there is"};
  // The data has 21 bytes while the header states 64. The CRC is still that of the 21 bytes, so
  // size and checksum disagree about the entry.
  f.Unpacked = 64;
  RarRun mem;
  mem.Put("m.rar", BuildRar({f}));
  mem.Select("m.rar");
  TDecompMemoryStream ms;
  EXPECT_EQ(mem.r.ExtractToMemoryStream(&ms), 1);
  ASSERT_EQ(mem.rec.Ends.size(), 1u);
  // The CRC of what reached the stream decides, and the library's error does not. A maintainer who
  // lets the error decide will break this.
  EXPECT_TRUE(mem.rec.Ends[0].Pass);
  EXPECT_EQ(mem.rec.Ends[0].FN, "short.txt");
  EXPECT_EQ(std::string(static_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size())), f.Data);
  // File output never sees the data, so the same entry fails there.
  RarRun file;
  file.Put("m.rar", BuildRar({f}));
  // Without OnEnd the failed verdict arrives as error 25151, which the recorder can show.
  file.r.OnEnd = nullptr;
  file.Extract("m.rar");
  EXPECT_EQ(file.rec.Codes(), std::vector<Integer>{25151});
  EXPECT_EQ(file.rec.Errors[0].FN, "short.txt");
}

TEST(UnRAR, CancelStopsBeforeTheNextHeader) {
  RarRun run;
  run.Put("c.rar", BuildRar({{"a.txt", std::string(5000, 'a')}, {"b.txt", "b"}}));
  // Sets the cancel flag during the first entry. The flag is tested before the next header is
  // read, so b.txt is not begun.
  run.r.OnProgress = [&](TObject*, Byte, Byte) { run.r.SetCancel(true); };
  run.Extract("c.rar");
  EXPECT_EQ(run.rec.Begins.size(), 1u);
  EXPECT_EQ(run.Out().count("b.txt"), 0u);
  // The entry that was cut short must not stay as a file either.
  EXPECT_EQ(run.Out().count("a.txt"), 0u);
}

TEST(UnRAR, WithoutAVolumeHandlerTheRunEndsAtTheFirstVolume) {
  const std::string fx = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(fx);
  RarRun run;
  const std::vector<std::string> vols = {"rf-rar3-vols.part1.rar", "rf-rar3-vols.part2.rar", "rf-rar3-vols.part3.rar"};
  ASSERT_TRUE(CopyFixtures(fx + "/rar", vols, run.t.host()));
  const std::string first = testutil::ReadFile(run.t.hostPath(vols[0]));
  run.Extract(vols[0]);
  ASSERT_EQ(run.rec.Ends.size(), 1u);
  EXPECT_FALSE(run.rec.Ends[0].Pass);
  EXPECT_EQ(run.Out().count("vols/smallfile.txt"), 0u);
  // Only the entry that starts in the first volume is counted; vols/smallfile.txt comes later in
  // the set and is not known to this run.
  EXPECT_EQ(run.r.SelectedCount, 1);
  // The run ends early here, and the first volume must still have its original bytes.
  EXPECT_EQ(testutil::ReadFile(run.t.hostPath(vols[0])), first);
}

TEST(UnRAR, OpenFailureIsReported) {
  const std::string fx = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(fx);
  RarRun run;
  ASSERT_TRUE(CopyFixtures(fx + "/rar", {"la-test_read_format_rar5_stored.rar"}, run.t.host()));
  const std::string before = testutil::ReadFile(run.t.hostPath("la-test_read_format_rar5_stored.rar"));
  // The library refuses to open this format, so the error names the archive itself and nothing is
  // begun.
  EXPECT_EQ(run.Extract("la-test_read_format_rar5_stored.rar"), 0);
  ASSERT_EQ(run.rec.Codes(), std::vector<Integer>{25242});
  EXPECT_EQ(run.rec.Errors[0].FN, run.t.winPath("la-test_read_format_rar5_stored.rar"));
  EXPECT_EQ(testutil::ReadFile(run.t.hostPath("la-test_read_format_rar5_stored.rar")), before);
}

// ---- Passwords ----

TEST(UnRARPassword, TheRightPasswordIsAskedOnceAndKept) {
  RarRun run;
  RarFile a{"a.txt", "secret alpha"}, b{"dir\\b.txt", "secret beta, a little longer than one block"};
  a.Password = b.Password = "swordfish";
  // An open entry lies between the two encrypted ones: the password found for the first must
  // survive it and serve the third.
  run.Put("p.rar", BuildRar({a, {"plain.txt", "plain"}, b}));
  std::vector<AnsiString> asked;
  run.r.OnGetPassword = [&](TObject*, const AnsiString& fn, AnsiString& pw, bool& again) {
    asked.push_back(fn);
    pw = "swordfish";
    // Asking for another try does not lead to a second question when the answer was right.
    again = true;
  };
  EXPECT_EQ(run.Extract("p.rar"), 3);
  // The question names the entry that needed the password first.
  EXPECT_EQ(asked, std::vector<AnsiString>{"a.txt"});
  std::map<std::string, std::string> want = {{"a.txt", a.Data}, {"plain.txt", "plain"}, {"dir/b.txt", b.Data}};
  EXPECT_EQ(run.Out(), want);
  EXPECT_TRUE(run.rec.AllPassed());
  EXPECT_EQ(run.r.Password, "swordfish");
  // A later run uses it without asking.
  std::filesystem::remove_all(run.t.hostPath("out"));
  EXPECT_EQ(run.Extract("p.rar"), 3);
  EXPECT_EQ(asked.size(), 1u);
}

// Runs one table of failing answers against archives that differ in where the encrypted entry
// lies. Its place decides the outcome: as the last entry it ends with 26517, and with enough
// entries behind it the attempts run out first and give 25151.
TEST(UnRARPassword, FailedPasswordLoops) {
  RarFile enc{"dir\\enc.txt", "encrypted content"};
  enc.Password = "right";
  const RarFile p1{"p1.txt", "one"}, p2{"p2.txt", "two"}, p3{"p3.txt", "three"};
  struct Case {
    const char* what;
    bool handler;
    // How many wrong answers are allowed; empty ones are not charged. With 2 attempts, the answers
    // "", "", "wrong", "wrong" make four questions.
    Integer attempts;
    std::vector<std::string> answers;  // "!" stops
    std::vector<RarFile> files;
    std::vector<Integer> codes;
    // Expected number of questions, empty answers included.
    size_t asked;
    // In sorted order, since the names are read back from a map.
    std::vector<std::string> extracted;
  } cases[] = {
      {"no handler", false, 3, {}, {enc, p1}, {26517}, 0, {}},
      {"no attempts", true, 0, {"right"}, {enc, p1}, {26517}, 0, {}},
      {"the handler stops", true, 3, {"!"}, {enc, p1}, {26517}, 1, {}},
      // The last selected entry: no second question once it has begun.
      {"wrong for the last entry", true, 3, {"wrong"}, {p1, enc}, {26517}, 1, {"p1.txt"}},
      // Every attempt begins the entry again, but it counts once: on the last one
      // the verdict is taken and every later entry is still extracted.
      {"wrong for an earlier entry", true, 3, {"wrong", "wrong", "wrong"}, {enc, p1, p2, p3}, {25151}, 3, {"p1.txt", "p2.txt", "p3.txt"}},
      // An empty answer is asked again without counting.
      {"empty answers", true, 2, {"", "", "wrong", "wrong"}, {enc, p1, p2, p3}, {25151}, 4, {"p1.txt", "p2.txt", "p3.txt"}},
  };
  for (const Case& c : cases) {
    RarRun run;
    const std::vector<RarFile>& files = c.files;
    run.Put("p.rar", BuildRar(files));
    // Without OnEnd a failed verdict becomes an error, so both outcomes can be compared through
    // Codes.
    run.r.OnEnd = nullptr;
    run.r.PasswordAttempts = c.attempts;
    size_t asked = 0;
    if (c.handler)
      run.r.OnGetPassword = [&](TObject*, const AnsiString& fn, AnsiString& pw, bool& again) {
        // The handler gets the stored path, whereas the error below carries only the file name.
        EXPECT_EQ(fn, "dir\\enc.txt") << c.what;
        // When the list runs out the answer stays wrong, so a loop that asks too often shows in
        // the count.
        const std::string a = asked < c.answers.size() ? c.answers[asked] : "wrong";
        ++asked;
        if (a == "!") again = false;
        else pw = a;
      };
    run.Extract("p.rar");
    EXPECT_EQ(run.rec.Codes(), c.codes) << c.what;
    if (c.codes.back() == 26517) {
      EXPECT_EQ(run.rec.Errors.back().FN, "enc.txt") << c.what;
      // A failed loop empties the selection. After a mere failed verdict the one mask stays, so
      // the run can be started again.
      EXPECT_EQ(run.r.FileSpec().Count(), 0) << c.what;
    }
    else
      EXPECT_EQ(run.r.FileSpec().Count(), 1) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
    std::vector<std::string> names;
    for (auto& [n, d] : run.Out()) names.push_back(n);
    EXPECT_EQ(names, c.extracted) << c.what;
    // A failed loop forgets the password; the verdict on the last attempt keeps it.
    EXPECT_EQ(run.r.Password, c.codes.back() == 26517 ? "" : "wrong") << c.what;
  }
}

TEST(UnRARPassword, AFailedLoopLeavesAUnixVolumeUnchanged) {
  // FileSpec is emptied by the failed loop; the saved fields go back all the same.
  RarRun run;
  RarFile enc{"enc.txt", "encrypted", 3, 0x81A4};
  enc.Password = "right";
  // The encrypted entry lies in the middle, so the run ends with entries both before and behind it
  // and with all three headers rewritten.
  const std::string a = BuildRar({{"a.txt", "alpha", 3, 0x81A4}, enc, {"b.txt", "beta", 3, 0x81A4}});
  const std::string host = run.Put("u.rar", a);
  run.Extract("u.rar");
  EXPECT_EQ(run.rec.Codes(), std::vector<Integer>{26517});
  EXPECT_EQ(run.r.FileSpec().Count(), 0);
  // Only a.txt came before the failing entry; b.txt behind it is not extracted.
  EXPECT_EQ(run.Out().size(), 1u);
  EXPECT_EQ(testutil::ReadFile(host), a);
}

// ---- The volume file comes back on every way the process can end ----

namespace {

// One way for a handler to end the process. The child runs it, and the parent then looks at the
// volume and at the wait status.
struct EndCase {
  const char* what;
  // Installs the handler that ends the child; it may check the volume first.
  std::function<void(RarRun&, const std::string& host, const std::string& original)> arm;
  bool signalled;
  // Which of the two it is depends on signalled.
  int code;  // exit status or signal
};

std::string UnixArchive(bool badCrc = false) {
  // Host 3 with Unix modes in each entry makes the driver rewrite the volume, without which these
  // tests would show nothing.
  RarFile b{"b.txt", std::string(70000, 'b'), 3, 0x81A4};
  if (badCrc) {
    // Stores the given CRC in place of the computed one, so this entry fails its check and leads
    // to OnError.
    b.UseCrc = true;
    b.Crc = 0x12345678;
  }
  return BuildRar({{"a.txt", "alpha", 3, 0x81A4}, b, {"c.txt", "gamma", 3, 0x81B4}});
}

// The child's verdict on the volume at the moment the handler runs.
void Require(bool ok, int code) {
  // _exit runs no exit handlers, so the driver's restore does not hide the state and the code
  // reaches the parent unchanged.
  if (!ok) _exit(code);
}

}  // namespace

// Each case first makes sure, inside the handler, that the volume is in the expected state and
// then ends the process. Otherwise a run that rewrote nothing would pass the final comparison as
// well.
TEST(UnRARRestore, EveryWayOutOfAHandlerGivesTheVolumeBack) {
  const EndCase cases[] = {
      {"exit in OnBegin",
       [](RarRun& run, const std::string& host, const std::string& original) {
         run.r.OnBegin = [=](TObject*, const AnsiString&, Integer, bool&) {
           Require(testutil::ReadFile(host) != original, 2);
           // Only the low 8 bits of the status reach the parent, so -1 arrives as 255.
           exit(-1);
         };
       },
       false, 255},
      {"exit in OnProgress",
       [](RarRun& run, const std::string& host, const std::string& original) {
         run.r.OnProgress = [=](TObject*, Byte, Byte) {
           Require(testutil::ReadFile(host) != original, 2);
           exit(-1);
         };
       },
       false, 255},
      {"exit in OnError, restored before it runs",
       [](RarRun& run, const std::string& host, const std::string& original) {
         run.r.OnEnd = nullptr;
         run.r.OnError = [=](TObject*, const AnsiString&, const AnsiString&, const AnsiString&, Integer code) {
           Require(code == 25151, 3);
           // Here the comparison is the other way round: before it calls the error handler the
           // driver has to give the volume back.
           Require(testutil::ReadFile(host) == original, 2);
           exit(-1);
         };
       },
       false, 255},
      {"SIGTERM", [](RarRun& run, const std::string& host, const std::string& original) {
         run.r.OnBegin = [=](TObject*, const AnsiString&, Integer, bool&) {
           Require(testutil::ReadFile(host) != original, 2);
           // The restore must happen on the signal, and the process must still die from it: the
           // parent expects a death by SIGTERM and not a normal exit.
           raise(SIGTERM);
         };
       },
       true, SIGTERM},
      {"abort", [](RarRun& run, const std::string& host, const std::string& original) {
         run.r.OnBegin = [=](TObject*, const AnsiString&, Integer, bool&) {
           Require(testutil::ReadFile(host) != original, 2);
           abort();
         };
       },
       true, SIGABRT},
  };
  for (const EndCase& c : cases) {
    RarRun run;
    // The archive with the bad CRC is picked by the text "OnError" in the case's name, so renaming
    // that case changes what it tests.
    const std::string original = UnixArchive(std::string(c.what).find("OnError") != std::string::npos);
    const std::string host = run.Put("u.rar", original);
    const timespec t0 = Mtime(host);
    int status = InChild([&] {
      QuietLeaks();
      c.arm(run, host, original);
      run.Extract("u.rar");
      // A code that no case expects, so a handler that did not run or did not end the process is
      // told apart.
      _exit(99);  // the handler did not end the process
    });
    if (c.signalled) {
      ASSERT_TRUE(WIFSIGNALED(status)) << c.what << " status " << status;
      EXPECT_EQ(WTERMSIG(status), c.code) << c.what;
    }
    else {
      ASSERT_TRUE(WIFEXITED(status)) << c.what;
      EXPECT_EQ(WEXITSTATUS(status), c.code) << c.what;
    }
    // Read by the parent after the child has ended, so it shows the final state on the disk.
    EXPECT_EQ(testutil::ReadFile(host), original) << c.what;
    EXPECT_TRUE(SameTime(Mtime(host), t0)) << c.what;
    EXPECT_TRUE(Journals(run.t.hostPath("journal")).empty()) << c.what;
  }
}

TEST(UnRARRestore, AVolumeHandlerThatEndsTheProcessFindsTheVolumeRestored) {
  const std::string fx = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(fx);
  RarRun run;
  const std::vector<std::string> vols = {"rf-rar3-vols.part1.rar", "rf-rar3-vols.part2.rar", "rf-rar3-vols.part3.rar"};
  ASSERT_TRUE(CopyFixtures(fx + "/rar", vols, run.t.host()));
  std::vector<std::string> before;
  for (auto& v : vols) before.push_back(testutil::ReadFile(run.t.hostPath(v)));
  int status = InChild([&] {
    QuietLeaks();
    // Set in place of AcceptVolumes, so the process ends at the first change of volume, while the
    // library is still within the set.
    run.r.OnNextVolume = [&](TObject*, AnsiString&, const AnsiString&, bool, bool&) {
      // The volume just left has to be restored before the handler is asked for the next one; code
      // 2 tells the parent that it was not.
      Require(testutil::ReadFile(run.t.hostPath(vols[0])) == before[0], 2);
      exit(-1);
    };
    run.Extract(vols[0]);
    _exit(99);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  // The later volumes are compared too, although the run did not get to them.
  for (size_t i = 0; i < vols.size(); ++i) EXPECT_EQ(testutil::ReadFile(run.t.hostPath(vols[i])), before[i]) << vols[i];
  EXPECT_TRUE(Journals(run.t.hostPath("journal")).empty());
}

TEST(UnRARRestore, AProgramSignalHandlerThatReturnsLetsTheRunGoOn) {
  RarRun run;
  const std::string original = UnixArchive();
  const std::string host = run.Put("u.rar", original);
  int status = InChild([&] {
    QuietLeaks();
    // A signal handler cannot capture, so it reaches both strings through static pointers. They
    // are allocated and not freed, so no destructor can take them away while the handler may still
    // run.
    static std::string* gHost = new std::string(host);
    static std::string* gOriginal = new std::string(original);
    static volatile sig_atomic_t restoredInHandler = 0;
    // Installed before Extract, so the run finds a handler of the program already in place and has
    // to call it with the volume restored.
    signal(SIGUSR1, [](int) { restoredInHandler = testutil::ReadFile(*gHost) == *gOriginal; });
    bool once = false;
    run.r.OnBegin = [&](TObject*, const AnsiString&, Integer, bool&) {
      // One signal is enough; the later entries then show that the run goes on normally.
      if (once) return;
      once = true;
      raise(SIGUSR1);
      // raise returns only after the handler has, so the flag is set by now.
      Require(restoredInHandler, 2);
      Require(testutil::ReadFile(host) != original, 3);  // rewritten again afterwards
    };
    // The signal in the first entry must not cost any of the three.
    Require(run.Extract("u.rar") == 3, 4);
    Require(testutil::ReadFile(host) == original, 5);
    _exit(0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testutil::ReadFile(host), original);
}

TEST(UnRARRestore, AKilledProcessLeavesAJournalThatTheNextRunReplays) {
  // The journal is replayed in two ways: by a direct call, and by the start of a run on an archive
  // that has nothing to do with the damaged one.
  for (bool byRun : {false, true}) {
    RarRun run;
    const std::string original = UnixArchive();
    const std::string host = run.Put("u.rar", original);
    const timespec t0 = Mtime(host);
    int status = InChild([&] {
      QuietLeaks();
      // SIGKILL cannot be caught, so neither exit nor signal handlers can restore anything and
      // only the journal on the disk is left.
      run.r.OnBegin = [&](TObject*, const AnsiString&, Integer, bool&) { kill(getpid(), SIGKILL); };
      run.Extract("u.rar");
      _exit(99);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Nothing ran after the kill: the fields are still rewritten, the journal holds them.
    EXPECT_NE(testutil::ReadFile(host), original);
    EXPECT_EQ(Journals(run.t.hostPath("journal")).size(), 1u);
    if (byRun) {
      run.Put("w.rar", BuildRar({{"w.txt", "windows"}}));
      // This entry is not from Unix and needs no rewrite of its own, so the change to u.rar comes
      // from the replay alone.
      EXPECT_EQ(run.Extract("w.rar"), 1);
    }
    else {
      // The result is the number of journals dealt with.
      EXPECT_EQ(Qorunrar::ReplayJournals(), 1);
    }
    EXPECT_EQ(testutil::ReadFile(host), original) << byRun;
    // The journal has to hold the old file time as well as the fields, or the replay could not
    // bring it back.
    EXPECT_TRUE(SameTime(Mtime(host), t0)) << byRun;
    EXPECT_TRUE(Journals(run.t.hostPath("journal")).empty()) << byRun;
  }
}

TEST(UnRARRestore, AJournalOfALiveProcessOrAReplacedFileIsLeftAlone) {
  RarRun run;
  const std::string original = UnixArchive();
  const std::string host = run.Put("u.rar", original);
  // A child that holds its journal while it waits.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  // Forks by hand, because the parent has to act while the child is still alive and holds its
  // journal.
  pid_t pid = fork();
  if (pid == 0) {
    QuietLeaks();
    run.r.OnBegin = [&](TObject*, const AnsiString&, Integer, bool&) {
      char b = 1;
      // Tells the parent that the volume is rewritten and then waits for its answer. The pipes fix
      // the order; without them the parent could look too early or too late.
      if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1) _exit(3);
      // Ends without any cleanup, so the journal stays behind for the second half of the test.
      kill(getpid(), SIGKILL);
    };
    run.Extract("u.rar");
    _exit(99);
  }
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  // The owner is alive, so its journal is passed over and not counted; a restore now would pull
  // the fields from under a running extraction.
  EXPECT_EQ(Qorunrar::ReplayJournals(), 0);
  EXPECT_NE(testutil::ReadFile(host), original);
  ASSERT_EQ(write(go[1], &b, 1), 1);
  int status;
  // The child has to be gone before the next replay, or its journal would still count as in use.
  waitpid(pid, &status, 0);
  // The volume was replaced by another file meanwhile: the journal does not touch it.
  const std::string rewritten = testutil::ReadFile(host);
  // The new file has the same name and the same bytes, so neither can tell it from the old volume;
  // only the identity of the file differs.
  testutil::WriteFile(host + ".new", rewritten);
  std::filesystem::rename(host + ".new", host);
  // Counted as dealt with and removed, even though nothing was written back.
  EXPECT_EQ(Qorunrar::ReplayJournals(), 1);
  EXPECT_EQ(testutil::ReadFile(host), rewritten);
  EXPECT_TRUE(Journals(run.t.hostPath("journal")).empty());
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST(UnRARPassword, AWrongAnswerThenTheRightOneExtractsEveryEntry) {
  RarRun run;
  RarFile a{"a.txt", "first secret"}, b{"b.txt", "second secret"};
  a.Password = b.Password = "right";
  run.Put("p.rar", BuildRar({a, b, {"c.txt", "plain"}}));
  run.r.OnEnd = nullptr;
  size_t asked = 0;
  // Only the first question gets the wrong answer. A run that asked again for b.txt would raise
  // the counter to three.
  run.r.OnGetPassword = [&](TObject*, const AnsiString&, AnsiString& pw, bool&) { pw = asked++ == 0 ? "wrong" : "right"; };
  run.Extract("p.rar");
  // The first failed attempt leaves no error behind once a later one succeeds.
  EXPECT_TRUE(run.rec.Codes().empty());
  EXPECT_EQ(asked, 2u);
  std::vector<std::string> names;
  for (auto& [n, d] : run.Out()) names.push_back(n);
  // Beginning a.txt twice must not use up the count of three, or c.txt would be missing here.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}
