// A ZIP set spanned over three removable disks: the user is asked for the last
// disk and then the first, and the test changes the disk in the drive (its
// folder and label) as each handler is asked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestUtil.h"
#include "archive/Err_msgs.h"
#include "archive/Qorinflate.h"
#include "detect_util.h"
#include "platform/rtl/Forms.h"
#include "platform/win/winpath.h"

namespace {

class Spanned : public ::testing::Test {
protected:
  void SetUp() override {
    if (!detecttest::HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
    testutil::WriteFile(t.hostPath("in/big.txt"), detecttest::SampleText(150000));
    testutil::WriteFile(t.hostPath("in/hello.txt"), "Hello, world.\n");
    // Stored, so that big.txt runs over all three parts.
    ASSERT_EQ(testutil::Run("cd '" + t.hostPath("in") + "' && zip -q -X -0 -s 64k split.zip big.txt hello.txt"), 0);
    const char* parts[] = {"split.z01", "split.z02", "split.zip"};
    for (int i = 0; i < 3; ++i) {
      disk[i] = testutil::ReadFile(t.hostPath(std::string("in/") + parts[i]));
      testutil::WriteFile(t.hostPath("disk" + std::to_string(i + 1) + "/set.zip"), disk[i]);
    }
    ASSERT_EQ(disk[0].substr(0, 4), std::string("PK\x07\x08", 4));
    r.OnError = [this](TObject*, const AnsiString& fn, const AnsiString&, const AnsiString& vol, Integer code) {
      errors.push_back(code);
      errorNames.push_back(fn + "|" + vol);
    };
  }
  void TearDown() override { TryCloseFile(in); }

  // Puts disk n (1..3) into drive A:, labelled as a spanned set's disk.
  void Insert(int n, const std::string& label = "") {
    win::SetDriveTable("C=/;A=" + t.hostPath("disk" + std::to_string(n)) + "|removable|" +
                       (label.empty() ? "PKBACK# 00" + std::to_string(n) : label) + "|" + std::to_string(n));
  }
  void Open() { ASSERT_TRUE(r.OpenArchive(in, r.ArchiveFile())); }

  detecttest::DriveTableGuard drives;
  testutil::TempDir t;
  std::string disk[3];
  TUnBase r{nullptr};
  File in;
  std::vector<std::string> asked;
  std::vector<Integer> errors;
  std::vector<std::string> errorNames;
};

}  // namespace

TEST_F(Spanned, ThreeDisksLastThenFirst) {
  Insert(2);
  r.SetArchiveFile("A:\\set.zip");
  EXPECT_EQ(r.ArcType(), atZipMV);  // a middle disk: no signature, a spanned label
  EXPECT_LT(r.HeaderFlags, 16);
  Open();
  r.OnGetZipLastDisk = [&](TObject* sender, bool& cancel) {
    EXPECT_EQ(sender, &r);
    EXPECT_TRUE(cancel);
    asked.push_back("last");
    Insert(3);
    cancel = false;
  };
  r.OnGetZipFirstDisk = [&](TObject*, bool& cancel) {
    EXPECT_TRUE(cancel);
    asked.push_back("first");
    Insert(1);
    cancel = false;
  };
  AnsiString label;
  Integer number = 0;
  ASSERT_TRUE(r.ZipDisk_InitializeSpanning(in, label, number));
  EXPECT_EQ(asked, (std::vector<std::string>{"last", "first"}));
  EXPECT_EQ(label, "002");
  EXPECT_EQ(number, 2);
  EXPECT_EQ(r.ZipCmntBufSize(), 32000);

  // The archive is open on the first disk, and the end record of the last
  // disk is what detection left.
  EXPECT_EQ(r.ArchiveSize, static_cast<Integer>(disk[0].size()));
  EXPECT_EQ(r.WalkEnd, r.ArchiveSize);
  char head[4];
  Seek(in, 0);
  BlockRead(in, head, 4);
  EXPECT_EQ(std::string(head, 4), std::string("PK\x07\x08", 4));
  const std::string& last = disk[2];
  const size_t end = last.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(r.EndOfCentralDir.Signature, END_OF_CENTRAL_SIG);
  EXPECT_EQ(r.EndOfCentralDir.CentralDirDisk, GetLe16(reinterpret_cast<const Byte*>(last.data()) + end + 6));
  EXPECT_EQ(r.EndOfCentralDir.CentralDirDisk, 2);
  EXPECT_EQ(r.DiskManager->LabelNumber, 1);
  EXPECT_EQ(r.VolumeNumber, 1);
  EXPECT_EQ(r.WorkingArchiveName, "PKBACK# 001");
  EXPECT_TRUE(errors.empty());
}

TEST_F(Spanned, AWrongFirstDiskIsAskedForAgain) {
  Insert(3);
  r.SetArchiveFile("A:\\set.zip");
  EXPECT_EQ(r.ArcType(), atZipMV);
  EXPECT_EQ(r.HeaderFlags & 1, 1);  // the last disk is in the drive already
  Open();
  r.OnGetZipLastDisk = [&](TObject*, bool& cancel) {
    asked.push_back("last");
    cancel = false;
  };
  r.OnGetZipFirstDisk = [&](TObject*, bool& cancel) {
    asked.push_back("first");
    Insert(asked.size() == 1 ? 2 : 1);  // the user puts in disk 2 first
    cancel = false;
  };
  AnsiString label;
  Integer number = 0;
  ASSERT_TRUE(r.ZipDisk_InitializeSpanning(in, label, number));
  EXPECT_EQ(asked, (std::vector<std::string>{"first", "first"}));
  EXPECT_EQ(number, 3);
  EXPECT_EQ(r.DiskManager->LabelNumber, 1);
  EXPECT_EQ(r.ArchiveSize, static_cast<Integer>(disk[0].size()));
}

TEST_F(Spanned, FirstDiskInTheDriveOpensWithoutAsking) {
  Insert(1);
  r.SetArchiveFile("A:\\set.zip");
  EXPECT_EQ(r.ArcType(), atZipMV);
  EXPECT_EQ(r.ArcStartOffset, 1);
  EXPECT_EQ(r.HeaderFlags, 16);
  Open();
  r.OnGetZipFirstDisk = [&](TObject*, bool&) { asked.push_back("first"); };
  EXPECT_TRUE(r.ZipDisk_GetFirst(in));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(r.WorkingArchiveName, "PKBACK# 001");
}

TEST_F(Spanned, CancelAndMissingHandlersEndQuietly) {
  Insert(3);
  r.SetArchiveFile("A:\\set.zip");
  Open();
  AnsiString label;
  Integer number = 0;
  // No handler for the last disk: false at once, also with it in the drive.
  r.OnGetZipFirstDisk = [&](TObject*, bool&) { asked.push_back("first"); };
  EXPECT_FALSE(r.ZipDisk_InitializeSpanning(in, label, number));
  EXPECT_TRUE(asked.empty());
  // A handler that leaves Cancel set.
  r.OnGetZipLastDisk = [&](TObject*, bool&) { asked.push_back("last"); };
  EXPECT_FALSE(r.ZipDisk_GetFirst(in));
  EXPECT_EQ(asked, std::vector<std::string>{"first"});
  Insert(2);
  r.SetArchiveFile("A:\\set.zip");
  asked.clear();
  EXPECT_FALSE(r.ZipDisk_GetLast(in));
  EXPECT_EQ(asked, std::vector<std::string>{"last"});
  // No first-disk handler while the first disk is not in the drive.
  r.OnGetZipFirstDisk = nullptr;
  EXPECT_FALSE(r.ZipDisk_GetFirst(in));
  EXPECT_TRUE(errors.empty());
}

TEST_F(Spanned, LabelsThatCarryNoNumber) {
  Insert(3, "PKBACK# 0A");
  r.SetArchiveFile("A:\\set.zip");
  Open();
  AnsiString label = "x";
  Integer number = 9;
  EXPECT_FALSE(r.ZipDisk_InitializeSpanning(in, label, number));  // no handlers
  EXPECT_EQ(label, "");
  EXPECT_EQ(number, 0);
  Insert(3, "BACKUP");
  r.DiskManager->ExamineDrive();
  r.SetArchiveFile("A:\\set.zip");
  EXPECT_FALSE(r.ZipDisk_InitializeSpanning(in, label, number));
}

TEST_F(Spanned, ASetOnAFixedDriveIsReadAsOneDisk) {
  win::SetDriveTable("C=/;A=" + t.hostPath("disk3") + "|fixed|PKBACK# 003|3");
  r.SetArchiveFile("A:\\set.zip");
  Open();
  r.EndOfCentralDir.CentralDirDisk = 2;
  r.OnGetZipLastDisk = [&](TObject*, bool&) { asked.push_back("last"); };
  AnsiString label;
  Integer number = 0;
  EXPECT_TRUE(r.ZipDisk_InitializeSpanning(in, label, number));
  EXPECT_EQ(r.EndOfCentralDir.CentralDirDisk, 0);
  EXPECT_TRUE(asked.empty());
}

TEST_F(Spanned, NextVolumeErrors) {
  Insert(1);
  r.SetArchiveFile("A:\\set.zip");
  Open();
  // The new disk does not hold the archive.
  win::SetDriveTable("C=/;A=" + t.hostPath("in") + "|removable|PKBACK# 002|2");
  EXPECT_THROW(r.ZipDisk_InitializeNextVolume(in), E_RAISE);
  ASSERT_EQ(errors, std::vector<Integer>{25236});
  EXPECT_EQ(errorNames[0], "A:\\set.zip|0");
  // The archive is not open any more: closing fails.
  r.WorkingArchiveName = "PKBACK# 001";
  r.VolumeNumber = 1;
  EXPECT_THROW(r.ZipDisk_InitializeNextVolume(in), E_RAISE);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], 25137);
  EXPECT_EQ(errorNames[1], "PKBACK# 001|1");
  // The next disk in place: open again, examined, its number taken.
  Insert(1);
  Open();
  Insert(2);
  EXPECT_TRUE(r.ZipDisk_InitializeNextVolume(in));
  EXPECT_TRUE(in.IsOpen());
  EXPECT_EQ(r.ArchiveSize, static_cast<Integer>(disk[1].size()));
  EXPECT_EQ(r.WorkingArchiveName, "PKBACK# 002");
  EXPECT_EQ(r.VolumeNumber, 2);
  EXPECT_EQ(r.DiskManager->LabelNumber, 2);
}

namespace {

// Keeps what is decoded, with its CRC.
class TCollectingReader : public TUnBase {
public:
  TCollectingReader() : TUnBase(nullptr) {}
  Integer ExtractWriteProc(File&, TStream*, void* Buf, bool, Byte Size, Integer Count, TDataType) override {
    Output.append(static_cast<const char*>(Buf), static_cast<size_t>(Count));
    if (Size == 32) crc32_buf(Buf, Count, Crc32Val);
    return Count;
  }
  std::string Output;
};

}  // namespace

// A deflated entry whose data runs over three disks: the decoder asks for
// each next disk, reads on from the start of its file and leaves
// HeaderPosition where the next header begins on the last one.
TEST(SpannedDeflate, EntryGoesOnOnTheNextDisks) {
  if (!detecttest::HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  detecttest::DriveTableGuard drives;
  testutil::TempDir t;
  std::string text;  // about 4 bits a byte: some 150 KB deflated
  LongWord seed = 12345;
  for (int i = 0; i < 300000; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += static_cast<char>('a' + ((seed >> 16) & 15));
  }
  testutil::WriteFile(t.hostPath("in/big.txt"), text);
  testutil::WriteFile(t.hostPath("in/tail.txt"), "after the big one\n");
  ASSERT_EQ(testutil::Run("cd '" + t.hostPath("in") + "' && zip -q -X -9 -s 64k set.zip big.txt tail.txt"), 0);
  const char* parts[] = {"set.z01", "set.z02", "set.zip"};
  std::string disk[3];
  for (int i = 0; i < 3; ++i) {
    disk[i] = testutil::ReadFile(t.hostPath(std::string("in/") + parts[i]));
    testutil::WriteFile(t.hostPath("disk" + std::to_string(i + 1) + "/set.zip"), disk[i]);
  }
  auto insert = [&](int n) {
    win::SetDriveTable("C=/;A=" + t.hostPath("disk" + std::to_string(n)) + "|removable|PKBACK# 00" + std::to_string(n) +
                       "|" + std::to_string(n));
  };
  // The entry's sizes from its central header on the last disk.
  const Byte* last = reinterpret_cast<const Byte*>(disk[2].data());
  const size_t end = disk[2].rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);
  TEnd e;
  e.Decode(last + end);
  ASSERT_EQ(e.CentralDirDisk, 2);
  TCentral c;
  c.Decode(last + e.CentralDirOffset);
  ASSERT_EQ(c.Signature, CENTRAL_HEADER_SIG);
  ASSERT_EQ(c.CompressType, 8);
  ASSERT_EQ(c.DiskNumberStart, 0);
  const Integer packed = static_cast<Integer>(c.PackedSize);
  ASSERT_GT(packed, static_cast<Integer>(disk[0].size() + disk[1].size()));  // runs on to the last disk
  TLocal l;
  l.Decode(reinterpret_cast<const Byte*>(disk[0].data()) + 4);  // behind the spanned-set marker
  ASSERT_EQ(l.Signature, LOCAL_HEADER_SIG);
  const Integer dataAt = 4 + TLocal::Size + l.FileNameLen + l.ExtraFieldLen;

  insert(1);
  TCollectingReader r;
  r.SetArchiveFile("A:\\set.zip");
  ASSERT_EQ(r.ArcType(), atZipMV);
  std::vector<std::string> asked;
  r.OnGetZipNextDisk = [&](TObject*, const AnsiString& volume, bool& cancel) {
    EXPECT_TRUE(cancel);
    asked.push_back(volume);
    insert(std::stoi(volume));
    cancel = false;
  };
  std::vector<Integer> errors;
  r.OnError = [&](TObject*, const AnsiString&, const AnsiString&, const AnsiString&, Integer code) { errors.push_back(code); };
  File in, out;
  ASSERT_TRUE(r.OpenArchive(in, r.ArchiveFile()));
  Seek(in, dataAt);
  TFileListRec rec;
  rec.CompressType = 8;
  rec.PackedSize = packed;
  rec.UnpackedSize = static_cast<Integer>(c.UnpackedSize);
  rec.CRC = c.CRC;
  r.UnpackedTotal = r.BytesLeft = rec.UnpackedSize;
  BeginEntryDecoding(&r, rec);
  Inflate(&r, in, out);
  EndEntryDecoding(&r, out);
  TryCloseFile(in);

  EXPECT_EQ(asked, (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(errors.empty());
  EXPECT_FALSE(r.Cancel);
  EXPECT_TRUE(r.Output == text);
  EXPECT_EQ(Crc32Val ^ CRC_MASK, c.CRC);
  EXPECT_EQ(r.VolumeNumber, 3);
  EXPECT_EQ(r.EntryBytesLeft, 0);
  const Integer onLast = packed - static_cast<Integer>(disk[0].size()) + dataAt - static_cast<Integer>(disk[1].size());
  EXPECT_EQ(r.HeaderPosition, onLast);  // the entry's bytes still to come when the last disk was opened
  EXPECT_EQ(GetLe32(last + onLast), LOCAL_HEADER_SIG);  // tail.txt begins there
}
