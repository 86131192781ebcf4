// The ZIP reader end to end: archives made by Debian's zip and by hand,
// extracted to files and to memory, and the real archives of the fixtures.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "archive/Err_msgs.h"
#include "archive/Qorunzip.h"
#include "platform/win/winpath.h"
#include "zip_builder.h"
#include "zip_recorder.h"

namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

using ziptest::ErrorCall;
using ziptest::ReadTree;
using ziptest::Recorder;

// The shell's own lookup decides this: `command -v` exits with 0 when zip is on the path. Nothing
// is cached, so each call starts a shell.
bool HaveZip() { return testutil::Run("command -v zip >/dev/null 2>&1") == 0; }
// A macro and not a function, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave the helper and the test would run on. The do/while makes it one statement,
// so it needs the semicolon after it.
#define SKIP_WITHOUT_ZIP()                                  \
  do {                                                      \
    if (!HaveZip()) GTEST_SKIP() << "Debian's zip is not installed"; \
  } while (0)

// Runs a shell command inside the folder.
void Sh(const TempDir& t, const std::string& command) {
  // ASSERT_EQ returns from Sh alone: the failure is recorded, but the calling test goes on with
  // its next line. The `&&` keeps the command from running elsewhere when cd fails. A pipe binds
  // tighter than `&&`, so a whole pipeline given as the command runs after the cd.
  ASSERT_EQ(testutil::Run("cd '" + t.host() + "' && " + command), 0) << command;
}

// Compressible text of exactly n bytes. The standard fixes the output of mt19937, so the same n
// and seed give the same string on every call, and a test can rebuild the expected bytes instead
// of keeping them.
std::string Text(size_t n, unsigned seed) {
  static const char* words[] = {"archive ", "entry ", "the ", "of ", "volume ", "deflate ", "window ", "data\n"};
  std::mt19937 g(seed);
  // Whole words are added until the length reaches n or passes it, and the last one is then cut.
  // With n = 10, "archive " and "volume " make 15 bytes, of which 10 stay. The modulus 8 must
  // match the number of words in the table.
  std::string s;
  while (s.size() < n) s += words[g() % 8];
  s.resize(n);
  return s;
}
// The low byte of each random number, so deflate finds next to nothing to shorten. Like Text, it
// repeats for the same arguments.
std::string Noise(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

// The tree that the zip-made archives hold, under src/.
std::map<std::string, std::string> MakeSource(const TempDir& t) {
  // The keys carry the src/ prefix because zip stores the names that way and extraction puts them
  // below the output folder, so this map compares directly with ReadTree and ByName. 32768 bytes
  // is the size of the deflate window, and 65537 is more than one stored deflate block can hold,
  // which is 65535.
  std::map<std::string, std::string> files = {
      {"src/readme.txt", Text(100000, 1)},
      {"src/bin/noise.bin", Noise(50000, 2)},
      {"src/bin/zeros.bin", std::string(200000, '\0')},
      {"src/empty.txt", ""},
      {"src/a/b/c/deep.txt", Text(3000, 3)},
      {"src/window.dat", Text(32768, 4)},
      {"src/window1.dat", Noise(65537, 5)},
  };
  for (const auto& [name, data] : files) testutil::WriteFile(t.hostPath(name), data);
  // Left out of the returned map on purpose of comparison: the map holds files, and a folder
  // without files has no entry to match.
  fs::create_directories(t.hostPath("src/emptydir"));
  return files;
}

// A reader that selects every entry. A test that wants a narrower choice must clear FileSpec
// first, since Add extends the list and the "*" would still match everything.
std::unique_ptr<TUnZIP> Reader(const std::string& archive) {
  auto r = std::make_unique<TUnZIP>(nullptr);
  r->FileSpec().Add("*");
  r->SetArchiveFile(archive);
  return r;
}

// Extracts every entry into a fresh folder out/ of t; the files written.
std::map<std::string, std::string> ToFiles(const TempDir& t, TUnZIP& r, const std::string& out = "out") {
  // Files left by an earlier run would otherwise turn up in the returned map and could hide an
  // entry that was not written. A test that needs an existing target must therefore set up its
  // folder and call Extract itself.
  fs::remove_all(t.hostPath(out));
  fs::create_directories(t.hostPath(out));
  r.SetExtractDir(t.winPath(out));
  r.Extract();
  return ReadTree(t.hostPath(out));
}

// `size` is what the stream reports for the entry, while `data` holds the bytes really present, so
// the two can differ for an entry that was cut short.
struct MemEntry {
  std::string name, data;
  Integer size;
};
// Runs the reader into a memory stream and copies each entry out before the stream goes away. The
// return value of the reader goes to `begun`. It can be larger than the number of entries
// returned, because an entry may be begun and leave nothing in the stream.
std::vector<MemEntry> ToMemory(TUnZIP& r, Integer* begun = nullptr) {
  TDecompMemoryStream s;
  Integer n = r.ExtractToMemoryStream(&s);
  if (begun) *begun = n;
  std::vector<MemEntry> out;
  const char* mem = static_cast<const char*>(s.Memory());
  for (Integer i = 0; i < s.HeaderCount(); ++i) {
    const Int64 off = s.GetFileOffset(i), size = s.GetFileSize(i);
    // Keeps the copy inside the stream when an entry holds less than its stated size. With size
    // 40000, offset 33 and a stream of 20000 bytes, 19967 bytes are taken. An offset past the end
    // gives a negative difference, which becomes 0.
    const Int64 have = std::max<Int64>(0, std::min<Int64>(size, s.Size() - off));
    out.push_back({s.GetFileName(i), std::string(mem + off, static_cast<size_t>(have)), s.GetFileSize(i)});
  }
  return out;
}

// A later entry replaces an earlier one of the same name, so tests about duplicate names or about
// order must look at the vector instead.
std::map<std::string, std::string> ByName(const std::vector<MemEntry>& entries) {
  std::map<std::string, std::string> m;
  for (const MemEntry& e : entries) m[e.name] = e.data;
  return m;
}

}  // namespace

// ---- Archives made by Debian's zip ----

TEST(UnZipDebian, RoundTripsToFilesAndMemory) {
  // One source tree is packed in six ways, and each archive is read twice by the same reader,
  // first to files and then to memory. The second pass also shows that a finished run leaves the
  // reader fit for another.
  SKIP_WITHOUT_ZIP();
  TempDir t;
  const auto source = MakeSource(t);
  struct Case {
    const char* label;
    const char* options;
    const char* password;
  } cases[] = {
      {"stored", "-0", nullptr},      {"deflate -1", "-1", nullptr},          {"deflate -6", "-6", nullptr},
      {"deflate -9", "-9", nullptr},  {"encrypted deflate", "-6 -P secret", "secret"},
      {"encrypted stored", "-0 -P secret", "secret"},
  };
  // Each case needs its own archive name, since zip updates an archive that already exists instead
  // of starting a new one.
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = "a" + std::to_string(k++) + ".zip";
    Sh(t, std::string("zip -q -r ") + c.options + " " + name + " src");
    auto r = Reader(t.winPath(name));
    // The type is already known after SetArchiveFile, before anything is extracted.
    EXPECT_EQ(r->ArcType(), atZip);
    if (c.password) r->Passwords().Add(c.password);
    Recorder rec(*r);
    EXPECT_EQ(ToFiles(t, *r), source);
    // These counts must be checked before the memory run below, because the recorder stays
    // attached and adds the events of that run to the same lists.
    EXPECT_EQ(rec.begins.size(), source.size());
    EXPECT_EQ(rec.Passed(), static_cast<int>(source.size()));
    EXPECT_TRUE(rec.errors.empty());
    // The stored empty folder is not listed, so it is not made.
    EXPECT_FALSE(testutil::HostExists(t.hostPath("out/src/emptydir")));

    Integer begun = 0;
    EXPECT_EQ(ByName(ToMemory(*r, &begun)), source);
    EXPECT_EQ(begun, static_cast<Integer>(source.size()));
  }
}

TEST(UnZipDebian, PipedArchivesWithDataDescriptors) {
  SKIP_WITHOUT_ZIP();
  TempDir t;
  const auto source = MakeSource(t);
  // Output into a pipe cannot be rewound, so zip cannot go back to fill in sizes and CRC. It
  // writes them in a data descriptor behind the data, which is the layout this test needs.
  Sh(t, "zip -q -r - src | cat > pipe.zip");
  Sh(t, "zip -q -r -P secret - src | cat > pipe-enc.zip");
  Sh(t, "cat src/readme.txt | zip -q -fz- - - | cat > stdin.zip");
  // The file entries set bit 3, and their local headers carry no sizes.
  const std::string pipe = testutil::ReadFile(t.hostPath("pipe.zip"));
  // Confirms that the installed zip really made such an archive, as the checks below would pass on
  // an ordinary one too. A local header has 30 fixed bytes: the flags start at offset 6, where the
  // value 8 is bit 3, and the compressed size takes four bytes at offset 18. The length test keeps
  // both reads inside the string.
  int described = 0;
  for (size_t p = 0; (p = pipe.find("PK\x03\x04", p)) != std::string::npos && p + 30 <= pipe.size(); p += 4)
    if ((pipe[p + 6] & 8) && pipe.compare(p + 18, 4, std::string(4, '\0')) == 0) ++described;
  EXPECT_EQ(described, static_cast<int>(source.size()));
  for (const char* name : {"pipe.zip", "pipe-enc.zip"}) {
    SCOPED_TRACE(name);
    auto r = Reader(t.winPath(name));
    // The password is set for the plain archive as well, and must neither disturb it nor cause an
    // error there.
    r->Passwords().Add("secret");
    Recorder rec(*r);
    EXPECT_EQ(ToFiles(t, *r), source);
    EXPECT_EQ(rec.Passed(), static_cast<int>(source.size()));
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(ByName(ToMemory(*r)), source);
  }
  // Data that zip reads from standard input has no file name and is stored under "-". The reader
  // must hand that name back unchanged.
  auto r = Reader(t.winPath("stdin.zip"));
  auto mem = ToMemory(*r);
  ASSERT_EQ(mem.size(), 1u);
  EXPECT_EQ(mem[0].name, "-");
  EXPECT_EQ(mem[0].data, source.at("src/readme.txt"));
}

TEST(UnZipDebian, SelfExtractors) {
  SKIP_WITHOUT_ZIP();
  TempDir t;
  const auto source = MakeSource(t);
  Sh(t, "zip -q -r plain.zip src");
  // A DOS stub of 4 KB, and the unzipsfx program when it is installed.
  testutil::WriteFile(t.hostPath("stub.bin"), "MZ" + std::string(4094, '\0'));
  // After a plain `cat` the stored offsets still count from the start of plain.zip, so they are
  // 4096 too low for this file. `zip -A` rewrites them to allow for the stub in front.
  Sh(t, "cat stub.bin plain.zip > mz.exe && zip -q -A mz.exe");
  std::vector<std::string> archives = {"mz.exe"};
  if (testutil::Run("command -v unzipsfx >/dev/null 2>&1") == 0) {
    Sh(t, "cat \"$(command -v unzipsfx)\" plain.zip > sfx && zip -q -A sfx");
    archives.push_back("sfx");
  }
  for (const std::string& a : archives) {
    SCOPED_TRACE(a);
    auto r = Reader(t.winPath(a));
    // Any of the ZIP types will do, as the stubs may be classed differently. On failure the
    // message shows the name of the type found.
    EXPECT_TRUE(Zip_ArcType.Contains(r->ArcType())) << ArcTypeNames[r->ArcType()];
    Recorder rec(*r);
    EXPECT_EQ(ToFiles(t, *r), source);
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(ByName(ToMemory(*r)), source);
  }
}

TEST(UnZipDebian, EncryptedStoredAndDeflatedGiveTheSameBytes) {
  SKIP_WITHOUT_ZIP();
  TempDir t;
  MakeSource(t);
  Sh(t, "zip -q -0 -P pw s.zip src/readme.txt && zip -q -9 -P pw d.zip src/readme.txt");
  std::vector<std::string> got;
  // Both archives hold the same file under the same password, one stored and one deflated, so a
  // difference in the output would point at how decryption and decompression are joined.
  for (const char* a : {"s.zip", "d.zip"}) {
    auto r = Reader(t.winPath(a));
    r->Passwords().Add("pw");
    Recorder rec(*r);
    auto mem = ToMemory(*r);
    ASSERT_EQ(mem.size(), 1u);
    got.push_back(mem[0].data);
    EXPECT_EQ(rec.Passed(), 1);
  }
  EXPECT_EQ(got[0], got[1]);
  // Two equal results could still be equally wrong. This compares them with the text that
  // MakeSource wrote, rebuilt from the same length and seed.
  EXPECT_EQ(got[0], Text(100000, 1));
}

// ---- Selection, passwords and failures ----

TEST(UnZip, OneExactNameTakesTheFirstOfTwoEntries) {
  // A single name without wildcards ends the search at its first match. With a second name in the
  // list the whole archive is walked, and both entries called x.txt come out, in archive order.
  TempDir t;
  testutil::WriteFile(t.hostPath("dup.zip"), ziptest::Build({{"x.txt", "first"}, {"y.txt", "other"}, {"x.txt", "second"}}));
  auto r = Reader(t.winPath("dup.zip"));
  r->FileSpec().Clear();
  r->FileSpec().Add("x.txt");
  auto one = ToMemory(*r);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].data, "first");
  // Added to the list without a Clear, so x.txt is still selected.
  r->FileSpec().Add("y.txt");
  auto two = ToMemory(*r);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].data, "first");
  EXPECT_EQ(two[1].data, "other");
  EXPECT_EQ(two[2].data, "second");
}

// The same two entries go into two archives that differ in their comment alone. Without a comment
// the central directory is used and the folder entry is left out; with 100 bytes of comment the
// local headers are walked and the folder is returned as an entry of its own.
TEST(UnZip, FoldersAreListedOnlyInTheLocalWalk) {
  TempDir t;
  // A comment longer than the end-record window: the local headers are walked.
  const std::vector<ziptest::Entry> entries = {{"dir/", "", 0, 0, 0x10}, {"dir/a.txt", "aaa"}};
  testutil::WriteFile(t.hostPath("c.zip"), ziptest::Build(entries));
  testutil::WriteFile(t.hostPath("l.zip"), ziptest::Build(entries, std::string(100, 'c')));
  auto c = Reader(t.winPath("c.zip"));
  c->FileSpec().Clear();
  c->FileSpec().Add("*.*");
  Recorder rc(*c);
  auto cm = ToMemory(*c);
  ASSERT_EQ(cm.size(), 1u);
  EXPECT_EQ(cm[0].name, "dir/a.txt");

  auto l = Reader(t.winPath("l.zip"));
  Recorder rl(*l);
  auto lm = ToMemory(*l);
  ASSERT_EQ(lm.size(), 2u);
  EXPECT_EQ(lm[0].name, "dir/");
  EXPECT_EQ(lm[1].data, "aaa");
  // Into files the listed folder is made, not opened as a file.
  EXPECT_EQ(ToFiles(t, *l), (std::map<std::string, std::string>{{"dir/a.txt", "aaa"}}));
  EXPECT_TRUE(rl.errors.empty());
  // The recorder saw two runs of two entries each, to memory and then to files. The folder counts
  // as passed in both.
  EXPECT_EQ(rl.Passed(), 4);
}

// Breaking the fourth signature byte spoils the local header of a.txt and leaves the central
// directory whole. The reader reports 25248 once, drops that entry, and finds b.txt through its
// own directory record.
TEST(UnZip, DamagedFirstLocalHeaderStillWalksTheCentralDirectory) {
  TempDir t;
  std::string zip = ziptest::Build({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  zip[3] = 5;  // "PK" 03 05
  testutil::WriteFile(t.hostPath("d.zip"), zip);
  auto r = Reader(t.winPath("d.zip"));
  Recorder rec(*r);
  auto mem = ToMemory(*r);
  EXPECT_EQ(rec.Codes(), std::vector<Integer>{25248});
  ASSERT_EQ(mem.size(), 1u);
  EXPECT_EQ(mem[0].data, "beta");
}

// The comment puts the end record 3022 bytes before the end of the file, 22 for the record itself
// and 3000 for the comment. Both entries must still be extracted in full.
TEST(UnZip, EndRecordBeyondTheWindowIsReadThroughLocalHeaders) {
  TempDir t;
  testutil::WriteFile(t.hostPath("long.zip"),
                      ziptest::Build({{"a.txt", "alpha"}, {"b.txt", std::string(5000, 'b')}}, std::string(3000, '#')));
  auto r = Reader(t.winPath("long.zip"));
  Recorder rec(*r);
  EXPECT_EQ(ToFiles(t, *r), (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"b.txt", std::string(5000, 'b')}}));
  EXPECT_EQ(rec.Passed(), 2);
}

// The sizes in both local headers are zero, so a reader that relied on them would write empty
// files. The right ones stand in the central directory.
TEST(UnZip, CentralDirectoryGivesSizesThatLocalHeadersLack) {
  TempDir t;
  ziptest::Entry a{"a.txt", "alpha"}, b{"b.txt", std::string(40000, 'x')};
  a.zeroLocalSizes = b.zeroLocalSizes = true;
  testutil::WriteFile(t.hostPath("z.zip"), ziptest::Build({a, b}));
  auto r = Reader(t.winPath("z.zip"));
  Recorder rec(*r);
  EXPECT_EQ(ToFiles(t, *r), (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"b.txt", std::string(40000, 'x')}}));
  EXPECT_EQ(rec.Passed(), 2);
}

TEST(UnZip, NamesLongerThan255BytesKeepTheWalkInPlace) {
  TempDir t;
  // 120 + 1 + 120 + 1 + 64 makes 306 bytes, while each part of the path stays short enough to be a
  // legal file name on the host.
  const std::string longName = std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(60, 'c') + ".txt";
  ASSERT_GT(longName.size(), 255u);
  testutil::WriteFile(t.hostPath("n.zip"), ziptest::Build({{longName, "long"}, {"next.txt", "next"}}));
  auto r = Reader(t.winPath("n.zip"));
  Recorder rec(*r);
  EXPECT_EQ(ToFiles(t, *r), (std::map<std::string, std::string>{{longName, "long"}, {"next.txt", "next"}}));
  EXPECT_EQ(rec.Passed(), 2);
  auto mem = ToMemory(*r);
  ASSERT_EQ(mem.size(), 2u);
  // In memory the name is cut to 255 bytes, though on disk the full one was used. The walk must
  // still step over all 306 bytes: stepping over 255 would land 51 bytes short, and next.txt would
  // not be found.
  EXPECT_EQ(mem[0].name, longName.substr(0, 255));
  EXPECT_EQ(mem[1].data, "next");
}

// Each bad entry must fail alone, without moving the walk off the next header. In the deflate case
// the first data byte is 0x07, binary 111: the lowest bit marks the last block and the other two
// give type 3, which deflate reserves.
TEST(UnZip, UnsupportedMethodsAndDamagedDataAbandonOnlyTheirEntry) {
  TempDir t;
  std::vector<ziptest::Entry> entries;
  for (std::uint16_t m : {7, 9, 12}) entries.push_back({"m" + std::to_string(m), "xxxx", m, 0, 0x20, 0x5A2B6C00, 4, 0x1234});
  // Deflate block type 3.
  entries.push_back({"bad.txt", "\x07\x00\x00\x00", 8, 0, 0x20, 0x5A2B6C00, 10, 0x1234});
  // Stands last so that it can be reached only after the walk has got past all four failures.
  entries.push_back({"good.txt", "good"});
  testutil::WriteFile(t.hostPath("m.zip"), ziptest::Build(entries));
  auto r = Reader(t.winPath("m.zip"));
  Recorder rec(*r);
  auto files = ToFiles(t, *r);
  EXPECT_EQ(rec.Codes(), (std::vector<Integer>{25326, 25326, 25326, 25109}));
  ASSERT_EQ(rec.ends.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(rec.ends[i].second) << i;
  EXPECT_TRUE(rec.ends[4].second);
  EXPECT_EQ(files.at("good.txt"), "good");
  EXPECT_EQ(files.at("m7"), "");  // opened, nothing written

  // Without OnEnd a failed entry reports 25151 once; a good one nothing.
  r->OnEnd = nullptr;
  // The first run left its codes in the recorder, and they would be counted again below.
  rec.errors.clear();
  ToMemory(*r);
  EXPECT_EQ(rec.Codes(), (std::vector<Integer>{25326, 25151, 25326, 25151, 25326, 25151, 25109, 25151}));
}

TEST(UnZip, EmptyEntryThatWasNotDecodedDoesNotPass) {
  TempDir t;
  // An empty entry of an unknown method has CRC 0, as the untouched running CRC would give.
  testutil::WriteFile(t.hostPath("e.zip"), ziptest::Build({{"e", "", 9}}));
  auto r = Reader(t.winPath("e.zip"));
  Recorder rec(*r);
  ToMemory(*r);
  ASSERT_EQ(rec.ends.size(), 1u);
  // The pass flag must depend on the data having been decoded. A comparison of CRCs alone would
  // accept this entry, as both values are 0.
  EXPECT_FALSE(rec.ends[0].second);
}

TEST(UnZip, CorruptHeaderHandlerAndCancelEndTheRun) {
  TempDir t;
  // No end record: only the local headers were found.
  std::string zip = ziptest::Build({{"a.txt", "alpha"}, {"b.txt", "beta"}});
  // rfind stops at the last central header, that of b.txt. The one of a.txt therefore stays in the
  // file, while everything after it, the end record included, is gone.
  zip.resize(zip.rfind(std::string("PK\x01\x02", 4)));
  testutil::WriteFile(t.hostPath("c.zip"), zip);
  auto r = Reader(t.winPath("c.zip"));
  Recorder rec(*r);
  std::vector<int> flags;
  // The handler holds this by reference, so changing it later changes the answer without setting a
  // new handler.
  bool answer = true;
  r->OnCorruptZipHeader = [&](TObject*, Byte flag, bool& cancel) {
    flags.push_back(flag);
    // `cancel` arrives as true: a handler that leaves it alone ends the run.
    EXPECT_TRUE(cancel);
    cancel = answer;
  };
  EXPECT_EQ(ToMemory(*r).size(), 0u);
  // The handler was called once for the whole archive, not once per entry.
  EXPECT_EQ(flags, std::vector<int>{HF_LOCAL});
  answer = false;
  EXPECT_EQ(ToMemory(*r).size(), 2u);

  // Cancelled from OnBegin: the first entry is counted, nothing more happens.
  r->OnBegin = [&](TObject*, const AnsiString&, Integer, bool&) { r->SetCancel(true); };
  // The run before this one ended two entries, which must be cleared for the check that the
  // cancelled run ends none.
  rec.ends.clear();
  Integer begun = 0;
  EXPECT_TRUE(ToMemory(*r, &begun).empty());
  EXPECT_EQ(begun, 1);
  EXPECT_TRUE(rec.ends.empty());
}

// ToFiles would delete the old a.txt along with its folder, so the target is set and Extract
// called directly.
TEST(UnZip, ExistingTargetIsSkippedWithOmSkip) {
  TempDir t;
  testutil::WriteFile(t.hostPath("s.zip"), ziptest::Build({{"a.txt", "new"}, {"b.txt", "bee"}}));
  testutil::WriteFile(t.hostPath("out/a.txt"), "old");
  auto r = Reader(t.winPath("s.zip"));
  r->OverwriteMode = omSkip;
  Recorder rec(*r);
  r->SetExtractDir(t.winPath("out"));
  // A skipped entry is neither counted nor reported to OnEnd, which gets b.txt alone.
  EXPECT_EQ(r->Extract(), 1);
  EXPECT_EQ(testutil::ReadFile(t.hostPath("out/a.txt")), "old");
  EXPECT_EQ(testutil::ReadFile(t.hostPath("out/b.txt")), "bee");
  ASSERT_EQ(rec.ends.size(), 1u);
  EXPECT_EQ(rec.ends[0].first, t.winPath("out/b.txt"));
  // The bytes of the skipped entry must be taken off as well, or the count would not come down to
  // 0.
  EXPECT_EQ(r->BytesLeft, 0);
}

TEST(UnZip, OutputThatCannotBeOpenedAbandonsOnlyItsEntry) {
  TempDir t;
  testutil::WriteFile(t.hostPath("o.zip"), ziptest::Build({{"a.txt", "alpha"}, {"b.txt", "beta"}}));
  fs::create_directories(t.hostPath("out/a.txt"));  // a folder where the file should go
  auto r = Reader(t.winPath("o.zip"));
  Recorder rec(*r);
  r->SetExtractDir(t.winPath("out"));
  // Unlike a skipped entry, one whose output cannot be opened counts as begun: the result is 2,
  // and OnEnd is called for both, with false for a.txt.
  EXPECT_EQ(r->Extract(), 2);
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_EQ(rec.errors[0].ECode, 25235);
  EXPECT_EQ(rec.errors[0].FN, t.winPath("out\\a.txt"));
  ASSERT_EQ(rec.ends.size(), 2u);
  EXPECT_FALSE(rec.ends[0].second);
  EXPECT_TRUE(rec.ends[1].second);
  EXPECT_EQ(testutil::ReadFile(t.hostPath("out/b.txt")), "beta");
}

// The shared archive p.zip holds two encrypted entries followed by a plain one, so the tests can
// tell a failure of one entry from the end of the run. When SetUp skips or fails fatally in its
// own body, the test body does not run.
class UnZipPasswords : public ::testing::Test {
protected:
  void SetUp() override {
    SKIP_WITHOUT_ZIP();
    testutil::WriteFile(t.hostPath("e1.txt"), "one");
    testutil::WriteFile(t.hostPath("e2.txt"), "two");
    testutil::WriteFile(t.hostPath("plain.txt"), "plain");
    // The second zip call has no password and adds to the same archive, which leaves e1.txt and
    // e2.txt encrypted beside a readable plain.txt.
    Sh(t, "zip -q -P secret p.zip e1.txt e2.txt && zip -q p.zip plain.txt");
    r = Reader(t.winPath("p.zip"));
    rec = std::make_unique<Recorder>(*r);
  }
  // Members are destroyed in reverse order, so the recorder goes first, then the reader it is
  // attached to, and the folder with the archive last. Keep this order.
  TempDir t;
  std::unique_ptr<TUnZIP> r;
  std::unique_ptr<Recorder> rec;
};

TEST_F(UnZipPasswords, SecondLineOfPasswords) {
  r->Passwords().Add("wrong");
  r->Passwords().Add("secret");
  int asked = 0;
  // Set just to count calls. The passwords in the list are tried in turn before anyone is asked,
  // so a match on the second line leaves the count at 0.
  r->OnGetPassword = [&](TObject*, const AnsiString&, AnsiString&, bool&) { ++asked; };
  EXPECT_EQ(ByName(ToMemory(*r)),
            (std::map<std::string, std::string>{{"e1.txt", "one"}, {"e2.txt", "two"}, {"plain.txt", "plain"}}));
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(r->CurrentPassword, "secret");
  EXPECT_EQ(rec->Passed(), 3);
}

TEST_F(UnZipPasswords, NoPasswordAndNoHandler) {
  Integer begun = 0;
  auto mem = ToMemory(*r, &begun);
  // All three entries are begun, yet the two encrypted ones leave nothing in the stream. Each
  // reports 25270 with the name of the event that has no handler, and the run goes on to
  // plain.txt.
  EXPECT_EQ(begun, 3);
  ASSERT_EQ(mem.size(), 1u);
  EXPECT_EQ(mem[0].data, "plain");
  ASSERT_EQ(rec->errors.size(), 2u);
  for (const ErrorCall& e : rec->errors) {
    EXPECT_EQ(e.ECode, 25270);
    EXPECT_EQ(e.MsgEx, "OnGetPassword");
  }
  ASSERT_EQ(rec->ends.size(), 3u);
  EXPECT_FALSE(rec->ends[0].second);
  EXPECT_FALSE(rec->ends[1].second);
  EXPECT_TRUE(rec->ends[2].second);
}

TEST_F(UnZipPasswords, OneEncryptedEntryIntoMemoryStillCountsAsBegun) {
  r->FileSpec().Clear();
  r->FileSpec().Add("e2.txt");
  r->OnEnd = nullptr;
  Integer begun = 0;
  EXPECT_TRUE(ToMemory(*r, &begun).empty());
  EXPECT_EQ(begun, 1);
  // With OnEnd removed, an entry that fails while decoding adds 25151 to its own code. A missing
  // password does not: 25270 stands alone.
  EXPECT_EQ(rec->Codes(), std::vector<Integer>{25270});
}

// Each wrong answer gives 26517. After the third comes 26522, which ends the whole run, so even
// the plain entry is not reached.
TEST_F(UnZipPasswords, ThreeWrongAnswersEndTheRun) {
  std::vector<std::string> asked;
  r->OnGetPassword = [&](TObject*, const AnsiString& fn, AnsiString& pw, bool&) {
    asked.push_back(fn);
    pw = "bad";
  };
  auto mem = ToMemory(*r);
  EXPECT_TRUE(mem.empty());
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_EQ(rec->Codes(), (std::vector<Integer>{26517, 26517, 26517, 26522}));
  EXPECT_EQ(rec->begins.size(), 1u);  // the run ended at the first entry
  ASSERT_EQ(rec->ends.size(), 1u);
  EXPECT_FALSE(rec->ends[0].second);

  asked.clear();
  rec->errors.clear();
  // With no attempts allowed, the handler is not called although it is still set, and 26522 comes
  // at once.
  r->PasswordAttempts = 0;
  ToMemory(*r);
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(rec->Codes(), std::vector<Integer>{26522});
}

TEST_F(UnZipPasswords, RightAnswerBecomesLineZero) {
  r->Passwords().Add("other");
  int asked = 0;
  r->OnGetPassword = [&](TObject*, const AnsiString&, AnsiString& pw, bool&) {
    // "nope" on the first call and "secret" on the second. The failure of "other" from the list
    // reports nothing, so a single 26517 is expected.
    pw = ++asked == 1 ? "nope" : "secret";
  };
  EXPECT_EQ(ByName(ToMemory(*r)).size(), 3u);
  // Still 2 after both encrypted entries: the accepted answer was put at the front of the list,
  // where the second entry finds it. "other" moves down and is kept, which makes two lines.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(rec->Codes(), std::vector<Integer>{26517});
  ASSERT_EQ(r->Passwords().Count(), 2);
  EXPECT_EQ(r->Passwords()[0], "secret");
}

// ---- Real archives made elsewhere ----

namespace {
// What one entry must give. When `pass` is false, size and CRC are not compared, so the values
// written there do not matter.
struct Want {
  std::string name;  // empty: not compared
  Integer size;
  LongWord crc;
  bool pass = true;
};
// The entries must be listed in the order the reader returns them, and `errors` must name each
// code in order. An empty `errors` means that none may be reported.
struct FixtureCase {
  const char* file;
  const char* password;
  std::vector<Want> entries;
  std::vector<Integer> errors = {};
};
}  // namespace

TEST(UnZipFixtures, RealArchivesDecode) {
  const std::string dir = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(dir);
  // Files that occur in several archives. The same size and CRC must come out whichever method
  // packed them.
  const Want implode{"IMPLODE.DAT", 28000, 0x968df762}, tect{"TECT.TXT", 15498, 0x9bd160fa}, exe{"TEST.EXE", 45056, 0xcfb109c8},
      jpg{"TEST.JPG", 40372, 0x088814e3}, hello{"hello.txt", 33, 0x3384e97b}, text{"text.txt", 40000, 0x1aa63f27};
  // An entry with a wrong CRC or cut-off data is expected to fail through OnEnd without an error
  // code, whereas an unsupported method also reports 25326. The UTF-8 name is written as two
  // literals because the "e" would otherwise be read as another hex digit of \x9f.
  const std::vector<FixtureCase> cases = {
      {"zip-old/cc-SHRUNK.ZIP", nullptr, {{"TEST1.XML", 76, 0x393a497a}, {"TEST2.XML", 81, 0xd19abf92}}},
      {"zip-old/cc-imploding-4Kdict-2trees.zip", nullptr, {{"HEADER.TXT", 818, 0x3222d8c7}}},
      {"zip-old/cc-imploding-8Kdict-3trees.zip", nullptr, {{"LICENSE.TXT", 11560, 0x495fc599}}},
      {"zip-old/cc-lorem-ipsum-implode.zip", nullptr, {{"LOREM.TXT", 144060, 0xb9034f7e}}},
      {"zip-old/hw-gen-implode-4k2.zip", nullptr, {implode}},
      {"zip-old/hw-gen-implode-4k3.zip", nullptr, {implode}},
      {"zip-old/hw-gen-implode-8k2.zip", nullptr, {implode}},
      {"zip-old/hw-gen-implode-8k3.zip", nullptr, {implode}},
      {"zip-old/hw-gen-reduce4.zip", nullptr, {{"REDUCE.TXT", 30000, 0xa56841a6}}},
      {"zip-old/hw-gen-shrink.zip", nullptr, {{"SHRINK.DAT", 140000, 0xfdbea58d}}},
      {"zip-old/hw-multizip.zip",
       nullptr,
       {{"0.TXT", 3, 0x8c736521},
        {"1.TXT", 17, 0x39120402},
        {"2.TXT", 2100, 0x9c6d4e6e},
        {"3.TXT", 2100, 0x9c6d4e6e},
        {"4.TXT", 2100, 0x9c6d4e6e},
        {"5.TXT", 2100, 0x9c6d4e6e},
        {"61.TXT", 256, 0x0d968558},
        {"62.TXT", 10000, 0x06c30df1},
        {"8.TXT", 128, 0x5a53f79f}}},
      {"zip-old/sc-Zip.implode.zip", nullptr, {{"EXE/TEST.EXE", 45056, 0xcfb109c8}, {"JPG/TEST.JPG", 40372, 0x088814e3}, {"", 15498, 0x9bd160fa}}},
      {"zip-old/sc-Zip.reduce1.zip", nullptr, {tect, exe, jpg}},
      {"zip-old/sc-Zip.reduce2.zip", nullptr, {tect, exe, jpg}},
      {"zip-old/sc-Zip.reduce3.zip", nullptr, {tect, exe, jpg}},
      {"zip-old/sc-Zip.reduce4.zip", nullptr, {tect, exe, jpg}},
      {"zip-old/sc-Zip.shrink.zip", nullptr, {tect, exe, jpg}},
      {"zip-old/z2-legacy-implode.zip", nullptr, {{"first.txt", 1092, 0x22957a6e}}},
      {"zip-old/z2-legacy-reduce.zip", nullptr, {{"first.txt", 1092, 0x22957a6e}}},
      {"zip-old/z2-legacy-shrink.zip", nullptr, {{"FIRST.TXT", 1092, 0x22957a6e}}},
      {"zip/la-zip_pkware_unix.zip", nullptr, {{"file1", 6, 0x363a3020}}},
      {"zip/la-zip_traditional_encryption_data.zip", "12345678", {{"bar.txt", 495, 0xa4d8fd47}, {"foo.txt", 495, 0xb493c7eb}}},
      {"zip/sc-zipcrypto.zip",
       "test",
       {{"brown.txt", 6, 0x5ebc8aea},
        {"dog.txt", 4, 0x1ce2272b},
        {"fox.txt", 4, 0x7bb1e13e},
        {"jumps.txt", 6, 0x50e56685},
        {"lazy.txt", 5, 0x5e343b10},
        {"over.txt", 0, 0},
        {"quick.txt", 6, 0x2aed86fa},
        {"the.txt", 3, 0x3c456de6}}},
      {"zip/sc-Zip.EntryComment.zip", nullptr, {{"test.txt", 15, 0xd296755a}}},
      {"zip/sc-Zip.LongComment.zip", nullptr, {{"A Text File.txt", 0, 0}}},
      {"zip/sc-Zip.none.datadescriptors.zip", nullptr, {{"first.txt", 199, 0x03f00687}, {"second.txt", 197, 0xd55fc7eb}}},
      {"zip/sc-Zip.deflate.dd.zip", nullptr, {{"", 15498, 0x9bd160fa}, {"exe/test.exe", 45056, 0xcfb109c8}, {"jpg/test.jpg", 40372, 0x088814e3}}},
      {"zip/la-zip_msdos.zip", nullptr, {{"abc", 0, 0}, {"def/foo", 0, 0}}},
      {"zip/sc-Zip.deflate.pkware.zip", "12345678", {{"Folder/File.txt", 19, 0x0aec8a95}}},
      {"zip/sc-PrePostHeaders.zip",
       nullptr,
       {{"icredible_mockAPI_version/", 0, 0},
        {"icredible_mockAPI_version/.DS_Store", 10244, 0x3b164de7},
        {"icredible_mockAPI_version/EmptyClass.h", 26, 0x6d9729eb},
        {"icredible_mockAPI_version/EmptyClass.m", 31, 0x45c703c0}}},
      // The archive comment hides the end record from the default window: the local walk lists the folders too.
      {"zip/zip-dirs-comment.zip",
       nullptr,
       {{"tree/", 0, 0},
        {"tree/top.txt", 15, 0xf7b9a2bb},
        {"tree/empty/", 0, 0},
        {"tree/docs/", 0, 0},
        {"tree/docs/readme.txt", 3000, 0x76025dcf},
        {"tree/docs/notes.txt", 46, 0xe7bbebbf}}},
      {"zip/zip-utf8-name.zip", nullptr, {{"gr\xc3\xbc\xc3\x9f" "e.txt", 35, 0x19d6e69d}}},
      {"zip/zip-corrupt-bad-local-sig.zip", nullptr, {text}, {25248}},
      {"zip/zip-corrupt-bad-cd-offset.zip", nullptr, {hello, text}},
      {"zip/zip-corrupt-no-eocd.zip", nullptr, {hello, text}},
      {"zip/zip-corrupt-truncated-cd.zip", nullptr, {hello, text}},
      {"zip/zip-corrupt-truncated-half.zip", nullptr, {hello, {"text.txt", 40000, 0, false}}},
      {"zip/sc-Zip.deflate64.zip",
       nullptr,
       {{"exe/test.exe", 0, 0, false}, {"jpg/test.jpg", 0, 0, false}, {"", 0, 0, false}},
       {25326, 25326, 25326}},
      {"zip/zip-empty.zip", nullptr, {}},
      {"zip-old/hw-legacy-implode.zip",
       nullptr,
       // f and g need the minimum match of PKZIP 1.01, which follows the window size.
       {{"a", 19, 0xaab8b98f},
        {"b", 19, 0xaab8b98f},
        {"c", 19, 0xaab8b98f},
        {"d", 19, 0xaab8b98f},
        {"e", 19, 0xaab8b98f},
        {"f", 19, 0, false},
        {"g", 19, 0, false},
        {"h", 19, 0xaab8b98f}}},
      {"zip/zip-deflate-dynamic.zip", nullptr, {text}},
      {"zip/zip-deflate-fixed.zip", nullptr, {{"tiny.txt", 31, 0xd95bec9e}}},
      {"zip/zip-deflate-mixed.zip", nullptr, {{"mixed.bin", 110000, 0x9efe0938}}},
      {"zip/zip-deflate-storedblocks-dd.zip", nullptr, {{"random.bin", 20000, 0x5ec57b6b}}},
      {"zip/zip-store.zip", nullptr, {hello, text}},
      {"zip/zip-stdin-dd.zip", nullptr, {{"-", 40000, 0x1aa63f27}}},
      {"zip/zip-trad-enc.zip", "secret", {hello, text, {"random.bin", 20000, 0x5ec57b6b}}},
      {"zip/zip-trad-enc-dd.zip", "secret", {hello, text}},
      {"zip/zip-sfx-mzstub.zip", nullptr, {hello, text}},
      {"zip/zip-sfx-unzipsfx.zip", nullptr, {hello, text}},
      {"zip/zip-corrupt-bad-crc.zip", nullptr, {{"hello.txt", 33, 0, false}, text}},
      {"zip/zip-bzip2.zip", nullptr, {{"text.txt", 40000, 0, false}}, {25326}},
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = Reader(win::WindowsPath(dir + "/" + c.file));
    if (c.password) r->Passwords().Add(c.password);
    Recorder rec(*r);
    auto mem = ToMemory(*r);
    // Fatal, because the loop below uses one index for all three lists. Entries that fail to
    // decode must keep their place in the stream for this to hold.
    ASSERT_EQ(mem.size(), c.entries.size());
    ASSERT_EQ(rec.ends.size(), c.entries.size());
    for (size_t i = 0; i < mem.size(); ++i) {
      const Want& w = c.entries[i];
      SCOPED_TRACE(mem[i].name);
      if (!w.name.empty()) {
        EXPECT_EQ(mem[i].name, w.name);
      }
      EXPECT_EQ(rec.ends[i].second, w.pass);
      if (w.pass) {
        EXPECT_EQ(mem[i].size, w.size);
        // Computed here from the bytes received, so the check does not lean on the reader's own
        // verdict.
        EXPECT_EQ(ziptest::Crc32(mem[i].data), w.crc);
      }
    }
    EXPECT_EQ(rec.Codes(), c.errors);
  }
}

// ---- A set spanned over removable disks ----

TEST(UnZipDebian, SpannedSetAsksForEachDisk) {
  SKIP_WITHOUT_ZIP();
  testutil::SavedDriveTable saved;
  TempDir t;
  // Noise hardly shrinks, so the set comes to about 160 KB, between two parts of 65536 bytes and
  // three. n1.bin runs from disk 1 to 2, small.txt lies on disk 2, n2.bin runs from 2 to 3, and
  // last.txt lies on disk 3.
  const std::map<std::string, std::string> source = {
      {"n1.bin", Noise(90000, 7)}, {"small.txt", "between"}, {"n2.bin", Noise(70000, 8)}, {"last.txt", Text(2000, 9)}};
  for (const auto& [name, data] : source) testutil::WriteFile(t.hostPath(name), data);
  Sh(t, "zip -q -s 64k set.zip n1.bin small.txt n2.bin last.txt");
  // Each part goes on its own disk under the same name.
  const std::vector<std::string> parts = {"set.z01", "set.z02", "set.zip"};
  ASSERT_TRUE(testutil::HostExists(t.hostPath("set.z02"))) << "zip made fewer parts than the test needs";
  ASSERT_FALSE(testutil::HostExists(t.hostPath("set.z03")));
  for (size_t i = 0; i < parts.size(); ++i)
    testutil::WriteFile(t.hostPath("disk" + std::to_string(i + 1) + "/set.zip"), testutil::ReadFile(t.hostPath(parts[i])));
  // Changes the disk in drive A: by pointing it at another folder with a matching volume label,
  // such as "PKBACK# 002" for disk 2. The label is built for one-digit numbers.
  auto insert = [&](int disk) {
    win::SetDriveTable("C=/;A=" + t.hostPath("disk" + std::to_string(disk)) + "|removable|PKBACK# 00" +
                       std::to_string(disk) + "|1234ABCD");
  };
  // The last disk goes in first, since the end record and the end of the central directory are on
  // it.
  insert(3);
  TUnZIP r(nullptr);
  r.FileSpec().Add("*");
  r.SetArchiveFile("A:\\set.zip");
  ASSERT_EQ(r.ArcType(), atZipMV);
  std::vector<std::string> asked;
  r.OnGetZipFirstDisk = [&](TObject*, bool& cancel) {
    asked.push_back("first");
    insert(1);
    cancel = false;
  };
  r.OnGetZipNextDisk = [&](TObject*, const AnsiString& volume, bool& cancel) {
    asked.push_back(volume);
    // The reader passes the number of the wanted disk as text, so the handler can insert exactly
    // the one asked for.
    insert(std::stoi(volume));
    cancel = false;
  };
  Recorder rec(r);
  EXPECT_EQ(ByName(ToMemory(r)), source);
  // Disk 3 was in the drive at the start, so there is no request for the last disk here. It is
  // asked for again as "3" when the data reaches it.
  EXPECT_EQ(asked, (std::vector<std::string>{"first", "2", "3"}));
  EXPECT_EQ(rec.Passed(), 4);
  EXPECT_TRUE(rec.errors.empty());

  // Without the entries that run on to the next disk, the reader asks for
  // each disk itself. The run ended by forgetting the end record: the last
  // disk is asked for first.
  r.OnGetZipLastDisk = [&](TObject*, bool& cancel) {
    asked.push_back("last");
    insert(3);
    cancel = false;
  };
  r.FileSpec().Clear();
  r.FileSpec().Add("small.txt");
  r.FileSpec().Add("last.txt");
  asked.clear();
  EXPECT_EQ(ByName(ToMemory(r)),
            (std::map<std::string, std::string>{{"small.txt", source.at("small.txt")}, {"last.txt", source.at("last.txt")}}));
  // Neither entry has data on disk 1, but the disks are still asked for in order from the first.
  EXPECT_EQ(asked, (std::vector<std::string>{"last", "first", "2", "3"}));
  EXPECT_TRUE(rec.errors.empty());
}
