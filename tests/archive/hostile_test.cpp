// Hostile ZIP archives, made byte by byte: names that climb out, names that
// collide with folders, sizes and offsets that point outside the file,
// directories that point back at themselves, many entries, entries that claim
// huge sizes. Each runs into a folder and into memory inside a sandbox of its
// own drives; nothing outside the extract folder may change, and the numbered
// errors are the ones the reader gives for the case.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "archive/Qorunzip.h"
#include "platform/win/winpath.h"
#include "zip_builder.h"
#include "zip_recorder.h"

namespace {

namespace fs = std::filesystem;
using ziptest::Entry;

// ---- Writing and patching archives ----

void Set16(std::string& z, size_t at, std::uint32_t v) {
  z[at] = static_cast<char>(v & 0xFF);
  z[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void Set32(std::string& z, size_t at, std::uint32_t v) {
  Set16(z, at, v & 0xFFFF);
  Set16(z, at + 2, v >> 16);
}
std::uint32_t Get32(const std::string& z, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(z[at + i]);
  return v;
}
std::uint32_t Get16(const std::string& z, size_t at) {
  return static_cast<unsigned char>(z[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(z[at + 1])) << 8;
}

// Offsets of the end record and of the i-th central record of a built archive.
size_t EndAt(const std::string& z) { return z.size() - 22 - Get16(z, z.size() - 2); }
size_t CentralAt(const std::string& z, int i) {
  size_t at = Get32(z, EndAt(z) + 16);
  for (; i > 0; --i) at += 46 + Get16(z, at + 28) + Get16(z, at + 30) + Get16(z, at + 32);
  return at;
}
// Field offsets inside the records.
constexpr size_t kLocalPacked = 18, kLocalUnpacked = 22, kLocalNameLen = 26, kLocalExtraLen = 28;
constexpr size_t kCentralPacked = 20, kCentralUnpacked = 24, kCentralLocalOffset = 42;
constexpr size_t kEndCentralOffset = 16;

// Only the local headers and data: no central directory, no end record.
std::string LocalOnly(const std::vector<Entry>& entries) {
  std::string z = ziptest::Build(entries);
  return z.substr(0, Get32(z, EndAt(z) + kEndCentralOffset));
}

std::string Deflate(const std::string& data) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

Entry Stored(const std::string& name, const std::string& data) { return Entry{name, data}; }
Entry Deflated(const std::string& name, const std::string& data) {
  Entry e{name, Deflate(data)};
  e.method = 8;
  e.unpacked = static_cast<std::int64_t>(data.size());
  e.crc = ziptest::Crc32(data);
  return e;
}

// ---- The sandbox ----

// Everything below a folder but one subtree: kind, size, mode and content.
std::map<std::string, std::string> Snapshot(const std::string& root, const std::string& except) {
  std::map<std::string, std::string> m;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    if (!except.empty() && (p == except || p.compare(0, except.size() + 1, except + "/") == 0)) {
      if (p == except) it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    lstat(p.c_str(), &st);
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) d += " " + testutil::ReadFile(p);
    m[fs::relative(p, root).generic_string()] = d;
  }
  return m;
}

struct Outcome {
  std::vector<Integer> codes;
  std::map<std::string, std::string> files;  // file output: what the extract folder holds
  Integer begun = 0;
  Int64 streamSize = 0;  // memory output
  std::vector<Integer> headerSizes;
};

// C: and T: are folders of a fresh temporary folder; the archive is
// T:\parent\arc.zip, the extract folder T:\parent\extract\, the current folder
// T:\cwd. A name that escaped would land in one of them.
class Hostile : public ::testing::Test {
public:
  void SetUp() override {
    for (const char* d : {"c", "t/parent/extract", "t/cwd"}) fs::create_directories(root_.hostPath(d));
    win::SetDriveTable("C=" + root_.hostPath("c") + ";T=" + root_.hostPath("t"));
    saved_cwd_ = fs::current_path();
    fs::current_path(root_.hostPath("t/cwd"));
  }
  void TearDown() override { fs::current_path(saved_cwd_); }

  std::string Extract() const { return root_.hostPath("t/parent/extract"); }

  // One run of a fresh reader over the archive bytes; checks that nothing
  // outside the extract folder changed (in memory: nothing at all).
  Outcome Run(const std::string& zip, bool memory) {
    testutil::WriteFile(root_.hostPath("t/parent/arc.zip"), zip);
    fs::remove_all(Extract());
    fs::create_directories(Extract());
    const auto before = Snapshot(root_.host(), memory ? "" : Extract());
    Outcome o;
    {
      TUnZIP r(nullptr);
      ziptest::Recorder events(r);
      r.OnBegin = nullptr;
      r.OnEnd = nullptr;  // the reader then reports CRC failures itself
      r.FileSpec().Add("*");
      r.SetArchiveFile("T:\\parent\\arc.zip");
      r.SetExtractDir("T:\\parent\\extract");
      if (memory) {
        TDecompMemoryStream s;
        o.begun = r.ExtractToMemoryStream(&s);
        o.streamSize = s.Size();
        for (Integer i = 0; i < s.HeaderCount(); ++i) o.headerSizes.push_back(s.GetFileSize(i));
      } else {
        o.begun = r.Extract();
      }
      o.codes = events.Codes();
    }
    EXPECT_EQ(Snapshot(root_.host(), memory ? "" : Extract()), before) << "written outside the extract folder";
    if (!memory) o.files = ziptest::ReadTree(Extract());
    return o;
  }

  testutil::SavedDriveTable saved_table_;
  testutil::TempDir root_;
  fs::path saved_cwd_;
};

struct Case {
  const char* what;
  std::string zip;
  // The extract folder's files afterwards (relative, '/'); none: not checked.
  std::optional<std::map<std::string, std::string>> files;
  std::vector<Integer> codes;  // of the file run
};

std::vector<Case> NameCases() {
  const std::string ctl = DoOemToChar("a\x01\x1B\x7F.txt");
  return {
      {"../x", ziptest::Build({Stored("../x", "1")}), {{{"x", "1"}}}, {}},
      {"..\\x", ziptest::Build({Stored("..\\x", "1")}), {{{"x", "1"}}}, {}},
      {"C:\\x", ziptest::Build({Stored("C:\\x", "1")}), {{{"x", "1"}}}, {}},
      {"C:..\\x", ziptest::Build({Stored("C:..\\x", "1")}), {{{"x", "1"}}}, {}},
      {"T:/parent/x", ziptest::Build({Stored("T:/parent/x", "1")}), {{{"parent/x", "1"}}}, {}},
      {"\\x", ziptest::Build({Stored("\\x", "1")}), {{{"x", "1"}}}, {}},
      {"/x", ziptest::Build({Stored("/x", "1")}), {{{"x", "1"}}}, {}},
      {"//server/share/x", ziptest::Build({Stored("//server/share/x", "1")}), {{{"server/share/x", "1"}}}, {}},
      {"a/../../x", ziptest::Build({Stored("a/../../x", "1")}), {{{"a/x", "1"}}}, {}},
      {"a/./.../. ./x", ziptest::Build({Stored("a/./.../. ./x", "1")}), {{{"a/x", "1"}}}, {}},
      {"../../.. as the whole name", ziptest::Build({Stored("../../..", "")}), {{}}, {}},
      {"a NUL before ../../x", ziptest::Build({Stored(std::string("a\0../../x", 9), "1")}), {{{"a", "1"}}}, {}},
      {"a NUL first", ziptest::Build({Stored(std::string("\0../x", 5), "1")}), std::nullopt, {}},
      {"control bytes", ziptest::Build({Stored("a\x01\x1B\x7F.txt", "1")}), {{{ctl, "1"}}}, {}},
      {"a colon inside", ziptest::Build({Stored("ab:..\\..\\x", "1")}), std::nullopt, {}},
      // A drive left further in becomes a folder "C:", which cannot be made
      // (as on Windows): the entry's output fails, nothing climbs out.
      {"a drive further in", ziptest::Build({Stored("x\\C:\\..\\..\\y", "1")}), {{}}, {25235, 25151}},
      {"two drives", ziptest::Build({Stored("C:C:\\..\\x", "1")}), {{}}, {25235, 25151}},
      {"a device path", ziptest::Build({Stored("\\\\?\\C:\\..\\x", "1")}), {{}}, {25235, 25151}},
      {"a colon as the file name", ziptest::Build({Stored("a\\..:..", "1")}), std::nullopt, {}},
      {"300 bytes of ../", ziptest::Build({Stored([] {
                                                std::string n;
                                                while (n.size() < 300) n += "../";
                                                return n + "x";
                                              }(),
                                              "1")}),
       {{{"x", "1"}}},
       {}},
      {"the local walk: ../../x", LocalOnly({Stored("../../x", "1"), Stored("..\\y/../../z", "2")}),
       {{{"x", "1"}, {"y/z", "2"}}},
       {}},
  };
}

// Names of thousands of levels: a walk per level made these take hours. A
// folder too long for the host is given up whole; 1000 levels are made.
std::vector<Case> DeepCases() {
  std::string deep, made;
  for (int i = 0; i < 30000; ++i) deep += "a/";
  for (int i = 0; i < 1000; ++i) made += "b/";
  return {
      {"30000 levels", ziptest::Build({Stored(deep + "x", "1"), Stored("after", "2")}), {{{"after", "2"}}},
       {25235, 25151}},
      {"1000 levels", ziptest::Build({Stored(made + "y", "1")}), {{{made + "y", "1"}}}, {}},
  };
}

std::vector<Case> CollisionCases() {
  return {
      // The folder a/ cannot be made over the file a: the second entry's output
      // fails, and the entry then fails its check as well.
      {"a file, then an entry below it", ziptest::Build({Stored("a", "one"), Stored("a/b", "two")}), {{{"a", "one"}}},
       {25235, 25151}},
      {"an entry below, then the folder as a file", ziptest::Build({Stored("d/x", "one"), Stored("d", "two")}),
       {{{"d/x", "one"}}},
       {25235, 25151}},
      {"a file and a folder of the same name in the local walk",
       LocalOnly({Stored("f", "one"), Stored("f/", ""), Stored("f/g", "two")}),
       {{{"f", "one"}}},
       {25153, 25151, 25235, 25151}},
  };
}

std::vector<Case> OffsetCases() {
  std::vector<Case> cases;
  const std::string two = ziptest::Build({Stored("one", "first"), Stored("two", "second")});
  {
    std::string z = two;
    Set32(z, CentralAt(z, 1) + kCentralLocalOffset, 0x7FFFFFF0);
    cases.push_back({"a local header offset past the end", z, {{{"one", "first"}}}, {25248}});
  }
  {
    std::string z = two;
    Set32(z, CentralAt(z, 1) + kCentralLocalOffset, static_cast<std::uint32_t>(CentralAt(z, 0)));
    cases.push_back({"a local header offset into the central directory", z, {{{"one", "first"}}}, {25248}});
  }
  {
    // Stored data that claims to run past the end: the copy stops at the end of the file.
    std::string z = ziptest::Build({Stored("one", "first"), Stored("last", "data")});
    const size_t data = Get32(z, CentralAt(z, 1) + kCentralLocalOffset) + 30 + 4;
    for (size_t at : {CentralAt(z, 1) + kCentralPacked, CentralAt(z, 1) + kCentralUnpacked})
      Set32(z, at, 0x00100000);
    cases.push_back({"stored sizes past the end", z, {{{"one", "first"}, {"last", z.substr(data)}}}, {25151}});
  }
  {
    // A stored block of 1000 bytes of which 10 are there.
    Entry e{"cut", std::string("\x01\xE8\x03\x17\xFC", 5) + "0123456789"};
    e.method = 8;
    e.unpacked = 1000;
    std::string z = LocalOnly({e});
    Set32(z, kLocalPacked, 1005);
    cases.push_back({"deflated data cut short by the end of the file", z, {{{"cut", "0123456789"}}}, {25109, 25151}});
  }
  {
    std::string z = LocalOnly({Stored("x", "data")});
    Set16(z, kLocalExtraLen, 0xFFFF);
    cases.push_back({"an extra field past the end", z, {{{"x", ""}}}, {25151}});
  }
  {
    std::string z = LocalOnly({Stored("x", "data")});
    Set16(z, kLocalNameLen, 0xFFFF);
    cases.push_back({"a name past the end", z, std::nullopt, {25151}});
  }
  {
    std::string z = two;
    Set32(z, EndAt(z) + kEndCentralOffset, 0xFFFFFFF0);
    cases.push_back({"a central directory offset past the end", z, {{{"one", "first"}, {"two", "second"}}}, {}});
  }
  {
    std::string z = two;
    Set32(z, CentralAt(z, 0) + kCentralPacked, 0xFFFFFFFF);
    Set32(z, CentralAt(z, 1) + kCentralPacked, 0x80000000);
    cases.push_back({"packed sizes of 4 GB and 2 GB", z, {{{"one", "first"}, {"two", "second"}}}, {}});
  }
  return cases;
}

std::vector<Case> LoopCases() {
  std::vector<Case> cases;
  {
    std::string z = ziptest::Build({Stored("same", "1"), Stored("b", "2"), Stored("c", "3")});
    Set32(z, CentralAt(z, 1) + kCentralLocalOffset, 0);
    Set32(z, CentralAt(z, 2) + kCentralLocalOffset, 0);
    // The second and third are skipped: the target exists and no handler answers.
    cases.push_back({"three central records on one local header", z, {{{"same", "1"}}}, {}});
  }
  {
    std::string z = ziptest::Build({Stored("a", "1"), Stored("b", "2")});
    Set32(z, EndAt(z) + kEndCentralOffset, static_cast<std::uint32_t>(EndAt(z)));
    cases.push_back({"an end record naming itself as the central directory", z, {{{"a", "1"}, {"b", "2"}}}, {}});
  }
  {
    std::string z = ziptest::Build({Stored("a", "1"), Stored("b", "2")});
    Set16(z, EndAt(z) + 8, 0xFFFF);
    Set16(z, EndAt(z) + 10, 0xFFFF);
    cases.push_back({"an end record counting 65535 entries", z, {{{"a", "1"}, {"b", "2"}}}, {}});
  }
  {
    // The local walk: a packed size that would wrap the walk back to the start.
    std::string z = LocalOnly({Stored("a", "1"), Stored("b", "2")});
    Set32(z, kLocalPacked, 0xFFFFFFE1);  // 31 + this is 0 in 32 bits
    cases.push_back({"a local packed size that wraps", z, {{{"a", "1"}}}, {}});
  }
  return cases;
}

std::vector<Case> SizeCases() {
  std::vector<Case> cases;
  {
    Entry e = Stored("big", "abc");
    e.unpacked = 0xFFFFFFFF;
    cases.push_back({"stored, 4 GB unpacked", ziptest::Build({e, Stored("next", "ok")}), {{{"big", ""}, {"next", "ok"}}},
                     {25151}});
  }
  {
    Entry e = Deflated("big", "hello, hello, hello");
    e.unpacked = 0xFFFFFFFF;
    cases.push_back({"deflated, 4 GB unpacked", ziptest::Build({e}), {{{"big", "hello, hello, hello"}}}, {}});
  }
  {
    Entry e = Stored("big", "abc");
    e.unpacked = 0x7FFFFFFF;
    std::string z = ziptest::Build({e});
    const size_t data = 30 + 3;
    cases.push_back({"stored, 2 GB unpacked", z, {{{"big", z.substr(data)}}}, {25151}});
  }
  return cases;
}

void Check(Hostile& t, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome f = t.Run(c.zip, false);
    if (c.files) {
      EXPECT_EQ(f.files, *c.files);
    }
    EXPECT_EQ(f.codes, c.codes);
    const Outcome m = t.Run(c.zip, true);
    // Memory output never holds more than the archive's bytes can give here.
    EXPECT_LE(m.streamSize, static_cast<Int64>(c.zip.size()) * 1032);
  }
}

}  // namespace

TEST_F(Hostile, NamesThatClimbOutLandInside) { Check(*this, NameCases()); }
TEST_F(Hostile, NamesOfThousandsOfLevels) { Check(*this, DeepCases()); }
TEST_F(Hostile, NamesThatCollideWithFolders) { Check(*this, CollisionCases()); }
TEST_F(Hostile, SizesAndOffsetsOutsideTheFile) { Check(*this, OffsetCases()); }
TEST_F(Hostile, DirectoriesThatPointBackAtThemselves) { Check(*this, LoopCases()); }
TEST_F(Hostile, EntriesClaimingHugeSizes) { Check(*this, SizeCases()); }

TEST_F(Hostile, HugeClaimsAreNotAllocatedInMemory) {
  Entry e = Deflated("big", "hello, hello, hello");
  e.unpacked = 0xFFFFFFFF;
  const Outcome m = Run(ziptest::Build({e}), true);
  EXPECT_EQ(m.begun, 1);
  EXPECT_EQ(m.streamSize, 19);
  EXPECT_EQ(m.headerSizes, std::vector<Integer>{-1});  // the header records the claim as stored
  EXPECT_TRUE(m.codes.empty());
}

TEST_F(Hostile, TenThousandTinyEntries) {
  constexpr int kCount = 10000;
  std::vector<Entry> entries;
  std::map<std::string, std::string> want;
  for (int i = 0; i < kCount; ++i) {
    const std::string name = "d" + std::to_string(i % 10) + "/" + std::to_string(i);
    entries.push_back(Stored(name, std::to_string(i % 7)));
    want[name] = std::to_string(i % 7);
  }
  const std::string zip = ziptest::Build(entries);
  const Outcome f = Run(zip, false);
  EXPECT_EQ(f.begun, 10000);
  EXPECT_TRUE(f.codes.empty());
  EXPECT_EQ(f.files, want);
  const Outcome m = Run(zip, true);
  EXPECT_EQ(m.begun, 10000);
  EXPECT_EQ(m.headerSizes.size(), 10000u);
  EXPECT_EQ(m.streamSize, 10000);
}

// ---- Zip bombs ----

namespace {

// One deflated entry of Mib MiB of zeros, about 1 KB per MiB: the same
// self-contained block (a full flush resets the history) again and again.
std::string ZerosBomb(int Mib) {
  const std::string zeros(1 << 20, '\0');
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  auto pass = [&](const std::string& in, int flush) {
    std::string out(deflateBound(&s, in.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, flush);
    out.resize(out.size() - s.avail_out);
    return out;
  };
  const std::string first = pass(zeros, Z_FULL_FLUSH);
  const std::string block = pass(zeros, Z_FULL_FLUSH);
  const std::string tail = pass("", Z_FINISH);
  deflateEnd(&s);
  std::string data = first;
  for (int i = 1; i < Mib; ++i) data += block;
  data += tail;
  uLong crc = crc32(0, nullptr, 0);
  const uLong crcMib = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  for (int i = 0; i < Mib; ++i) crc = crc32_combine(crc, crcMib, 1 << 20);
  Entry e{"zeros.bin", data};
  e.method = 8;
  e.unpacked = static_cast<std::int64_t>(Mib) << 20;
  e.crc = static_cast<std::int64_t>(crc);
  return ziptest::Build({e});
}

// A field of /proc/self/status in KiB.
long StatusKib(const char* field) {
  std::istringstream in(testutil::ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

}  // namespace

// 128 MiB from a 128 KB archive: the peak resident size of the process that
// extracts it grows by the window and buffers, not by the output. Measured in
// a child, whose peak is reset right before the run.
TEST(ZipBomb, FileOutputNeedsOnlyTheWindowAndBuffers) {
  constexpr int kMib = 128;
  testutil::TempDir t;
  const std::string zip = ZerosBomb(kMib);
  ASSERT_LT(zip.size(), 200u * 1024);
  testutil::WriteFile(t.hostPath("bomb.zip"), zip);
  fs::create_directories(t.hostPath("out"));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    long result[4] = {-1, -1, -1, 0};  // growth of the peak (KiB), entries begun, errors, peak reset
    {
      TUnZIP r(nullptr);
      ziptest::Recorder events(r);
      r.OnEnd = nullptr;
      r.FileSpec().Add("*");
      r.SetArchiveFile(t.winPath("bomb.zip"));
      r.SetExtractDir(t.winPath("out"));
      const long before = StatusKib("VmRSS:");
      {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the peak starts again from here
        reset.close();
        result[3] = reset.good();
      }
      result[1] = r.Extract();
      result[0] = StatusKib("VmHWM:") - before;
      result[2] = static_cast<long>(events.errors.size());
    }
    if (write(fds[1], result, sizeof result) != sizeof result) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  long result[4] = {};
  const ssize_t got = read(fds[0], result, sizeof result);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
  if (!result[3]) GTEST_SKIP() << "the peak resident size cannot be reset here (/proc/self/clear_refs)";
  EXPECT_EQ(result[1], 1);
  EXPECT_EQ(result[2], 0) << "the entry should extract and pass its CRC";
  EXPECT_EQ(fs::file_size(t.hostPath("out/zeros.bin")), static_cast<std::uintmax_t>(kMib) << 20);
  // 32 KB of window and 32 KB buffers; the allowance covers the allocator and
  // the sanitizers' own bookkeeping, far below the 128 MiB written.
  EXPECT_LT(result[0], 16 * 1024) << "peak grew by " << result[0] << " KiB";
}

// A 1 GiB bomb into memory, in a process whose allocations above 64 MiB (with
// AddressSanitizer) or whose address space beyond 256 MiB more (without) fail:
// the stream keeps what it could hold, the entry fails its check, and the
// reader and the stream stay usable.
TEST(ZipBomb, MemoryOutputEndsWithAnErrorWhenAllocationFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("bomb.zip"), ZerosBomb(1024));
  testutil::WriteFile(t.hostPath("small.zip"), ziptest::Build({Stored("small.txt", "small")}));
  const char* old = std::getenv("ASAN_OPTIONS");
  const std::string saved = old ? old : "";
  setenv("ASAN_OPTIONS", (saved + ":allocator_may_return_null=1:max_allocation_size_mb=64").c_str(), 1);
  auto child = [&] {
    if (!kAddressSanitizer) {
      rlimit limit{};
      getrlimit(RLIMIT_AS, &limit);
      limit.rlim_cur = static_cast<rlim_t>(StatusKib("VmSize:") + 256 * 1024) * 1024;
      setrlimit(RLIMIT_AS, &limit);
    }
    TDecompMemoryStream s;
    TUnZIP r(nullptr);
    ziptest::Recorder events(r);
    r.OnEnd = nullptr;
    r.FileSpec().Add("*");
    r.SetArchiveFile(t.winPath("bomb.zip"));
    const Integer begun = r.ExtractToMemoryStream(&s);
    const Int64 held = s.Size();
    // The same reader and stream go on: a small entry lands at the start.
    s.ClearMemory();
    r.SetArchiveFile(t.winPath("small.zip"));
    const Integer begunSmall = r.ExtractToMemoryStream(&s);
    const bool smallOk = s.Size() == 5 && std::memcmp(s.Memory(), "small", 5) == 0;
    std::fprintf(stderr, "begun %d held %lld codes", begun, static_cast<long long>(held));
    for (Integer c : events.Codes()) std::fprintf(stderr, " %d", c);
    std::fprintf(stderr, " small %d %d\n", begunSmall, smallOk);
    std::_Exit(held > 0 && held < (Int64{1} << 30) ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "begun 1 held [0-9]+ codes 25151 small 1 1");
  if (old) setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else unsetenv("ASAN_OPTIONS");
}
