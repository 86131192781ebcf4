// The byte-moving layer: reading and writing through the method pointers,
// decryption on the way, output targets, the memory stream, CRCs and the folder
// routines.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "archive/Err_msgs.h"
#include "archive/Qorbase.h"
#include "archive/Qorcrypt.h"
#include "platform/win/winpath.h"
#include "zip_fixture.h"

namespace {

// A reader whose walk is given by the test; it records the size of every write
// that reaches ExtractWriteProc through ExtractWriteBlock.
class Reader : public TUnBase {
public:
  Reader() : TUnBase(nullptr) {
    // Counts OnError calls, so a test can tell a failure reported through the callback from one
    // that arrives as an exception.
    OnError = [this](TObject*, const AnsiString&, const AnsiString&, const AnsiString&, Integer) { ++errors; };
  }
  // Sets name and kind by hand, so a run can start on a file of raw bytes that has no archive
  // structure of its own.
  void Detected(const AnsiString& name, TArcType kind) {
    FArchiveFile = name;
    FArcType = kind;
  }
  void SetKind(TArcType kind) { FArcType = kind; }
  // Extract and ExtractToMemoryStream come through here with the opened archive; without a walk
  // the run extracts nothing.
  void ExtractIT(File& in, File& out) override {
    if (walk) walk(in, out);
  }
  // The size is noted before the base method runs, so a write that fails would be on record too.
  Integer ExtractWriteProc(File& f, TStream* s, void* b, bool e, Byte z, Integer c, TDataType t) override {
    writes.push_back(c);
    return TUnBase::ExtractWriteProc(f, s, b, e, z, c, t);
  }
  std::function<void(File&, File&)> walk;
  std::vector<Integer> writes;
  int errors = 0;
};

// zlib does the inversion before and after by itself. Crc32Val and crc32_buf hold the uninverted
// running value, so the tests XOR it with CRC_MASK before comparing it with this result.
LongWord Crc(const std::string& s) { return ::crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())); }

// The same seed gives the same bytes on each run, so a failure can be repeated. Each byte is the
// low eight bits of one draw.
std::string Pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A stored entry; a password makes it encrypted, with its 12-byte header first.
struct Stored {
  std::string name, data, password;
};

// The entries one after another in one archive file; returns where each begins.
std::vector<size_t> WriteArchive(const std::string& hostPath, const std::vector<Stored>& entries) {
  std::string all;
  std::vector<size_t> at;
  for (const Stored& e : entries) {
    at.push_back(all.size());
    if (e.password.empty()) {
      all += e.data;
      continue;
    }
    // Eleven filler bytes, then the top byte of the data's CRC as the password check, then the
    // data. An empty entry has CRC 0, so its check byte is 0 and the block is just these 12 bytes.
    std::string block = Pattern(11, 7) + static_cast<char>(Crc(e.data) >> 24) + e.data;
    // The keys are shared global state that moves on with each byte. Seeding per entry lets an
    // entry be read without the ones before it, while header and data form one run that must be
    // decrypted in that order.
    seed_keys(e.password);
    zipfix::Encrypt(reinterpret_cast<Byte*>(block.data()), block.size());
    all += block;
  }
  testutil::WriteFile(hostPath, all);
  return at;
}

// What the ZIP reader does for a stored entry: header check, output, Unstore.
// Returns the entry's CRC-32.
LongWord ExtractStored(Reader& r, File& in, File& out, const Stored& e, size_t at, const AnsiString& target) {
  Seek(in, static_cast<Int64>(at));
  const bool encrypted = !e.password.empty();
  if (encrypted) {
    // Bytes 0 to 11 take the header as read and 12 to 23 a copy of it, which leaves one byte of
    // the 25 spare. The read does not decrypt, because decrypt_pw needs the raw bytes.
    Byte header[25] = {};
    EXPECT_EQ(r.ReadBlock(in, nullptr, header, false, 0, 12, dtHeader), 12);
    MoveMem(header + 12, header, 12);
    // With flag 1 and time 0 the check is made against the CRC's top byte, as WriteArchive stored
    // it. Unstore is given no password, so it depends on the key state left here; nothing may seed
    // or use the keys in between.
    EXPECT_TRUE(decrypt_pw(header, 12, 1, static_cast<Integer>(Crc(e.data)), 0, e.password));
  }
  // Has to be set before Open_OutFile, which in memory mode copies it into the entry's header in
  // the stream.
  r.CurrentEntry->UnpackedSize = static_cast<Integer>(e.data.size());
  r.OutFileName = target;
  EXPECT_TRUE(r.Open_OutFile(out, r.OutFileName, e.name));
  // Crc32Val is global and runs on from write to write, so it must start afresh for each entry.
  Crc32Val = CRC_MASK;
  // Tells Unstore how many bytes to copy. The entries lie back to back, so a larger count would
  // run into the next one.
  r.EntryUnpackedLeft = static_cast<Integer>(e.data.size());
  // The 32 selects CRC-32; 16 would update Crc16Val instead, and 0 neither. The last argument asks
  // for decryption on the way out.
  r.Unstore(in, out, 32, encrypted);
  if (r.AccessMethod == faFile) {
    EXPECT_TRUE(r.Close_OutFile(out, nullptr));
  }
  return Crc32Val ^ CRC_MASK;
}

// Puts the drive table and the current folder back after a test.
class DriveTableTest : public ::testing::Test {
protected:
  // Runs after the test body, when its TempDir is already gone, so the process does not stay in a
  // deleted folder.
  void TearDown() override { std::filesystem::current_path(cwd_); }
  testutil::SavedDriveTable saved_;
  // Taken when the fixture is built, before the test body can change the folder.
  std::filesystem::path cwd_ = std::filesystem::current_path();
};

// Everything below a folder, as relative paths.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(std::filesystem::relative(e.path(), root).string());
  // Directory iteration has no fixed order, so the list is sorted to compare with a literal.
  // Capitals sort before small letters.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// ---- Reading ----

TEST(ReadProc, CountZeroEndOfFileAndWhichCrc) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("a.bin"), "0123456789");
  Reader r;
  r.SetKind(atZip);
  File f;
  ASSERT_TRUE(r.OpenArchive(f, t.winPath("a.bin")));
  Byte buf[16] = {};
  seed_keys("pw");
  const TCryptKeys keys = key;
  // Odd start values, so that a reset would show as clearly as an update.
  Crc32Val = 0x1234;
  Crc16Val = 0x55;
  // Decryption and CRC-32 are both asked for, yet a count of zero must leave the file position,
  // both CRCs and the keys as they were.
  EXPECT_EQ(r.ReadBlock(f, nullptr, buf, true, 32, 0, dtData), 0);
  EXPECT_EQ(FilePos(f), 0);
  EXPECT_EQ(Crc32Val, 0x1234u);
  EXPECT_EQ(Crc16Val, 0x55u);
  EXPECT_EQ(std::memcmp(&key, &keys, sizeof key), 0);

  // Successive reads of the ten-byte file: 4 and 4 bytes, then 2 where 4 were asked for, then 0
  // twice. A short read returns what it got and raises nothing.
  struct Case {
    Byte size;
    Integer count, got;
    const char* bytes;
  } cases[] = {{32, 4, 4, "0123"}, {16, 4, 4, "4567"}, {0, 4, 2, "89"}, {32, 4, 0, ""}, {16, 4, 0, ""}};
  for (const Case& c : cases) {
    // The expected values continue from the CRCs before this read, so a change to the CRC that was
    // not selected is caught as well.
    const LongWord c32 = Crc32Val, c16 = Crc16Val;
    EXPECT_EQ(r.ReadBlock(f, nullptr, buf, false, c.size, c.count, dtData), c.got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(c.got)), c.bytes);
    LongWord w32 = c32, w16 = c16;
    if (c.size == 32) crc32_buf(c.bytes, c.got, w32);
    if (c.size == 16) crc16_buf(c.bytes, c.got, w16);
    EXPECT_EQ(Crc32Val, w32) << c.bytes;
    EXPECT_EQ(Crc16Val, w16) << c.bytes;
  }
  CloseFile(f);
}

TEST(ReadProc, DecryptsOnlyForZipKinds) {
  const std::string plain = "plain bytes of an encrypted entry";
  std::string cipher = plain;
  seed_keys("pw");
  zipfix::Encrypt(reinterpret_cast<Byte*>(cipher.data()), cipher.size());
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("a.bin"), cipher);
  for (TArcType kind : {atZip, atZipExe, atZipMV, atJar, atRar, atACE, atArj, atNA}) {
    Reader r;
    r.SetKind(kind);
    File f;
    ASSERT_TRUE(r.OpenArchive(f, t.winPath("a.bin")));
    std::string got(plain.size(), '\0');
    // Encrypting, and each decrypting pass of this loop, moves the keys on, so they go back to the
    // start of the password for each kind.
    seed_keys("pw");
    EXPECT_EQ(r.ReadBlock(f, nullptr, got.data(), true, 0, static_cast<Integer>(got.size()), dtData), static_cast<Integer>(got.size()));
    // Asking for decryption is not enough: for a kind outside Zip_ArcType the bytes come back as
    // they are in the file.
    EXPECT_EQ(got, Zip_ArcType.Contains(kind) ? plain : cipher) << ArcTypeNames[kind];
    CloseFile(f);
  }
}

// ---- Writing ----

TEST(ExtractWriteProc, DecryptsDataInPlaceAndTakesTheCrcOfPlainData) {
  const std::string plain = Pattern(1000, 3);
  for (TDataType type : {dtData, dtHeader}) {
    Reader r;
    r.SetKind(atZipMV);
    TDecompMemoryStream s;
    r.AccessMethod = faMemoryStream;
    r.TargetStream = &s;
    std::string buf = plain;
    seed_keys("pw");
    zipfix::Encrypt(reinterpret_cast<Byte*>(buf.data()), buf.size());
    const std::string cipher = buf;
    // Encrypt used up the key state, and decryption has to begin from the same one.
    seed_keys("pw");
    Crc32Val = CRC_MASK;
    // Never assigned or opened: in memory mode the bytes go to TargetStream.
    File none;
    EXPECT_EQ(r.ExtractWriteBlock(none, nullptr, buf.data(), true, 32, static_cast<Integer>(buf.size()), type), 1000);
    const std::string want = type == dtData ? plain : cipher;
    EXPECT_EQ(buf, want);  // the caller's buffer is changed
    EXPECT_EQ(std::string(static_cast<char*>(s.Memory()), static_cast<size_t>(s.Size())), want);
    // Zero after the XOR means that Crc32Val still equals CRC_MASK, so header bytes are neither
    // decrypted nor counted in the CRC.
    EXPECT_EQ(Crc32Val ^ CRC_MASK, type == dtData ? Crc(plain) : 0u);
  }
}

TEST(WriteData, ShortWriteRaisesWithoutOnError) {
  // Reports one byte fewer than asked, so 8 become 7. A count of one or zero goes through
  // unchanged.
  struct ShortStream : TDecompMemoryStream {
    Integer Write(const void* b, Integer c) override { return TDecompMemoryStream::Write(b, c > 1 ? c - 1 : c); }
  };
  Byte data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  File none;
  // The third case has a valid stream but an access mode that does not use it, which shows that
  // AccessMethod, not TargetStream alone, picks the destination.
  struct Case {
    const char* what;
    TFileAccessMethod access;
    bool stream, shortStream;
  } cases[] = {{"stream writes fewer", faMemoryStream, true, true},
               {"memory output without a stream", faMemoryStream, false, false},
               {"an output mode without a target", faNul, true, false}};
  for (const Case& c : cases) {
    Reader r;
    ShortStream shortS;
    TDecompMemoryStream plainS;
    r.AccessMethod = c.access;
    r.TargetStream = c.stream ? (c.shortStream ? &shortS : &plainS) : nullptr;
    Crc32Val = CRC_MASK;
    try {
      r.WriteData(none, data, nullptr, 32, 8, dtData);
      ADD_FAILURE() << c.what;
    } catch (const E_RAISE& e) {
      // The failure arrives as E_RAISE. OnError stays silent and the CRC is untouched, so bytes
      // that were not fully written are never counted.
      EXPECT_EQ(e.Message, "Error writing to file") << c.what;
    }
    EXPECT_EQ(r.errors, 0) << c.what;
    EXPECT_EQ(Crc32Val, CRC_MASK) << c.what;
    // Nothing to write is no failure.
    EXPECT_EQ(r.WriteData(none, data, nullptr, 32, 0, dtData), 0) << c.what;
  }
}

TEST_F(DriveTableTest, FileWriteFailureIsTheRunTimeFileError) {
  if (!testutil::HostExists("/dev/full")) GTEST_SKIP() << "/dev/full is missing";
  // Maps Z: to the device folder, so that a Windows-style name reaches /dev/full. That device can
  // be opened, but each write to it fails as if the disk were full.
  win::SetDriveTable("C=/;Z=/dev");
  Reader r;
  File f;
  AssignFile(f, "Z:\\full");
  Rewrite(f);
  Byte data[64] = {};
  // Here the file routine itself raises, so the caller sees EInOutError and not the E_RAISE that a
  // short stream write gives. Code that handles write failures has to expect both.
  EXPECT_THROW(r.WriteData(f, data, nullptr, 32, 64, dtData), EInOutError);
  EXPECT_EQ(r.errors, 0);
  CloseFile(f);
}

// ---- Output targets ----

TEST(Open_OutFile, ReadOnlyTargetIsReplacedOnTheSecondAttempt) {
  testutil::TempDir t;
  const AnsiString name = t.winPath("sub\\ro.txt");
  testutil::WriteFile(t.hostPath("sub/ro.txt"), "old contents");
  ASSERT_EQ(FileSetAttr(name, faReadOnly), 0);
  File probe;
  AssignFile(probe, name);
  EXPECT_THROW(Rewrite(probe), EInOutError);  // the first attempt fails, root or not

  Reader r;
  File f;
  // Succeeds although the plain Rewrite above failed: the read-only attribute is dropped on the
  // way, and the final check shows that it is not put back.
  ASSERT_TRUE(r.Open_OutFile(f, name, "ro.txt"));
  EXPECT_TRUE(f.IsOpen());
  BlockWrite(f, "new", 3);
  EXPECT_TRUE(r.Close_OutFile(f, nullptr));
  EXPECT_EQ(testutil::ReadFile(t.hostPath("sub/ro.txt")), "new");
  EXPECT_EQ(FileGetAttr(name) & faReadOnly, 0);
}

TEST(Open_OutFile, RefusedTargets) {
  testutil::TempDir t;
  std::filesystem::create_directory(t.hostPath("dir"));
  Reader r;
  File f;
  // An empty name is refused with a false result, not an exception, so callers must look at the
  // return value before they write.
  EXPECT_FALSE(r.Open_OutFile(f, "", "x"));
  EXPECT_FALSE(r.Open_OutFile(f, t.winPath("dir"), "dir"));  // a folder is no file, read-only or not
  EXPECT_FALSE(f.IsOpen());
  // In memory mode the stream decides: without one, a good name is refused just like an empty one.
  r.AccessMethod = faMemoryStream;
  r.TargetStream = nullptr;
  EXPECT_FALSE(r.Open_OutFile(f, t.winPath("x"), "x"));
  EXPECT_FALSE(r.Open_OutFile(f, "", "x"));
  // Closing memory output has nothing to close.
  EXPECT_TRUE(r.Close_OutFile(f, nullptr));
}

TEST(Unstore, EmptyEntryStillOpensItsOutput) {
  testutil::TempDir t;
  const std::vector<Stored> entries = {{"empty.txt", "", ""}, {"empty2.txt", "", "pw"}};
  const auto at = WriteArchive(t.hostPath("a.arc"), entries);
  for (TFileAccessMethod access : {faFile, faMemoryStream}) {
    Reader r;
    r.Detected(t.winPath("a.arc"), atZip);
    int progress = 0;
    r.OnProgress = [&](TObject*, Byte, Byte) { ++progress; };
    TDecompMemoryStream s;
    // Moves the position to 3, where the memory run must begin. In the file run the same stream
    // shows that no header is added to it.
    s.Write("xyz", 3);
    std::vector<LongWord> crcs;
    r.walk = [&](File& in, File& out) {
      // Neither folder exists beforehand. Opening the output creates the one called out, while in
      // memory mode the target is no path on disk and mem must not appear.
      for (size_t i = 0; i < entries.size(); ++i)
        crcs.push_back(ExtractStored(r, in, out, entries[i], at[i], t.winPath((access == faFile ? "out\\" : "mem\\") + entries[i].name)));
    };
    if (access == faFile) r.Extract();
    else r.ExtractToMemoryStream(&s);
    // With no bytes to copy there is no write and no progress call, so the empty file or the
    // header can come from Open_OutFile alone.
    EXPECT_EQ(progress, 0);
    EXPECT_TRUE(r.writes.empty());
    // Nothing changed the start value, and CRC_MASK XOR CRC_MASK is 0, which is also the CRC-32 of
    // empty data.
    EXPECT_EQ(crcs, (std::vector<LongWord>{0, 0}));
    if (access == faFile) {
      for (const Stored& e : entries) {
        EXPECT_TRUE(testutil::HostExists(t.hostPath("out/" + e.name))) << e.name;
        EXPECT_EQ(testutil::ReadFile(t.hostPath("out/" + e.name)), "");
      }
      EXPECT_EQ(s.HeaderCount(), 0);
    } else {
      ASSERT_EQ(s.HeaderCount(), 2);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(s.GetFileSize(i), 0);
        // Empty entries do not move the stream, so both begin at 3, right behind the prefix.
        EXPECT_EQ(s.GetFileOffset(i), 3);
        EXPECT_EQ(s.GetFileName(i), entries[i].name);
      }
      EXPECT_EQ(s.Size(), 3);
      EXPECT_EQ(s.Position(), 0);
      EXPECT_FALSE(testutil::HostExists(t.hostPath("mem")));
    }
  }
}

TEST(Unstore, EntriesBackToBackInOneStream) {
  testutil::TempDir t;
  // Plain and encrypted entries alternate with different passwords, so key state carried over from
  // one entry to the next would spoil the data.
  const std::vector<Stored> entries = {
      {"one.txt", "abc", ""}, {"dir\\two.bin", Pattern(70000, 1), "secret"}, {"three.txt", "0123456", "other"}};
  const auto at = WriteArchive(t.hostPath("a.arc"), entries);
  Reader r;
  r.Detected(t.winPath("a.arc"), atZip);
  TDecompMemoryStream s;
  s.Write("prefix", 6);  // the run starts at the stream's position
  std::vector<LongWord> crcs;
  r.walk = [&](File& in, File& out) {
    for (size_t i = 0; i < entries.size(); ++i) crcs.push_back(ExtractStored(r, in, out, entries[i], at[i], entries[i].name));
  };
  r.ExtractToMemoryStream(&s);
  EXPECT_EQ(s.Position(), 0);
  ASSERT_EQ(s.HeaderCount(), 3);
  // The offsets come to 6, 9 and 70009, and the stream ends at 70016. The six bytes of the prefix
  // stay in front.
  Integer offset = 6;
  const std::string memory(static_cast<char*>(s.Memory()), static_cast<size_t>(s.Size()));
  EXPECT_EQ(memory.substr(0, 6), "prefix");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.GetFileOffset(i), offset) << i;
    EXPECT_EQ(s.GetFileSize(i), static_cast<Integer>(entries[i].data.size())) << i;
    EXPECT_EQ(s.GetFileName(i), entries[i].name) << i;
    EXPECT_EQ(memory.substr(static_cast<size_t>(offset), entries[i].data.size()), entries[i].data) << i;
    EXPECT_EQ(crcs[i], Crc(entries[i].data)) << i;
    offset += s.GetFileSize(i);
  }
  EXPECT_EQ(s.Size(), offset);
  // The 70000-byte entry went through in pieces of at most 32768.
  EXPECT_EQ(r.writes, (std::vector<Integer>{3, 32768, 32768, 70000 - 65536, 7}));
}

TEST(Unstore, SecondRunWithoutClearMemoryWritesFromTheStart) {
  testutil::TempDir t;
  const std::vector<Stored> entries = {{"e.bin", Pattern(5000, 9), "pw"}};
  const auto at = WriteArchive(t.hostPath("a.arc"), entries);
  Reader r;
  r.Detected(t.winPath("a.arc"), atZip);
  TDecompMemoryStream s;
  r.walk = [&](File& in, File& out) { ExtractStored(r, in, out, entries[0], at[0], "e.bin"); };
  r.ExtractToMemoryStream(&s);
  // The first run left the position at 0, so this one writes over the same 5000 bytes: the size
  // stays 5000, but a second header is added, also with offset 0.
  r.ExtractToMemoryStream(&s);
  EXPECT_EQ(s.Size(), 5000);
  EXPECT_EQ(std::string(static_cast<char*>(s.Memory()), 5000), entries[0].data);
  ASSERT_EQ(s.HeaderCount(), 2);
  EXPECT_EQ(s.GetFileOffset(0), 0);
  EXPECT_EQ(s.GetFileOffset(1), 0);
  // Drops bytes, position and headers together; it is the step to take between runs when old
  // headers must not remain.
  s.ClearMemory();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.HeaderCount(), 0);
}

TEST(Unstore, ArchiveEndingEarlyOrCancelStopsTheCopy) {
  testutil::TempDir t;
  const std::string data = Pattern(100000, 4);
  testutil::WriteFile(t.hostPath("a.arc"), data);
  for (bool cancel : {false, true}) {
    Reader r;
    r.Detected(t.winPath("a.arc"), atZip);
    TDecompMemoryStream s;
    // The flag is set from the first progress call, after one piece of 32768 bytes has been
    // written; the copy stops before the next.
    if (cancel) r.OnProgress = [&](TObject*, Byte, Byte) { r.Cancel = true; };
    r.walk = [&](File& in, File& out) {
      // The entry claims 150000 bytes but the file holds 100000, so the reads give three pieces of
      // 32768, then 1696, then nothing, which ends the loop.
      r.CurrentEntry->UnpackedSize = 150000;
      ASSERT_TRUE(r.Open_OutFile(out, "x", "x"));
      Crc32Val = CRC_MASK;
      r.EntryUnpackedLeft = 150000;
      r.BytesLeft = 150000;
      r.Unstore(in, out, 32, false);
    };
    r.ExtractToMemoryStream(&s);
    const Integer written = cancel ? 32768 : 100000;
    EXPECT_EQ(s.Size(), written) << cancel;
    // Both counters go down by what was really written: 50000 remain after the early end and
    // 117232 after the cancel. A remainder above zero is how a caller can tell that the entry is
    // incomplete, since OnError is not called.
    EXPECT_EQ(r.EntryUnpackedLeft, 150000 - written) << cancel;
    EXPECT_EQ(r.BytesLeft, 150000 - written) << cancel;
    EXPECT_EQ(Crc32Val ^ CRC_MASK, Crc(data.substr(0, static_cast<size_t>(written)))) << cancel;
    EXPECT_EQ(r.errors, 0);
  }
}

// Stored data is decrypted on the way out, compressed data on the way in; both
// must give the entry, for a single file and for a spanned set alike.
TEST(Decryption, StoredAndDeflatedEntriesGiveTheSameBytesAndCrc) {
  if (testutil::Run("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "zip is not installed";
  testutil::TempDir t;
  std::string content;
  for (int i = 0; i < 4000; ++i) content += "line " + std::to_string(i * 7919 % 1000) + " of the entry\n";
  testutil::WriteFile(t.hostPath("f.txt"), content);
  // The option -0 stores and -9 deflates, both with the same password, which gives one archive for
  // each decryption path.
  ASSERT_EQ(testutil::Run("cd '" + t.host() + "' && zip -q -X -P pw -0 s.zip f.txt && zip -q -X -P pw -9 d.zip f.txt"), 0);
  for (TArcType kind : {atZip, atZipMV}) {
    for (const char* zipName : {"s.zip", "d.zip"}) {
      const auto entry = zipfix::Entries(testutil::ReadFile(t.hostPath(zipName)))[0];
      ASSERT_EQ(entry.method, std::string(zipName) == "s.zip" ? 0 : 8);
      Reader r;
      r.Detected(t.winPath(zipName), kind);
      TDecompMemoryStream s;
      LongWord crc = 0;
      r.walk = [&](File& in, File& out) {
        Seek(in, static_cast<Int64>(entry.dataOffset));
        Byte header[25] = {};
        // A failed ASSERT leaves just this lambda, not the test; the comparisons after the run
        // still take place.
        ASSERT_EQ(r.ReadBlock(in, nullptr, header, false, 0, 12, dtHeader), 12);
        MoveMem(header + 12, header, 12);
        // The check byte comes from the CRC, or from the time when bit 3 of the flags is set, so
        // all three values of the local header are passed.
        ASSERT_TRUE(decrypt_pw(header, 12, entry.localFlag, static_cast<Integer>(entry.localCrc), entry.DateTime(), "pw"));
        r.CurrentEntry->UnpackedSize = static_cast<Integer>(entry.unpacked);
        ASSERT_TRUE(r.Open_OutFile(out, "f.txt", "f.txt"));
        Crc32Val = CRC_MASK;
        r.EntryUnpackedLeft = static_cast<Integer>(entry.unpacked);
        if (entry.method == 0) {
          r.Unstore(in, out, 32, true);
        } else {
          // zlib stands in for the decoder: decrypted input, plain output.
          z_stream z{};
          // Negative window bits mean raw deflate data without a zlib header, which is how ZIP
          // stores it.
          ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
          // The packed size includes the 12 header bytes already read. Without the subtraction the
          // loop could read past the entry.
          Integer left = static_cast<Integer>(entry.packed) - 12;
          std::vector<Byte> inBuf(32768), outBuf(32768);
          int rc = Z_OK;
          while (rc != Z_STREAM_END && left > 0) {
            // Decrypts on the way in but takes no CRC, because the CRC in the archive is that of
            // the unpacked bytes.
            const Integer n = r.ReadBlock(in, nullptr, inBuf.data(), true, 0, Min(left, 32768), dtData);
            ASSERT_GT(n, 0);
            left -= n;
            z.next_in = inBuf.data();
            z.avail_in = static_cast<uInt>(n);
            // A full output buffer may mean that more is waiting from the same input, so inflate
            // is called again until it leaves room.
            do {
              z.next_out = outBuf.data();
              z.avail_out = static_cast<uInt>(outBuf.size());
              rc = inflate(&z, Z_NO_FLUSH);
              ASSERT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
              const Integer produced = static_cast<Integer>(outBuf.size() - z.avail_out);
              // The bytes are plain by now, so decryption is off; a second pass would garble them.
              // The CRC is taken here.
              if (produced > 0) r.ExtractWriteBlock(out, nullptr, outBuf.data(), false, 32, produced, dtData);
            } while (z.avail_out == 0);
          }
          inflateEnd(&z);
          EXPECT_EQ(rc, Z_STREAM_END);
        }
        crc = Crc32Val ^ CRC_MASK;
      };
      r.ExtractToMemoryStream(&s);
      EXPECT_EQ(std::string(static_cast<char*>(s.Memory()), static_cast<size_t>(s.Size())), content) << zipName << " " << ArcTypeNames[kind];
      EXPECT_EQ(crc, entry.crc) << zipName << " " << ArcTypeNames[kind];
    }
  }
}

// ---- The memory stream ----

TEST(DecompMemoryStream, HeadersNamesAndIndexErrors) {
  TDecompMemoryStream s;
  Reader r;
  r.AccessMethod = faMemoryStream;
  r.TargetStream = &s;
  const std::string longName(300, 'n');
  const std::string name = "dir\\" + longName;
  File f;
  // Without Extract nothing has selected an entry, so the reader's own record is used;
  // Open_OutFile takes the size from it.
  r.CurrentEntry = &r.EntryRecord;
  r.CurrentEntry->UnpackedSize = 42;
  s.Write("12345", 5);
  ASSERT_TRUE(r.Open_OutFile(f, "C:\\target", name));
  ASSERT_EQ(s.HeaderCount(), 1);
  // The header keeps the entry's name, not the target path, and cuts it to 255 characters: here
  // the four of the folder part and 251 of the 300 that follow.
  EXPECT_EQ(s.GetFileName(0), name.substr(0, 255));
  EXPECT_EQ(s.GetFileSize(0), 42);
  EXPECT_EQ(s.GetFileOffset(0), 5);
  EXPECT_EQ(s.GetFileDate(0), 0);
  try {
    s.GetFileName(1);
    ADD_FAILURE();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message, "List index out of bounds (1)");
  }
  EXPECT_THROW(s.GetFileSize(-1), EListError);
  s.ClearMemory();
  // Index 0 was valid until the headers were cleared, so the check goes by the present count.
  EXPECT_THROW(s.GetFileOffset(0), EListError);
}

// ---- CRCs ----

TEST(Crc, KnownAnswers) {
  LongWord c = CRC_MASK;
  crc32_buf("123456789", 9, c);
  EXPECT_EQ(c ^ CRC_MASK, 0xCBF43926u);
  // CRC-16 starts from 0 and is not inverted at the end, unlike CRC-32.
  LongWord c16 = 0;
  crc16_buf("123456789", 9, c16);
  EXPECT_EQ(c16, 0xBB3Du);  // CRC-16/ARC
  // Counts of zero or below leave the running value alone, so a negative length does not become a
  // huge unsigned one.
  for (Integer n : {0, -1, -100}) {
    LongWord k = 0x12345678u, k16 = 0x1234u;
    crc32_buf("abc", n, k);
    crc16_buf("abc", n, k16);
    EXPECT_EQ(k, 0x12345678u);
    EXPECT_EQ(k16, 0x1234u);
  }
  EXPECT_EQ(UpdC32('a', CRC_MASK) ^ CRC_MASK, Crc("a"));
}

// Every length and alignment around the block sizes of the fast paths, and
// pieces of a large buffer, against the byte-at-a-time rule and zlib.
TEST(Crc, FastPathsMatchTheByteRule) {
  const std::string data = Pattern((1u << 20) + 77, 11);
  auto byteRule = [](const char* p, size_t n, LongWord c) {
    for (size_t i = 0; i < n; ++i) c = UpdC32(static_cast<Byte>(p[i]), c);
    return c;
  };
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t n = 0; n <= 300; ++n) {
      const char* p = data.data() + offset;
      // Cut to 32 bits, this gives each length its own start value, from 0 for length 0. A fast
      // path that relied on starting from CRC_MASK would fail.
      const LongWord start = static_cast<LongWord>(n * 2654435761u);
      LongWord c = start;
      crc32_buf(p, static_cast<Integer>(n), c);
      const LongWord want = byteRule(p, n, start);
      ASSERT_EQ(c, want) << offset << " " << n;
      // Called directly, so the portable routine is tested whichever path crc32_buf takes.
      ASSERT_EQ(qor_detail::Crc32Portable(p, n, start), want) << offset << " " << n;
    }
  }
  LongWord whole = CRC_MASK, pieces = CRC_MASK;
  crc32_buf(data.data(), static_cast<Integer>(data.size()), whole);
  EXPECT_EQ(whole ^ CRC_MASK, Crc(data));
  EXPECT_EQ(qor_detail::Crc32Portable(data.data(), data.size(), CRC_MASK), whole);
  std::mt19937 rng(5);
  for (size_t at = 0; at < data.size();) {
    // A draw may be 0, which must change nothing, and the last piece is cut to what is left.
    // Pieces of uneven length also move the start alignment about.
    const size_t n = std::min<size_t>(data.size() - at, rng() % 5000);
    crc32_buf(data.data() + at, static_cast<Integer>(n), pieces);
    at += n;
  }
  EXPECT_EQ(pieces, whole);
}

// ---- Small routines ----

TEST_F(DriveTableTest, ForceDirectories) {
  testutil::TempDir t;
  win::SetDriveTable("C=" + t.host());
  struct Case {
    const char* dir;
    // The cases share one folder and run in order, so each list includes what earlier cases made.
    std::vector<std::string> tree;  // what exists afterwards
  } cases[] = {
      {"C:\\", {}},
      {"C:", {}},
      {"C:\\a\\b\\", {"a", "a/b"}},
      {"C:\\a\\b\\c", {"a", "a/b", "a/b/c"}},
      {"C:\\x", {"a", "a/b", "a/b/c", "x"}},
      {"C:\\y\\\\", {"a", "a/b", "a/b/c", "x"}},  // one backslash per level: "C:\y\" is its own parent
      {"ab", {"a", "a/b", "a/b/c", "x"}},
      {"C:\\F\\Q", {"F", "F/Q", "a", "a/b", "a/b/c", "x"}},
  };
  // A relative name such as "ab" would then create its folder here, where Tree would show it.
  std::filesystem::current_path(t.host());
  for (const Case& c : cases) {
    ForceDirectories(c.dir);
    EXPECT_EQ(Tree(t.host()), c.tree) << c.dir;
  }
  // A level that is a file cannot be made a folder; that is left to the file's creation.
  testutil::WriteFile(t.hostPath("file"), "");
  // No exception, so success has to be checked afterwards, either with DirExists or by opening the
  // file.
  EXPECT_NO_THROW(ForceDirectories("C:\\file\\sub"));
  EXPECT_FALSE(DirExists("C:\\file\\sub"));
  // Names without a parent raise the class library's exception, not the readers'.
  for (const char* dir : {"", "abc"}) {
    try {
      ForceDirectories(dir);
      ADD_FAILURE() << dir;
    } catch (const E_RAISE&) {
      ADD_FAILURE() << dir;
    } catch (const Exception& e) {
      // The empty name and the three-letter one raise, while the two-letter "ab" above returned
      // quietly: a relative name is treated differently by its length.
      EXPECT_EQ(e.Message, "Unable to create directory") << dir;
    }
  }
  EXPECT_FALSE(testutil::HostExists(t.hostPath("abc")));
}

TEST_F(DriveTableTest, ForceDirectoriesOnANetworkShare) {
  testutil::TempDir t;
  std::filesystem::create_directory(t.hostPath("share"));
  // The share has its own entry beside C:, so the walk up through the parents must stop at the
  // share root and create both levels below it.
  win::SetDriveTable("C=" + t.hostPath("c") + ";\\\\srv\\share=" + t.hostPath("share"));
  ForceDirectories("\\\\srv\\share\\new\\deeper\\");
  EXPECT_TRUE(std::filesystem::is_directory(t.hostPath("share/new/deeper")));
  EXPECT_TRUE(DirExists("\\\\srv\\share\\new"));
}

TEST(Routines, DirExistsAppendDirTailMoveMem) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("f.txt"), "x");
  // The empty name counts as existing, so code that passes on a missing folder part sees no error
  // here.
  EXPECT_TRUE(DirExists(""));
  EXPECT_TRUE(DirExists(t.winPath("")));
  EXPECT_FALSE(DirExists(t.winPath("f.txt")));
  EXPECT_FALSE(DirExists(t.winPath("missing")));

  // A backslash is added just where one is lacking. The empty string stays empty, since a lone
  // backslash would turn "no folder" into the root.
  const std::pair<const char*, const char*> tails[] = {
      {"C:", "C:\\"}, {"C:\\", "C:\\"}, {"", ""}, {"C:\\a", "C:\\a\\"}, {"a\\", "a\\"}, {"\\", "\\"}};
  for (auto& [in, out] : tails) EXPECT_EQ(AppendDirTail(in), out) << in;

  char buf[8] = "abcdefg";
  MoveMem(buf, "XY", 0);
  MoveMem(buf, "XY", -3);
  EXPECT_STREQ(buf, "abcdefg");
  // Each byte written is the source of the next, so the first "a" spreads over positions 1 to 4. A
  // memmove would give "aabcdfg" instead, so it cannot replace this routine where ranges overlap.
  MoveMem(buf + 1, buf, 4);  // byte after byte, first byte first
  EXPECT_STREQ(buf, "aaaaafg");
  MoveMem(buf, "12", 2);
  EXPECT_STREQ(buf, "12aaafg");
}
