// The ACE driver over the decoder library.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "DriverTestUtil.h"
#include "ace_writer.h"
#include "archive/Qorunace.h"

using namespace drvtest;

namespace {

using AceRun = DriverRun<TUnACE>;

// One archive set with the result its extraction must give. The parameterized test copies all
// volumes into a temporary folder, extracts the first and compares counts, sizes and CRCs with the
// entries listed here.
struct AceCase {
  // The order matters: the test expects one recorded volume change for each name after the first,
  // so a set of three must give two.
  std::vector<std::string> Volumes;  // the first is extracted
  std::vector<Entry> Entries;        // in the archive's order; empty: the list of MANIFEST.md
  // When empty, no password handler is installed and the test expects no question; otherwise
  // exactly one question for the whole set.
  std::string Password{};
};

// An entry is given as name, size and CRC-32 of the unpacked data. Several sets pack the same
// three files with different methods, so equal triples are intended: the method must make no
// difference to the output.
const AceCase kFixtures[] = {
    {{"ft-fixture.ace"}, {{"empty.txt", 0, 0}}},
    {{"px-t.ace"}, {{"t/t.txt", 2, 0x3224b088}}},
    {{"sf-ace_plain.ace"}, {{"ace.txt", 8, 0x135fbd38}}},
    {{"sf-ace_nested.ace"}, {{"b00/ace.txt", 8, 0x135fbd38}}},
    {{"sf-ace_nested2.ace"}, {{"derp/b00/ace.txt", 8, 0x135fbd38}}},
    // Trailing bytes in the main header; a name with drive letters stays below the target.
    {{"rd-1.ace"}, {{"Users/vs/Desktop/demo1.txt", 6, 0x0972d361}, {"", 4, 0xe4660723}}},
    {{"sc-Ace.store.ace"}, {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"Tect.txt.txt", 15498, 0x9bd160fa}}},
    {{"sc-Ace.method1.ace"}, {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"Tect.txt.txt", 15498, 0x9bd160fa}}},
    {{"sc-Ace.method1-solid.ace"},
     {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"Tect.txt.txt", 15498, 0x9bd160fa}}},
    {{"sc-Ace.method2.ace"}, {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"Tect.txt.txt", 15498, 0x9bd160fa}}},
    {{"sc-Ace.method2-solid.ace"},
     {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"Tect.txt.txt", 15498, 0x9bd160fa}}},
    {{"sc-Ace.store.largefile.ace"}, {{"alice29.txt", 152089, 0x66007dba}}},
    {{"sc-Ace.store.split.ace", "sc-Ace.store.split.c00"},
     {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"Tect.txt", 15498, 0x9bd160fa}}},
    {{"sc-Ace.encrypted.ace"},
     {{"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}, {"Tect.txt", 15498, 0x9bd160fa}}, "test"},
    {{"wu-ALCHT.ACE"}, {{"slots.crd", 103688, 0x0ec051fd}}},
    {{"wu-Patch.ace"}, {{"Patch.exe", 3072, 0x5443b831}}},
    {{"wu-trps.ace"}, {{"CRT30KG.exe", 13312, 0xe6a1b63b}}},
    {{"wu-onefile.ace"}, {{"CHANGES.LOG", 38729, 0xb8a7cc4e}}},
    {{"wu-passwd.ace"}, {{"passwd.m4", 15859, 0xd21da4a2}}, "pass"},
    {{"wu-passwd2.ace"}, {{"passwd2.m4", 15859, 0x1ece60ab}}, "1234"},
    {{"wu-ZGFX2.ace"}, {}},
    {{"wu-dir2.ace"}, {}},
    {{"wu-zdir.ace"}, {}},
    {{"wu-multivol2.ace", "wu-multivol2.c00"}, {}},
    {{"wu-multivolume.ace", "wu-multivolume.c00", "wu-multivolume.c01"}, {}},
};

// The entry list of File under "ace/ entry lists" in MANIFEST.md.
std::vector<Entry> ManifestList(const std::string& Fixtures, const std::string& File) {
  // A missing manifest is no error here. The loop then reads nothing and the list stays empty,
  // which the caller's assertion turns into a failure.
  std::ifstream in(Fixtures + "/MANIFEST.md");
  std::string line;
  bool inSection = false, inBlock = false;
  std::vector<Entry> out;
  while (std::getline(in, line)) {
    // Every "### " heading sets the flag again, so the section ends at the next one. The blank
    // after the name keeps a file from matching a heading whose name merely begins the same way;
    // the heading therefore needs more text behind the name.
    if (line.rfind("### ", 0) == 0) inSection = line.rfind("### " + File + " ", 0) == 0;
    else if (inSection && line.rfind("```", 0) == 0) {
      // The first fence of the section opens the list and the second closes it, so later blocks in
      // the same section are not read.
      if (inBlock) break;
      inBlock = true;
    }
    else if (inSection && inBlock) {
      // A line holds name, size and hexadecimal CRC, parted by blanks.
      std::istringstream ss(line);
      std::string crc;
      Entry e;
      // Names have no blanks in these lists.
      ss >> e.Name >> e.Size >> crc;
      // Base 16 takes the number with or without a 0x prefix. A line without a third field makes
      // stoul throw, so a malformed list fails the test and does not yield a false entry.
      e.Crc = static_cast<std::uint32_t>(std::stoul(crc, nullptr, 16));
      out.push_back(e);
    }
  }
  // The result is also empty when no heading matches File or its block has no lines.
  return out;
}

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of AceCase. A
// failure then names the archive and not the bytes of the struct.
void PrintTo(const AceCase& c, std::ostream* os) { *os << c.Volumes[0]; }

// Holds no state: the test body builds a new run for each pass, so nothing carries over between
// cases.
class AceFixtures : public ::testing::TestWithParam<AceCase> {};

}  // namespace

// Extracts each set twice, to files and then to one memory stream, and holds both ways to the same
// counts, verdicts and data.
TEST_P(AceFixtures, IntoFilesAndIntoMemory) {
  const AceCase& c = GetParam();
  const std::string fx = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(fx);
  std::vector<Entry> entries = c.Entries.empty() ? ManifestList(fx, c.Volumes[0]) : c.Entries;
  // Without this, a set missing from the manifest would compare zero with zero in most of the
  // checks below.
  ASSERT_FALSE(entries.empty());
  // Each pass has its own run and folder; otherwise the file pass would leave an "out" folder
  // behind and the memory pass could not show that it creates none.
  for (bool memory : {false, true}) {
    AceRun run;
    ASSERT_TRUE(CopyFixtures(fx + "/ace", c.Volumes, run.t.host()));
    // Has to come before the extraction: a set of several volumes ends in its first one when no
    // handler accepts the next.
    run.rec.AcceptVolumes(run.r);
    int asked = 0;
    if (!c.Password.empty())
      run.r.OnGetPassword = [&](TObject*, const AnsiString&, AnsiString& pw, bool&) {
        ++asked;
        pw = c.Password;
      };
    TDecompMemoryStream ms;
    run.Select(c.Volumes[0]);
    const Integer begun = memory ? run.r.ExtractToMemoryStream(&ms) : run.r.Extract();
    EXPECT_EQ(begun, static_cast<Integer>(entries.size())) << memory;
    // The streamed part is evaluated only when the check fails, so Errors[0] is read only if there
    // is an error.
    EXPECT_TRUE(run.rec.Errors.empty()) << run.rec.Errors[0].ECode;
    // The number of ends is checked beside AllPassed, so that an entry whose end is not reported
    // shows up as well.
    EXPECT_EQ(run.rec.Ends.size(), entries.size());
    EXPECT_TRUE(run.rec.AllPassed());
    EXPECT_EQ(run.r.SelectedCount, static_cast<Integer>(entries.size()));
    EXPECT_EQ(run.rec.Volumes.size(), c.Volumes.size() - 1);
    // One answer serves all entries: sc-Ace.encrypted.ace has three of them and still asks once.
    EXPECT_EQ(asked, c.Password.empty() ? 0 : 1);
    // Zero means that the bytes counted beforehand over all volumes were used up by the
    // extraction.
    EXPECT_EQ(run.r.PendingBytes, 0);
    if (memory) {
      ExpectStream(ms, entries);
      EXPECT_FALSE(std::filesystem::exists(run.t.hostPath("out")));
    }
    else {
      ExpectEntries(run.Out(), entries);
    }
  }
}

// The test name comes from the first volume. GoogleTest needs names that are unique within the
// suite, so two cases must not begin with the same file.
INSTANTIATE_TEST_SUITE_P(Fixtures, AceFixtures, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<AceCase>& i) { return ParamName(i.param.Volumes[0]); });

namespace {

// A block as ACE writes it: the low half of the header CRC, the size, the header.
std::string AceBlock(const std::string& H) {
  // The usual CRC-32 ends with an inversion and ACE leaves that out, so the complement gives the
  // register before it. CRC and size cover only the header: a header of 10 bytes makes a block of
  // 14.
  std::string b;
  Put16(b, ~Crc32(H) & 0xFFFF);
  Put16(b, static_cast<std::uint32_t>(H.size()));
  return b + H;
}

// A main header with an archive comment.
std::string MainWithComment(const std::string& Comment) {
  // Puts the fields together by hand, since their order is the format. The flags add 0x0002 to the
  // 0x8000 that AceArchive uses, and the comment follows at the end with its length in front.
  std::string h;
  h += '\0';
  Put16(h, 0x8002);
  h += "**ACE**";
  h += static_cast<char>(20);
  h += static_cast<char>(20);
  h += static_cast<char>(2);
  h += '\0';
  Put32(h, kTime);
  Put32(h, 0);
  Put32(h, 0);
  h += '\0';  // AV length
  // The length has 16 bits, so a comment can have at most 65535 bytes.
  Put16(h, static_cast<std::uint32_t>(Comment.size()));
  h += Comment;
  return AceBlock(h);
}

// A stored member.
std::string AceFile(const std::string& Name, const std::string& Data, std::uint32_t Attr = 0x20,
                    std::uint32_t Orig = 0xFFFFFFFF) {
  // The default of Orig serves as a mark for "same as the data". The packed size is taken from
  // Data in either case, because the bytes follow the header unpacked and the next block must
  // start right behind them.
  acetest::FileFields f;
  f.flags = 0x8000;
  f.packSize = static_cast<std::uint32_t>(Data.size());
  f.origSize = Orig != 0xFFFFFFFF ? Orig : static_cast<std::uint32_t>(Data.size());
  f.attr = Attr;
  f.crc = acetest::AceCrc(Data);
  return acetest::FileBlock(Name, f) + Data;
}

// 0x10 is the directory bit of the Windows attributes; there is no data, so both sizes are zero.
std::string AceDir(const std::string& Name) { return AceFile(Name, "", 0x10); }

// Appends the blocks as they come, so a caller can put blocks of other types between the files.
std::string AceArchive(const std::vector<std::string>& Blocks) {
  std::string a = acetest::MainBlock(0x8000, 0);
  for (const std::string& b : Blocks) a += b;
  return a;
}

}  // namespace

// The binding belongs to the whole program and not to the run, which is why the test has to put it
// back.
TEST(UnACE, WithoutTheLibraryReportsAndWritesNothing) {
  AceRun run;
  run.Put("a.ace", AceArchive({AceFile("a.txt", "alpha")}));
  // A destructor does it because ASSERT_EQ in the loop returns from the test at once; later tests
  // would otherwise run without the library.
  struct Rebind {
    ~Rebind() { Qorunace::BindLibrary("unace.dll"); }
  } rebind;
  for (const char* name : {"qor-no-such-library.dll", "unrar.dll"}) {
    Qorunace::BindLibrary(name);
    EXPECT_FALSE(IsUNACEDLLAvailable) << name;
    // Errors gather over runs of the same object, and the check below expects exactly one code for
    // each name.
    run.rec.Errors.clear();
    EXPECT_EQ(run.Extract("a.ace"), 0);
    ASSERT_EQ(run.rec.Codes(), std::vector<Integer>{25260}) << name;
    EXPECT_EQ(run.rec.Errors[0].FN, run.r.ArchiveFile());
    EXPECT_EQ(run.rec.Errors[0].VolumeID, "0");
    EXPECT_TRUE(run.rec.Begins.empty());
    EXPECT_FALSE(std::filesystem::exists(run.t.hostPath("out")));
  }
  // Bound again inside the test to show that the same run object works afterwards, without being
  // built anew.
  Qorunace::BindLibrary("unace.dll");
  EXPECT_TRUE(IsUNACEDLLAvailable);
  EXPECT_EQ(run.Extract("a.ace"), 1);
  EXPECT_EQ(run.Out()["a.txt"], "alpha");
}

// Seven entries, four of them directories, give a count of three. The folders in the output come
// from the paths of files: "sub" and "sub/deep" appear, while "empty", "late" and "sub/late" do
// not.
TEST(UnACE, DirectoryEntriesAreNeverCreated) {
  AceRun run;
  run.Put("d.ace", AceArchive({AceDir("empty"), AceDir("sub"), AceFile("sub\\a.txt", "A"), AceFile("b.txt", "BB"),
                               AceFile("sub\\deep\\c.txt", "CCC"), AceDir("late"), AceDir("sub\\late")}));
  EXPECT_EQ(run.Extract("d.ace"), 3);
  EXPECT_EQ(run.r.SelectedCount, 3);
  std::map<std::string, std::string> want = {{"sub/", ""}, {"sub/a.txt", "A"}, {"b.txt", "BB"}, {"sub/deep/", ""},
                                             {"sub/deep/c.txt", "CCC"}};
  EXPECT_EQ(run.Out(true), want);
  EXPECT_TRUE(run.rec.Errors.empty());
}

TEST(UnACE, TheWalkPassesOverCommentsAndStopsAtOtherBlocks) {
  {
    AceRun run;
    run.Put("c.ace", MainWithComment("packed comment bytes") + AceFile("a.txt", "A") + AceFile("b.txt", "B"));
    EXPECT_EQ(run.Extract("c.ace"), 2);
    EXPECT_EQ(run.r.SelectedCount, 2);
    // One byte from each file; the 20 bytes of the comment are not part of the sum.
    EXPECT_EQ(run.r.UnpackedTotal, 2);
  }
  // An unknown block with a data area: the entries behind it are not counted,
  // and the run ends once the counted ones have begun.
  std::string h;
  h += '\7';
  // The flag 0x0001 goes with the 4 byte length that follows, and the length matches the four
  // bytes "data" appended behind the block. They lie outside the header's CRC and size.
  Put16(h, 0x0001);
  Put32(h, 4);
  std::string other = AceBlock(h) + "data";
  AceRun run;
  run.Put("o.ace", AceArchive({AceFile("a.txt", "A"), AceFile("b.txt", "B"), other, AceFile("c.txt", "C")}));
  EXPECT_EQ(run.Extract("o.ace"), 2);
  EXPECT_EQ(run.r.SelectedCount, 2);
  std::map<std::string, std::string> want = {{"a.txt", "A"}, {"b.txt", "B"}};
  EXPECT_EQ(run.Out(), want);
}

TEST(UnACE, AnEntryContinuedFromTheLastVolumeCountsOnce) {
  AceRun run;
  const std::vector<acetest::Entry> entries = {{"a.txt", std::string(3000, 'a')}, {"b.txt", std::string(5000, 'b')},
                                               {"c.txt", "c"}};
  // With 2500 as the limit for a volume, a.txt (3000) and b.txt (5000) cannot fit into one and are
  // split. A count that took each part for an entry would come out above three.
  const auto volumes = acetest::WriteStored(run.t.hostPath("set"), entries, 2500);
  ASSERT_GE(volumes.size(), 3u);
  run.rec.AcceptVolumes(run.r);
  EXPECT_EQ(run.Extract("set.ace"), 3);
  EXPECT_EQ(run.r.SelectedCount, 3);
  // The first volume is opened by the run itself; only the later ones go through the handler.
  EXPECT_EQ(run.rec.Volumes.size(), volumes.size() - 1);
  EXPECT_TRUE(run.rec.AllPassed());
  EXPECT_EQ(run.r.PendingBytes, 0);
  std::map<std::string, std::string> want = {{"a.txt", entries[0].data}, {"b.txt", entries[1].data}, {"c.txt", "c"}};
  EXPECT_EQ(run.Out(), want);
  // Without a volume handler the run ends in the first volume; the volume the
  // library opened is counted all the same.
  AceRun alone;
  // A second folder with the same set, so that nothing extracted above can pass for output of this
  // run.
  acetest::WriteStored(alone.t.hostPath("set"), entries, 2500);
  alone.Extract("set.ace");
  ASSERT_EQ(alone.rec.Ends.size(), 1u);
  EXPECT_FALSE(alone.rec.Ends[0].Pass);
  EXPECT_EQ(alone.r.SelectedCount, 2);
  // The part of a.txt that was in the first volume must not stay behind as a file.
  EXPECT_TRUE(alone.Out().empty());
}

TEST(UnACE, MemoryOutputTakesTheVerdictFromTheStoredCrc) {
  // The first part of an entry whose next volume is gone: the library reports
  // an error, yet the data passed to the stream matches the CRC that the part's
  // header holds (the register of the data so far).
  // The library hands stored data on in pieces of 64 KiB: the part is one piece.
  const size_t part = 65536;
  // 66036 bytes in all: the 65536 's' fill the first volume and the 500 't' go to the second,
  // which is removed. The letters show which part reached the output.
  const std::vector<acetest::Entry> entries = {{"split.txt", std::string(part, 's') + std::string(500, 't')}};
  AceRun mem;
  auto volumes = acetest::WriteStored(mem.t.hostPath("set"), entries, part);
  ASSERT_EQ(volumes.size(), 2u);
  std::filesystem::remove(volumes[1]);
  mem.Select("set.ace");
  TDecompMemoryStream ms;
  EXPECT_EQ(mem.r.ExtractToMemoryStream(&ms), 1);
  ASSERT_EQ(mem.rec.Ends.size(), 1u);
  EXPECT_TRUE(mem.rec.Ends[0].Pass);
  EXPECT_EQ(mem.rec.Ends[0].FN, "split.txt");
  EXPECT_EQ(std::string(static_cast<const char*>(ms.Memory()), static_cast<size_t>(ms.Size())), std::string(part, 's'));
  // File output never sees the data, so the same entry fails there.
  AceRun file;
  volumes = acetest::WriteStored(file.t.hostPath("set"), entries, part);
  std::filesystem::remove(volumes[1]);
  // With no OnEnd handler the failed verdict is expected as an error, so the test can read its
  // code and file name.
  file.r.OnEnd = nullptr;
  file.Extract("set.ace");
  EXPECT_EQ(file.rec.Codes(), std::vector<Integer>{25151});
  EXPECT_EQ(file.rec.Errors[0].FN, "split.txt");
}

TEST(UnACE, OverwritingAnExistingTarget) {
  AceRun run;
  run.Put("o.ace", AceArchive({AceFile("a.txt", "from the archive"), AceFile("b.txt", "new")}));
  testutil::WriteFile(run.t.hostPath("out/a.txt"), "old");
  EXPECT_EQ(run.Extract("o.ace"), 1);
  // The run without a handler leaves its mode at omSkip. The property has to be set again before
  // the next run.
  EXPECT_EQ(run.r.OverwriteMode, omSkip);
  EXPECT_EQ(run.Out()["a.txt"], "old");
  run.r.OverwriteMode = omOverwrite;
  run.r.OnFileExists = [&](TObject*, const AnsiString&, TDateTime, TOverwriteMode& m) { m = omOverwrite; };
  // A target without write permission has to be replaced too once the handler says so.
  chmod(run.t.hostPath("out/a.txt").c_str(), 0444);
  EXPECT_EQ(run.Extract("o.ace"), 2);
  EXPECT_EQ(run.Out()["a.txt"], "from the archive");
  // The recorder was not cleared, so this covers the ends of both runs.
  EXPECT_TRUE(run.rec.AllPassed());
}

// The entries name paths outside the target. The count of begun entries is left open; what matters
// is that nothing appears at those paths and that whatever appears in the target holds no data.
TEST(UnACE, HostileNamesStayInTheTarget) {
  const std::string fx = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(fx);
  for (const char* n : {"wu-dirtraversal1.ace", "wu-dirtraversal2.ace", "wu-out_of_bounds.ace"}) {
    AceRun run;
    ASSERT_TRUE(CopyFixtures(fx + "/ace", {n}, run.t.host()));
    // A file that was there before the test says nothing about this run, so the absence is checked
    // only if both paths were free.
    const bool before = std::filesystem::exists("/tmp/unace-dir-traversal") || std::filesystem::exists("/unace-dir-traversal");
    run.Extract(n);
    if (!before) {
      EXPECT_FALSE(std::filesystem::exists("/tmp/unace-dir-traversal")) << n;
      EXPECT_FALSE(std::filesystem::exists("/unace-dir-traversal")) << n;
    }
    for (auto& [name, data] : run.Out()) EXPECT_TRUE(data.empty()) << n << " " << name;
  }
}

// ---- Passwords ----

namespace {
// A run with scripted password answers. Set answers, call Answer and then extract; the handler
// takes the next answer at each question and counts it.
struct PwRun : AceRun {
  explicit PwRun(const std::string& Fixtures) { ok = CopyFixtures(Fixtures + "/ace", {"sc-Ace.encrypted.ace"}, t.host()); }
  // A fatal assertion cannot be used in a constructor, so the result of the copy is kept for the
  // test to check.
  bool ok;
  std::vector<std::string> answers;
  size_t asked = 0;
  void Answer() {
    r.OnGetPassword = [this](TObject*, const AnsiString&, AnsiString& pw, bool& again) {
      // Past the end of the list the handler stops, so a run that asks too often ends and shows in
      // the counter.
      const std::string a = asked < answers.size() ? answers[asked] : "!";
      ++asked;
      if (a == "!") again = false;
      else pw = a;
    };
  }
};
}  // namespace

TEST(UnACEPassword, AWrongPasswordOpensTheArchiveAgain) {
  const std::string fx = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(fx);
  PwRun run(fx);
  ASSERT_TRUE(run.ok);
  run.answers = {"wrong", "test"};
  run.Answer();
  // Three entries are counted, and the begins are test.exe, test.exe again and test.jpg. That uses
  // up the count, so the third file is not reached and the output has two files.
  EXPECT_EQ(run.Extract("sc-Ace.encrypted.ace"), 3);
  EXPECT_EQ(run.asked, 2u);
  // The next attempt starts over at the volume's first entry: the encrypted
  // entry is begun a second time and counts twice.
  EXPECT_EQ(run.rec.Begins.size(), 3u);
  // The check above does not stop the test, so this one guards the two index accesses.
  ASSERT_GE(run.rec.Begins.size(), 2u);
  EXPECT_EQ(run.rec.Begins[0], run.rec.Begins[1]);
  EXPECT_TRUE(run.rec.Errors.empty());
  EXPECT_EQ(run.r.Password, "test");
  std::map<std::string, std::string> out = run.Out();
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(Crc32(out["exe/test.exe"]), 0xcfb109c8u);
  EXPECT_EQ(Crc32(out["jpg/test.jpg"]), 0x088814e3u);
}

TEST(UnACEPassword, FailedLoopsAndAStoppedEntry) {
  const std::string fx = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(fx);
  {
    PwRun run(fx);
    ASSERT_TRUE(run.ok);
    run.Extract("sc-Ace.encrypted.ace");
    EXPECT_EQ(run.rec.Codes(), std::vector<Integer>{26517});
    // The error carries the bare file name, without the folder "exe" of the stored path.
    EXPECT_EQ(run.rec.Errors[0].FN, "test.exe");
    // A failed password loop empties the selection, so a caller has to fill FileSpec before
    // extracting again.
    EXPECT_EQ(run.r.FileSpec().Count(), 0);
    EXPECT_TRUE(run.Out().empty());
  }
  {
    PwRun run(fx);
    run.answers = {"!"};
    run.Answer();
    run.Extract("sc-Ace.encrypted.ace");
    EXPECT_EQ(run.rec.Codes(), std::vector<Integer>{26517});
    EXPECT_EQ(run.asked, 1u);
  }
  {
    // Every attempt wrong: each one opens the archive again, and the loop gives up
    // once as many entries have begun as were counted.
    PwRun run(fx);
    run.answers = {"a", "b", "c"};
    run.Answer();
    run.Extract("sc-Ace.encrypted.ace");
    EXPECT_EQ(run.rec.Codes(), std::vector<Integer>{26517});
    EXPECT_EQ(run.asked, 3u);
    // The last wrong answer must not stay as the password of a later run.
    EXPECT_EQ(run.r.Password, "");
    EXPECT_TRUE(run.Out().empty());
  }
  {
    // The data callback stops the entry (255): no message, the password stays,
    // and the run ends at its cancel test.
    PwRun run(fx);
    run.answers = {"test"};
    run.Answer();
    // Cancels at the first progress report, which comes while the entry's data is being decoded
    // and so after the password was accepted.
    run.r.OnProgress = [&](TObject*, Byte, Byte) { run.r.SetCancel(true); };
    run.Extract("sc-Ace.encrypted.ace");
    EXPECT_EQ(run.asked, 1u);
    EXPECT_EQ(run.rec.Begins.size(), 1u);
    EXPECT_EQ(run.r.Password, "test");
    EXPECT_TRUE(run.Out().empty());
  }
}
