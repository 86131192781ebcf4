// Type detection: real archives made by Debian tools, the fixtures, hand-made
// edge cases and hostile files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "archive/Qorbase.h"
#include "detect_util.h"

using detecttest::Bytes;
using detecttest::Detector;
using detecttest::DriveTableGuard;
using detecttest::HaveTool;

namespace {

// A small local-header ZIP with a consistent central directory: entries of
// the given names and contents, stored, behind `prefix` bytes whose offsets
// the records count.
std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries, const std::string& prefix = "",
                    const std::string& comment = "") {
  std::string out = prefix, central;
  for (const auto& [name, data] : entries) {
    TLocal l;
    l.Signature = LOCAL_HEADER_SIG;
    l.VersionNeeded = 10;
    l.PackedSize = l.UnpackedSize = static_cast<LongWord>(data.size());
    l.FileNameLen = static_cast<Word>(name.size());
    LongWord crc = CRC_MASK;
    crc32_buf(data.data(), static_cast<Integer>(data.size()), crc);
    l.CRC = crc ^ CRC_MASK;
    TCentral c;
    c.Signature = CENTRAL_HEADER_SIG;
    c.VersionNeeded = 10;
    c.CRC = l.CRC;
    c.PackedSize = c.UnpackedSize = l.PackedSize;
    c.FileNameLen = l.FileNameLen;
    c.LocalHeaderOffset = static_cast<LongWord>(out.size());
    Byte lb[TLocal::Size], cb[TCentral::Size];
    l.Encode(lb);
    c.Encode(cb);
    out += std::string(reinterpret_cast<char*>(lb), sizeof lb) + name + data;
    central += std::string(reinterpret_cast<char*>(cb), sizeof cb) + name;
  }
  TEnd e;
  e.Signature = END_OF_CENTRAL_SIG;
  e.EntriesOnDisk = e.TotalEntries = static_cast<Word>(entries.size());
  e.CentralDirSize = static_cast<LongWord>(central.size());
  e.CentralDirOffset = static_cast<LongWord>(out.size());
  e.CommentLen = static_cast<Word>(comment.size());
  Byte eb[TEnd::Size];
  e.Encode(eb);
  return out + central + std::string(reinterpret_cast<char*>(eb), sizeof eb) + comment;
}

}  // namespace

TEST(Records, DecodeAndEncodeLittleEndianWhateverTheAlignment) {
  // A central header at an odd address of a buffer.
  std::string raw(1 + TCentral::Size, '\0');
  const Byte* bytes = reinterpret_cast<const Byte*>(raw.data()) + 1;
  Byte* w = reinterpret_cast<Byte*>(raw.data()) + 1;
  const Byte pattern[TCentral::Size] = {'P',  'K',  1,    2,    0x14, 0x03, 0x0A, 0x00, 0x01, 0x08, 0x08, 0x00,
                                        0x21, 0x43, 0x65, 0x87, 0xEF, 0xBE, 0xAD, 0xDE, 0x10, 0x00, 0x00, 0x00,
                                        0x20, 0x00, 0x00, 0x00, 0x05, 0x01, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00,
                                        0x05, 0x00, 0x10, 0x00, 0x00, 0x80, 0x78, 0x56, 0x34, 0x12};
  std::memcpy(w, pattern, sizeof pattern);
  TCentral c;
  c.Decode(bytes);
  EXPECT_EQ(c.Signature, CENTRAL_HEADER_SIG);
  EXPECT_EQ(c.VersionMadeBy, 0x0314);
  EXPECT_EQ(c.BitFlag, 0x0801);
  EXPECT_EQ(c.CompressType, 8);
  EXPECT_EQ(c.FileDate, 0x87654321u);
  EXPECT_EQ(c.CRC, 0xDEADBEEFu);
  EXPECT_EQ(c.PackedSize, 16u);
  EXPECT_EQ(c.UnpackedSize, 32u);
  EXPECT_EQ(c.FileNameLen, 0x0105);  // the low byte is the name length that is read
  EXPECT_EQ(c.ExtraFieldLen, 2);
  EXPECT_EQ(c.CommentLen, 3);
  EXPECT_EQ(c.DiskNumberStart, 4);
  EXPECT_EQ(c.InternalAttr, 5);
  EXPECT_EQ(c.ExternalAttr, 0x80000010u);
  EXPECT_EQ(c.LocalHeaderOffset, 0x12345678u);
  Byte back[TCentral::Size];
  c.Encode(back);
  EXPECT_EQ(std::memcmp(back, pattern, sizeof back), 0);

  const Byte end[TEnd::Size] = {'P', 'K', 5, 6, 1, 0, 2, 0, 3, 0, 4, 0, 0x2E, 0, 0, 0, 0x10, 0x27, 0, 0, 9, 0};
  TEnd e;
  e.Decode(end);
  EXPECT_EQ(e.Signature, END_OF_CENTRAL_SIG);
  EXPECT_EQ(e.DiskNumber, 1);
  EXPECT_EQ(e.CentralDirDisk, 2);
  EXPECT_EQ(e.EntriesOnDisk, 3);
  EXPECT_EQ(e.TotalEntries, 4);
  EXPECT_EQ(e.CentralDirSize, 46u);
  EXPECT_EQ(e.CentralDirOffset, 10000u);
  EXPECT_EQ(e.CommentLen, 9);

  const Byte local[TLocal::Size] = {'P', 'K', 3, 4, 20, 0, 1, 0, 8, 0, 0x21, 0x43, 0x65, 0x87, 1, 2, 3, 4,
                                    5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 8, 0};
  TLocal l;
  l.Decode(local);
  EXPECT_EQ(l.Signature, LOCAL_HEADER_SIG);
  EXPECT_EQ(l.BitFlag, 1);
  EXPECT_EQ(l.CompressType, 8);
  EXPECT_EQ(l.DosDateTime(), 0x87654321u);
  EXPECT_EQ(l.CRC, 0x04030201u);
  EXPECT_EQ(l.PackedSize, 5u);
  EXPECT_EQ(l.UnpackedSize, 6u);
  EXPECT_EQ(l.FileNameLen, 7);
  EXPECT_EQ(l.ExtraFieldLen, 8);
}

TEST(Detect, NameMissingAndShortFiles) {
  Detector d;
  d.r.SetArchiveFile("");
  EXPECT_EQ(d.r.ArcType(), atNA);
  EXPECT_EQ(d.r.ArchiveFile(), "");

  d.r.SetArchiveFile(d.t.winPath("missing.zip"));  // no exception
  EXPECT_EQ(d.r.ArcType(), atFileOpenErr);

  EXPECT_EQ(d.Detect("nineteen.bin", std::string("Rar!") + std::string(15, 'x')), atFileOpenErr);
  EXPECT_EQ(d.r.ArchiveDate, 29221);
  EXPECT_EQ(d.Detect("twenty.rar", std::string("Rar!") + std::string(16, 'x')), atRar);
  EXPECT_EQ(d.r.ArcStartOffset, 1);
  EXPECT_EQ(d.r.ArchiveSize, 20);
  EXPECT_EQ(d.r.ArchiveDate, FileAge(d.t.winPath("twenty.rar")));
}

TEST(Detect, SetterStoresBackslashesAndClearsWhileLoading) {
  Detector d;
  testutil::WriteFile(d.t.hostPath("sub/a.rar"), std::string("Rar!") + std::string(40, 'x'));
  d.r.SetArchiveFile(d.t.host() + "/sub/a.rar");  // a host path with slashes
  EXPECT_EQ(d.r.ArchiveFile().find('/'), std::string::npos);
  EXPECT_EQ(d.r.ArcType(), atRar);
  EXPECT_EQ(d.r.HeaderPosition, 1);

  d.r.ComponentState = csLoading;
  d.r.SetArchiveFile(d.t.winPath("sub\\a.rar"));
  EXPECT_EQ(d.r.ArchiveFile(), "");
  EXPECT_EQ(d.r.ArcType(), atNA);
  EXPECT_EQ(ActiveArchiveComponent, nullptr);
}

TEST(Detect, ZipAtTheStartWithItsRecordChain) {
  Detector d;
  const std::string zip = MakeZip({{"a.txt", "hello"}, {"b.txt", "world"}});
  EXPECT_EQ(d.Detect("plain.zip", zip), atZip);
  const Integer central = static_cast<Integer>(zip.size()) - 22 - 2 * (46 + 5);
  EXPECT_EQ(d.r.ArcStartOffset, central);
  EXPECT_EQ(d.r.HeaderFlags, 25);
  EXPECT_EQ(d.r.EndOfCentralDir.Signature, END_OF_CENTRAL_SIG);
  EXPECT_EQ(d.r.EndOfCentralDir.TotalEntries, 2);
  EXPECT_EQ(d.r.CentralHeader.LocalHeaderOffset, 0u);
  EXPECT_EQ(d.r.LocalHeader.Signature, LOCAL_HEADER_SIG);

  for (const char* name : {"lib.jar", "LIB.JAR", "lib.Jar"}) {
    EXPECT_EQ(d.Detect(name, zip), atJar) << name;
    EXPECT_EQ(d.r.HeaderFlags, 25);
  }
}

TEST(Detect, TheCommentWindow) {
  Detector d;
  // Behind zero bytes (counted by its offsets), so that only the end record
  // gives a consistent chain. Without a comment it is found even with
  // ZipCmntBufSize 0, a window of 23 bytes.
  const std::string zeros(10, '\0');
  EXPECT_EQ(d.r.ZipCmntBufSize(), 0);
  EXPECT_EQ(d.Detect("bare.zip", MakeZip({{"a.txt", "hello"}}, zeros)), atZip);
  EXPECT_EQ(d.r.HeaderFlags, 25);
  EXPECT_EQ(d.r.ArcStartOffset, 10 + 30 + 5 + 5);

  // A 3000-byte comment lies beyond that window: the reader is left to walk
  // the local headers behind the zeros. A 4000-byte window finds the record.
  const std::string commented = MakeZip({{"a.txt", "hello"}}, zeros, std::string(3000, 'c'));
  EXPECT_EQ(d.Detect("commented.zip", commented), atZip);
  EXPECT_EQ(d.r.HeaderFlags, 16);
  EXPECT_EQ(d.r.ArcStartOffset, 10);
  d.r.SetZipCmntBufSize(4000);
  EXPECT_EQ(d.Detect("commented.zip", commented), atZip);
  EXPECT_EQ(d.r.HeaderFlags, 25);
  EXPECT_EQ(d.r.ArcStartOffset, 10 + 30 + 5 + 5);
  EXPECT_EQ(d.r.EndOfCentralDir.CommentLen, 3000);
}

TEST(Detect, ZipBehindZeroBytesAndRarBehindZeroBytes) {
  Detector d;
  // Offsets in the records do not count the zeros: the chain does not hold.
  std::string zip = std::string(10, '\0') + MakeZip({{"a.txt", "hello"}});
  EXPECT_EQ(d.Detect("zeros.zip", zip), atZip);
  EXPECT_EQ(d.r.ArcStartOffset, 10);
  EXPECT_EQ(d.r.HeaderFlags & 16, 16);

  const std::string rar = std::string("Rar!\x1a\x07\x00", 7) + std::string(40, 'r');
  EXPECT_EQ(d.Detect("a.rar", rar), atRar);
  EXPECT_EQ(d.r.ArcStartOffset, 1);
  EXPECT_EQ(d.Detect("z.rar", std::string(10, '\0') + rar), atRar);
  EXPECT_EQ(d.r.ArcStartOffset, 1);
}
