// Type detection: real archives made by Debian tools, the fixtures, hand-made
// edge cases and hostile files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <iostream>
#include <string>
#include <vector>

#include "PeBuilder.h"
#include "TestUtil.h"
#include "archive/Qorbase.h"
#include "detect_util.h"
#include "platform/win/winpath.h"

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
  // Because `out` starts with the prefix and grows entry by entry, its size is at each moment the
  // file offset of the next byte. The central records gather in their own string and are joined on
  // at the end, as a ZIP keeps its directory behind all the entry data.
  std::string out = prefix, central;
  for (const auto& [name, data] : entries) {
    TLocal l;
    l.Signature = LOCAL_HEADER_SIG;
    l.VersionNeeded = 10;
    l.PackedSize = l.UnpackedSize = static_cast<LongWord>(data.size());
    l.FileNameLen = static_cast<Word>(name.size());
    // CRC-32 starts from the all-ones mask and is inverted with the same mask at the end.
    // `crc32_buf` updates `crc` in place, so leaving out either step would give a value that does
    // not match the ZIP convention.
    LongWord crc = CRC_MASK;
    crc32_buf(data.data(), static_cast<Integer>(data.size()), crc);
    l.CRC = crc ^ CRC_MASK;
    TCentral c;
    c.Signature = CENTRAL_HEADER_SIG;
    c.VersionNeeded = 10;
    c.CRC = l.CRC;
    c.PackedSize = c.UnpackedSize = l.PackedSize;
    c.FileNameLen = l.FileNameLen;
    // This must be taken before the entry is appended below; afterwards `out.size()` would name
    // the byte behind the entry. With a prefix of 10 bytes the first entry gets 10, not 0.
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
  // `out` still holds just the prefix and the local entries here, so its size is where the
  // directory will begin. For one entry a.txt holding "hello" without a prefix that is 30 + 5 + 5
  // = 40.
  e.CentralDirOffset = static_cast<LongWord>(out.size());
  // The length field is 16 bits wide, so a comment longer than 65535 bytes would no longer agree
  // with it. The longest one used by these tests has 3000 bytes.
  e.CommentLen = static_cast<Word>(comment.size());
  Byte eb[TEnd::Size];
  e.Encode(eb);
  return out + central + std::string(reinterpret_cast<char*>(eb), sizeof eb) + comment;
}

}  // namespace

TEST(Records, DecodeAndEncodeLittleEndianWhateverTheAlignment) {
  // A central header at an odd address of a buffer.
  std::string raw(1 + TCentral::Size, '\0');
  // The extra byte in `raw` makes room for this shift. A decoder that cast the pointer to a struct
  // or loaded whole words could fail here on a strict platform or under the sanitizers, so reading
  // must go byte by byte.
  const Byte* bytes = reinterpret_cast<const Byte*>(raw.data()) + 1;
  Byte* w = reinterpret_cast<Byte*>(raw.data()) + 1;
  // The fields hold mostly different values, so that a swapped offset or byte order shows up. For
  // example the bytes 14 03 must read as 0x0314, and 21 43 65 87 as 0x87654321.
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
  // The top bit is set on purpose: bytes 10 00 00 80 must stay the unsigned 0x80000010 and not
  // turn into a negative number.
  EXPECT_EQ(c.ExternalAttr, 0x80000010u);
  EXPECT_EQ(c.LocalHeaderOffset, 0x12345678u);
  Byte back[TCentral::Size];
  // Encoding back and comparing all the bytes also covers what the lines above do not compare,
  // such as VersionNeeded (0A 00), and proves that Encode and Decode use the same layout.
  c.Encode(back);
  EXPECT_EQ(std::memcmp(back, pattern, sizeof back), 0);

  // Little-endian again: 2E 00 00 00 is 46, the size of one central header without a name, and 10
  // 27 00 00 is 0x2710, or 10000.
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
  // Here the four bytes are reached through a method rather than a field; the value has to equal
  // FileDate of the central header above, which was decoded from the same bytes.
  EXPECT_EQ(l.DosDateTime(), 0x87654321u);
  EXPECT_EQ(l.CRC, 0x04030201u);
  EXPECT_EQ(l.PackedSize, 5u);
  EXPECT_EQ(l.UnpackedSize, 6u);
  EXPECT_EQ(l.FileNameLen, 7);
  EXPECT_EQ(l.ExtraFieldLen, 8);
}

TEST(Detect, NameMissingAndShortFiles) {
  Detector d;
  // An empty name is not an error: the type becomes atNA, which is distinct from the atFileOpenErr
  // that a name without a file gives.
  d.r.SetArchiveFile("");
  EXPECT_EQ(d.r.ArcType(), atNA);
  EXPECT_EQ(d.r.ArchiveFile(), "");

  d.r.SetArchiveFile(d.t.winPath("missing.zip"));  // no exception
  EXPECT_EQ(d.r.ArcType(), atFileOpenErr);

  // Both files begin with a full RAR signature, so length alone decides: 4 + 15 = 19 bytes are
  // refused as if the file could not be opened, while 4 + 16 = 20 are enough to be examined.
  EXPECT_EQ(d.Detect("nineteen.bin", std::string("Rar!") + std::string(15, 'x')), atFileOpenErr);
  // A refused file reports this fixed date; the accepted one below reports its real file age.
  EXPECT_EQ(d.r.ArchiveDate, 29221);
  EXPECT_EQ(d.Detect("twenty.rar", std::string("Rar!") + std::string(16, 'x')), atRar);
  // RAR offsets are 1-based, so an archive at the very first byte gives 1. ZIP results in this
  // file are 0-based, and code that uses ArcStartOffset must know which kind it has.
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

  // While the component is loading, setting a name must wipe the earlier result instead of
  // detecting. The same file gave atRar a moment ago, so any value left over from that run would
  // show here.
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
  // Counting back from the end: 22 bytes of end record and two central headers of 46 bytes plus a
  // 5-byte name. The file has 204 bytes, so this is 204 - 22 - 102 = 80, which is also two local
  // entries of 40 bytes.
  const Integer central = static_cast<Integer>(zip.size()) - 22 - 2 * (46 + 5);
  // When the whole record chain holds, the start offset is that of the central directory, not that
  // of the first local header.
  EXPECT_EQ(d.r.ArcStartOffset, central);
  // Read together with the other rows of this file, 25 is 16 + 8 + 1: 1 goes with an end record
  // that was found, 8 with a central header where it points, and 16 with a local header. A broken
  // chain leaves some of these bits out.
  EXPECT_EQ(d.r.HeaderFlags, 25);
  EXPECT_EQ(d.r.EndOfCentralDir.Signature, END_OF_CENTRAL_SIG);
  EXPECT_EQ(d.r.EndOfCentralDir.TotalEntries, 2);
  EXPECT_EQ(d.r.CentralHeader.LocalHeaderOffset, 0u);
  EXPECT_EQ(d.r.LocalHeader.Signature, LOCAL_HEADER_SIG);

  // The bytes are the same as before, so the file extension alone turns atZip into atJar, whatever
  // its case.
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
  // Ten zeros, the 30-byte local header, the name and the data put the directory at 50. An answer
  // of 10 would mean that the local headers had been walked instead.
  EXPECT_EQ(d.r.ArcStartOffset, 10 + 30 + 5 + 5);

  // A 3000-byte comment lies beyond that window: the reader is left to walk
  // the local headers behind the zeros. A 4000-byte window finds the record.
  const std::string commented = MakeZip({{"a.txt", "hello"}}, zeros, std::string(3000, 'c'));
  EXPECT_EQ(d.Detect("commented.zip", commented), atZip);
  EXPECT_EQ(d.r.HeaderFlags, 16);
  EXPECT_EQ(d.r.ArcStartOffset, 10);
  // The file has 50 + 51 + 22 + 3000 = 3123 bytes, fewer than this window, so the search also has
  // to limit itself to the file. The changed flags and offset below show that the result now comes
  // from the end record.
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
  // The end record names offset 40, but the directory really lies at 50 and 40 falls on the
  // entry's name. So the start is found by skipping the zeros up to the local header at 10.
  EXPECT_EQ(d.r.ArcStartOffset, 10);
  // Just the local header bit is compared; the row makes no demand on the other flags.
  EXPECT_EQ(d.r.HeaderFlags & 16, 16);

  // The explicit length keeps the final zero byte of the signature; built from a plain literal the
  // string would end before it.
  const std::string rar = std::string("Rar!\x1a\x07\x00", 7) + std::string(40, 'r');
  EXPECT_EQ(d.Detect("a.rar", rar), atRar);
  EXPECT_EQ(d.r.ArcStartOffset, 1);
  EXPECT_EQ(d.Detect("z.rar", std::string(10, '\0') + rar), atRar);
  // Unlike the ZIP above, a RAR behind ten zeros still reports 1 and not 11: skipping the zeros
  // serves to recognise the kind and does not move the offset.
  EXPECT_EQ(d.r.ArcStartOffset, 1);
}

namespace {

// Central directory offset by the last end record of a file, read here
// without the reader's code.
Integer CentralDirOffsetOf(const std::string& f) {
  // Searching from the back picks the last end record, the one nearest the end of the file, as
  // detection does. A comment that itself contained these four bytes would mislead this helper.
  size_t at = f.rfind(std::string("PK\x05\x06", 4));
  // The offset field takes bytes 16 to 19 of the record, so 20 bytes must be present before it is
  // read. The result -1 cannot be mistaken for a real offset.
  if (at == std::string::npos || at + 20 > f.size()) return -1;
  return static_cast<Integer>(GetLe32(reinterpret_cast<const Byte*>(f.data()) + at + 16));
}


// A DOS stub of n bytes starting "MZ" whose header says the image is empty.
std::string MzStub(size_t n) {
  // `n` must be at least 2 for the two letters. The page count at offset 4 stays zero, which
  // leaves no end of image to probe, so tests that want one must write it themselves.
  std::string s(n, '\0');
  s[0] = 'M';
  s[1] = 'Z';
  return s;
}

// What detection must report for one file. Since -1 is taken as a sign to look the offset up, a
// row cannot ask for a literal -1. Offsets are 1-based or 0-based depending on the kind and on the
// way it was found.
struct Expect {
  TArcType kind;
  Integer offset;  // -1: the central directory offset of the file
  Byte flags;
};

void Check(Detector& d, const std::string& winName, const Expect& e, const std::string& what) {
  // Many rows share these few assertions, so without the trace a failure would not tell which row
  // it belongs to.
  SCOPED_TRACE(what);
  d.DetectFile(winName);
  // Comparing the names rather than the enum values makes a failure print readable kinds.
  EXPECT_EQ(ArcTypeNames[d.r.ArcType()], std::string(ArcTypeNames[e.kind]));
  // The file is read again just for rows marked -1. Archives written by a tool have sizes that are
  // not known beforehand, so their offset must come from the finished file.
  const Integer offset = e.offset == -1 ? CentralDirOffsetOf(testutil::ReadFile(win::HostPath(winName))) : e.offset;
  EXPECT_EQ(d.r.ArcStartOffset, offset);
  EXPECT_EQ(d.r.HeaderFlags, e.flags);
}

}  // namespace

// Real archives of each kind a Debian tool writes, made here.
TEST(Detect, ArchivesMadeByTools) {
  Detector d;
  testutil::WriteFile(d.t.hostPath("in/hello.txt"), "Hello, world.\n");
  testutil::WriteFile(d.t.hostPath("in/text.txt"), detecttest::SampleText(40000));
  std::string stub = MzStub(4096);
  // That place holds zeros, so the probe at the end of the image finds nothing and the adjusted
  // end record has to decide the sfx.exe row.
  stub[4] = 8;  // 8 pages: the image ends at 7 * 512, inside the stub
  testutil::WriteFile(d.t.hostPath("in/stub.bin"), stub);
  testutil::WriteFile(d.t.hostPath("in/zeros7612.bin"), std::string(7612, '\0'));
  // Commands write to "..", the folder in which Check then looks for `file`, so the two names in a
  // row must agree. Expected offsets are 1 for formats found at the start, 513 for a tar behind a
  // 512-byte volume block, and -1 for a ZIP with a sound chain.
  struct Row {
    const char* tool;
    const char* command;  // run in the folder "in"
    const char* file;
    Expect expect;
  } rows[] = {
      {"zip", "zip -q -X ../plain.zip hello.txt text.txt", "plain.zip", {atZip, -1, 25}},
      {"zip", "zip -q -X ../Lib.JAR hello.txt", "Lib.JAR", {atJar, -1, 25}},
      {"zip", "zip -q -X p.zip hello.txt text.txt && cat stub.bin p.zip > ../sfx.exe && zip -q -A ../sfx.exe", "sfx.exe",
       {atZipExe, -1, 25}},
      // No MZ and not adjusted, but the local header at a known self-extractor offset.
      {"zip", "zip -q -X q.zip hello.txt && cat zeros7612.bin q.zip > ../sfx7612.bin", "sfx7612.bin", {atZipExe, 7612, 16}},
      {"tar", "tar --format=ustar -cf ../u.tar hello.txt text.txt", "u.tar", {atTar, 1, 0}},
      {"tar", "tar --format=gnu -V VOLUME-1 -cf ../v.tar hello.txt", "v.tar", {atTar, 513, 0}},
      {"gzip", "gzip -9 -n -c text.txt > ../t.gz", "t.gz", {atGZip, 1, 0}},
      {"compress", "compress -c text.txt > ../t.Z", "t.Z", {atGZip, 1, 0}},
      {"arj", "arj a -y ../a.arj hello.txt text.txt >/dev/null", "a.arj", {atArj, 1, 0}},
      {"arc", "arc as ../s.arc text.txt >/dev/null", "s.arc", {atArc, 1, 0}},
      {"arc", "arc aq ../q.arc text.txt >/dev/null", "q.arc", {atArc, 1, 0}},
      {"uuencode", "uuencode hello.txt hello.txt > ../h.uue", "h.uue", {atUue, 1, 0}},
      {"uuencode", "(echo 'Subject: the file'; uuencode text.txt text.txt) > ../mail.txt", "mail.txt", {atUue, 1, 0}},
      {"gcab", "gcab -c ../c.cab hello.txt text.txt", "c.cab", {atCab, 1, 0}},
      {"gcab", "gcab -c -z ../z.cab hello.txt text.txt", "z.cab", {atCab, 1, 0}},
  };
  int made = 0;
  for (const Row& r : rows) {
    if (!HaveTool(r.tool)) {
      std::cout << "[ SKIPPED ROW ] " << r.tool << " is not installed (package list .ci/packages.d/detect.txt)\n";
      continue;
    }
    // A failed command ends the test here, because checking a file that was never written would
    // just report a misleading kind.
    ASSERT_EQ(testutil::Run("cd '" + d.t.hostPath("in") + "' && " + r.command), 0) << r.command;
    Check(d, d.t.winPath(r.file), r.expect, r.command);
    ++made;
  }
  // Without this a machine with none of the tools would show a pass although nothing was detected.
  if (made == 0) GTEST_SKIP() << "none of the archivers is installed";
}

// Kinds that no Debian tool writes, and real self-extractors, from the fixtures.
TEST(Detect, FixtureArchives) {
  const std::string dir = testutil::FixturesDir();
  SKIP_WITHOUT_FIXTURES(dir);
  Detector d;
  // Rows marked atUnknown matter as much as the others: they pin files that must not be claimed.
  // Their flags can still be set, as with 9 for the last part of the split set, where an end
  // record and a central header are found but no local header.
  struct Row {
    const char* file;
    Expect expect;
  } rows[] = {
      {"detect/px-t.zoo", {atZoo, 1, 0}},
      {"detect/xmp-zoodata.zoo", {atZoo, 1, 0}},
      {"detect/deb-lha-lh5.lzh", {atLha, 1, 0}},
      {"detect/la-lha_header0.lzh", {atLha, 1, 0}},
      {"detect/px-t.lha", {atLha, 1, 0}},
      {"detect/ha-asc.ha", {atHa, 1, 0}},
      {"detect/deb-arc-crunched.arc", {atArc, 1, 0}},
      {"detect/deb-arj-garbled.arj", {atArj, 1, 0}},
      {"detect/la-cab_1.cab", {atCab, 1, 0}},
      {"detect/deb-fastjar.jar", {atJar, -1, 25}},
      {"detect/deb-gnutar-volhdr.tar", {atTar, 513, 0}},
      {"detect/deb-zip-store.uue", {atUue, 1, 0}},
      {"detect/deb-text.txt.Z", {atGZip, 1, 0}},
      // Not in the signature table.
      {"detect/deb-szdd.txt_", {atUnknown, 0, 0}},
      // An ELF self-extractor is no executable to this probe.
      {"detect/deb-arj-sfx-elf", {atUnknown, 0, 0}},
      {"ace/sc-Ace.store.ace", {atACE, 1, 0}},
      {"ace/wu-multivolume.ace", {atACE, 1, 0}},
      {"rar/sc-Rar.rar", {atRar, 1, 0}},
      {"rar/sc-Rar2.multi.rar", {atRar, 1, 0}},
      // WinRAR's PE self-extractor: found by the byte search, 1-based.
      {"rar/la-test_read_format_rar_sfx.exe", {atRarExe, 98817, 0}},
      // Not an executable and zeros for the whole start window.
      {"rar/rf-rar5-crc.sfx", {atUnknown, 0, 0}},
      {"zip/zip-sfx-mzstub.zip", {atZipExe, -1, 25}},
      // Offsets not adjusted: the end record is found, the chain is not.
      {"zip/zip-sfx-mzstub-noadjust.zip", {atUnknown, 0, 1}},
      {"zip/zip-sfx-unzipsfx.zip", {atZip, -1, 25}},
      {"zip/sc-PrePostHeaders.zip", {atZip, -1, 25}},
      // A split set on a fixed drive: the first part walks its local headers.
      {"zip/zip-split.z01", {atZip, 0, 16}},
      {"zip/zip-split.zip", {atUnknown, 0, 9}},
  };
  // Check turns the name back into a host path to read the file, so it must be given in Windows
  // form here.
  for (const Row& r : rows) Check(d, win::WindowsPath(dir + "/" + r.file), r.expect, r.file);
}

namespace {
// A file of n bytes: the stub, then the given bytes at their offsets.
std::string Place(std::string base, std::initializer_list<std::pair<size_t, std::string>> parts) {
  for (const auto& [at, bytes] : parts) {
    // The base grows with zeros when a part reaches beyond it and is never shortened. Parts are
    // written in order, so where two overlap the later one wins; the ARJ row of the DOS image test
    // relies on that.
    if (base.size() < at + bytes.size()) base.resize(at + bytes.size(), '\0');
    base.replace(at, bytes.size(), bytes);
  }
  return base;
}
const std::string kRar("Rar!\x1a\x07\x00", 7);
const std::string kLocal("PK\x03\x04", 4);
}  // namespace

// The bounded search from 17000: six blocks of 32768 bytes, a signature
// counting only when it lies wholly in one block.
TEST(Detect, ExecutableByteSearch) {
  Detector d;
  // The search covers 17000 + 6 * 32768 = 213608 bytes from the start of the file. The stub is
  // longer than that, so a signature behind the range is missed because of the limit and not
  // because the file ended.
  const std::string exe = MzStub(230000);
  // "Rar!" at 213604 ends exactly at 213608 and counts; at 213608 it is outside. The one at 49766
  // has two bytes in each of two blocks and is lost. An LHA header starts two bytes before its
  // "-lh5-", so 50000 becomes 49998, or 49999 counted from 1. A ZIP hit stays 0-based.
  struct Row {
    const char* what;
    std::string file;
    Expect expect;
  } rows[] = {
      {"RAR inside the range", Place(exe, {{100000, kRar}}), {atRarExe, 100001, 0}},
      {"RAR ending the last block", Place(exe, {{213604, "Rar!"}}), {atRarExe, 213605, 0}},
      {"RAR behind the last block", Place(exe, {{213608, kRar}}), {atUnknown, 0, 0}},
      {"RAR across two blocks", Place(exe, {{17000 + 32768 - 2, kRar}}), {atUnknown, 0, 0}},
      {"RAR before the range", Place(exe, {{16000, kRar}}), {atUnknown, 0, 0}},
      {"LHA header", Place(exe, {{50000, "-lh5-"}}), {atLhaExe, 49999, 0}},
      {"ZIP local header", Place(exe, {{60000, kLocal}}), {atZipExe, 60000, 16}},
      {"the first hit wins", Place(exe, {{90000, kLocal}, {80000, kRar}}), {atRarExe, 80001, 0}},
      {"a file smaller than the start", Place(MzStub(16990), {{100, kRar}}), {atUnknown, 0, 0}},
  };
  for (const Row& r : rows) {
    // One file name and one detector serve all the rows, so a kind, offset or flag left over from
    // the row before would show up as a failure.
    testutil::WriteFile(d.t.hostPath("s.exe"), r.file);
    Check(d, d.t.winPath("s.exe"), r.expect, r.what);
  }
}

TEST(Detect, ExecutableStringResources) {
  Detector d;
  auto exe = [](std::map<unsigned, std::u16string> strings, std::initializer_list<std::pair<size_t, std::string>> parts) {
    return Place(testutil::MakePe(strings, 40000).Bytes, parts);
  };
  // Offsets taken from a string are 0-based with flag 16, while byte search hits are 1-based with
  // flag 0, so the result tells which way was taken. The MSCF at 6000 is bait: it is found only if
  // the loop wrongly goes on. It lies before 17000, where the byte search begins. Five characters
  // of "000006000" give 0, not 6000.
  struct Row {
    const char* what;
    std::string file;
    Expect expect;
  } rows[] = {
      {"string 1 points at MSCF", exe({{1, u"4096"}}, {{4096, "MSCF"}}), {atUnsupported, 4096, 16}},
      {"string 1 points at RAR, stored 0-based", exe({{1, u"4096"}}, {{4096, kRar}, {30000, kRar}}), {atRarExe, 4096, 16}},
      {"string 1 points at a ZIP header", exe({{1, u"4096"}}, {{4096, kLocal}}), {atZipExe, 4096, 16}},
      {"a negative offset goes on with the next id", exe({{1, u"-5"}, {2, u"5000"}}, {{5000, "\x60\xEA\x10\x00"}}),
       {atArjExe, 5000, 16}},
      {"an unknown signature goes on with the next id", exe({{1, u"4096"}, {2, u"6000"}}, {{6000, kRar}}),
       {atRarExe, 6000, 16}},
      // The loop ends; the byte search finds the archive (1-based).
      {"an offset beyond the end ends the loop", exe({{1, u"99999"}, {2, u"6000"}}, {{6000, "MSCF"}, {30000, kRar}}),
       {atRarExe, 30001, 0}},
      {"a text that is no number ends the loop", exe({{1, u"12a"}, {2, u"6000"}}, {{6000, "MSCF"}, {30000, kRar}}),
       {atRarExe, 30001, 0}},
      {"an empty string ends the loop", exe({{2, u"6000"}}, {{6000, "MSCF"}, {30000, kRar}}), {atRarExe, 30001, 0}},
      {"only five characters are read", exe({{1, u"000006000"}}, {{6000, "MSCF"}, {30000, kRar}}), {atRarExe, 30001, 0}},
  };
  for (const Row& r : rows) {
    testutil::WriteFile(d.t.hostPath("r.exe"), r.file);
    Check(d, d.t.winPath("r.exe"), r.expect, r.what);
  }
}

TEST(Detect, EndOfTheDosImage) {
  Detector d;
  // Offset 2 holds the bytes in the last page and offset 4 the page count. The rows fix the end of
  // the image as (pages - 1) * 512 + last: 2 and 0 give 512, 1 and 100 give 100. A last count of 0
  // adds nothing.
  auto exe = [](unsigned pages, unsigned last, size_t size, std::initializer_list<std::pair<size_t, std::string>> parts) {
    std::string s = MzStub(size);
    testutil::Put16(s, 2, last);
    testutil::Put16(s, 4, pages);
    return Place(s, parts);
  };
  const std::string zip = MakeZip({{"a.txt", "hello"}}, MzStub(1024));  // offsets count the stub
  std::string zipExe = zip;
  // (3 - 1) * 512 = 1024, the length of the prefix. Writing the field changes no sizes, so the
  // offsets in the ZIP records stay true.
  testutil::Put16(zipExe, 4, 3);  // the image ends at 1024, at the local header
  // At least six bytes must follow the end of the image, as many as a four-byte signature two
  // bytes further on needs: 2994 of 3000 passes, 2995 does not, although "Rar!" itself would fit.
  // With 0xFFFF in both fields the end is computed as 33618943, far beyond the file.
  struct Row {
    const char* what;
    std::string file;
    Expect expect;
  } rows[] = {
      {"RAR at the end of the image", exe(2, 0, 3000, {{512, kRar}}), {atRarExe, 513, 0}},
      {"ARJ two bytes on", exe(2, 0, 3000, {{512, "\xB0\x0C\x60\xEA"}, {514, "\x60\xEA\x2A\x00"}}), {atArjExe, 515, 0}},
      {"a local header is left to the end record", zipExe, {atZipExe, CentralDirOffsetOf(zipExe), 25}},
      {"pages from the last page bytes", exe(1, 100, 3000, {{100, "Rar!"}}), {atRarExe, 101, 0}},
      {"no pages", exe(0, 100, 3000, {}), {atUnknown, 0, 0}},
      {"huge page count", exe(0xFFFF, 0xFFFF, 3000, {}), {atUnknown, 0, 0}},
      {"image ending 5 bytes before the end", exe(1, 2995, 3000, {{2995, "Rar!"}}), {atUnknown, 0, 0}},
      {"image ending 6 bytes before the end", exe(1, 2994, 3000, {{2994, "Rar!"}}), {atRarExe, 2995, 0}},
  };
  // These files are shorter than 17000 bytes, so the byte search cannot find what the probe at the
  // end of the image missed.
  for (const Row& r : rows) {
    testutil::WriteFile(d.t.hostPath("i.exe"), r.file);
    Check(d, d.t.winPath("i.exe"), r.expect, r.what);
  }
}

namespace {
// Builds an end record with the fields that a row wants to falsify; nothing ties them to a real
// directory. The string gets its full size first because Encode writes straight into its buffer.
std::string EndRecord(LongWord centralOffset, Word commentLen = 0) {
  TEnd e;
  e.Signature = END_OF_CENTRAL_SIG;
  e.CentralDirOffset = centralOffset;
  e.CommentLen = commentLen;
  std::string s(TEnd::Size, '\0');
  e.Encode(reinterpret_cast<Byte*>(s.data()));
  return s;
}
// A bare central header with no name behind it, for chains that are right or wrong in just the
// local offset.
std::string CentralRecord(LongWord localOffset) {
  TCentral c;
  c.Signature = CENTRAL_HEADER_SIG;
  c.LocalHeaderOffset = localOffset;
  std::string s(TCentral::Size, '\0');
  c.Encode(reinterpret_cast<Byte*>(s.data()));
  return s;
}
}  // namespace

// Files that lie: none may crash detection, read outside its buffers (the
// sanitizers watch) or hang it.
TEST(Detect, HostileFiles) {
  Detector d;
  d.r.SetZipCmntBufSize(2000);  // the window is the whole file but its first byte
  // 200 bytes behind the 4-byte signature put the next record at 204, which is the offset that the
  // rows below use for a directory that really is there.
  const std::string junk = detecttest::SampleText(200);
  // Flags show how far the chain was followed: 9 stops at the central header, 17 has an end record
  // but falls back to the local header at 0. An offset of 0x80000000 is negative once it is held
  // in a signed 32-bit integer. The MZ row has 20 bytes, the smallest size that is examined at
  // all.
  struct Row {
    const char* what;
    std::string file;
    Expect expect;
  } rows[] = {
      {"a local header and nothing else", kLocal + std::string(40, 'x'), {atZip, 0, 16}},
      {"end record pointing beyond the end", kLocal + junk + EndRecord(0xFFFFFFF0u), {atZip, 0, 17}},
      {"end record pointing at its own last bytes", kLocal + junk + EndRecord(204 + 10), {atZip, 0, 17}},
      // The central header is enough for the directory walk; the local header is not checked.
      {"central header pointing beyond the end", kLocal + junk + CentralRecord(0x7FFFFFFFu) + EndRecord(204),
       {atZip, 204, 9}},
      {"central header pointing at a negative offset", kLocal + junk + CentralRecord(0x80000000u) + EndRecord(204),
       {atZip, 204, 9}},
      {"end record cut short at the end", junk + std::string("PK\x05\x06", 4) + std::string(17, '\0'), {atUnknown, 0, 0}},
      {"end record at the first byte of the window", "x" + EndRecord(0) + "y", {atUnknown, 0, 0}},
      // A consistent chain before the last end record is not looked at.
      {"only the end record nearest the end is examined",
       kLocal + junk + CentralRecord(0) + EndRecord(204) + EndRecord(0xFFFFFFFFu) + "x", {atZip, 0, 17}},
      {"a whole window of zeros", std::string(40000, '\0'), {atUnknown, 0, 0}},
      {"zeros and a signature cut by the end", std::string(30, '\0') + "Ra", {atUnknown, 0, 0}},
      {"MZ and nothing more", "MZ" + std::string(18, '\xFF'), {atUnknown, 0, 0}},
      {"MZ with the largest image", "MZ\xFF\xFF\xFF\xFF" + std::string(100, '\xFF'), {atUnknown, 0, 0}},
      {"a volume header without a second block", Place(std::string(600, 'a'), {{156, "V"}}), {atUnknown, 0, 0}},
      {"a string resource offset at the end", Place(testutil::MakePe({{1, u"6000"}}, 6004).Bytes, {{6000, "MSCF"}}),
       {atUnsupported, 6000, 16}},
      {"a string resource offset one past", Place(testutil::MakePe({{1, u"6004"}}, 6004).Bytes, {}), {atUnknown, 0, 0}},
  };
  for (const Row& r : rows) {
    testutil::WriteFile(d.t.hostPath("h.bin"), r.file);
    Check(d, d.t.winPath("h.bin"), r.expect, r.what);
  }
}

TEST(Detect, TarChecksumForms) {
  Detector d;
  // A ustar header whose checksum field is written by `field` from the sum.
  auto header = [](const std::function<std::string(const std::string& octal)>& field, int delta) {
    std::string h(512, '\0');
    // Replaces as many bytes as it writes, so the header stays 512 bytes long and the later fields
    // keep their places.
    auto put = [&h](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
    put(0, "a.txt");
    put(100, "0000644");
    put(124, "00000000005");
    put(156, "0");
    put(257, std::string("ustar\0", 6));
    unsigned sum = 0;
    // Tar sums the header with the eight checksum bytes counted as blanks, since the field cannot
    // contain its own sum. The cast to unsigned keeps bytes above 127 from being subtracted.
    for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 32u : static_cast<unsigned char>(h[i]);
    char octal[16];
    // For this header the sum is 2241, octal 4301. A `delta` of 1 stores 4302, a well-formed field
    // that no longer matches the header.
    std::snprintf(octal, sizeof octal, "%o", sum + delta);
    std::string f = field(octal);
    // Short fields are filled up with zero bytes. The form with blanks, " 004 301", uses all eight
    // bytes and so has no terminator.
    f.resize(8, '\0');
    put(148, f);
    // The five data bytes are padded to a full block of 512, and two zero blocks mark the end of
    // the archive.
    return h + "hello" + std::string(507 + 1024, '\0');
  };
  // Adds leading zeros up to `n` digits and leaves longer numbers uncut. With 4 digits, 4301
  // followed by a zero byte and 777 must still read as 4301.
  auto pad = [](const std::string& o, size_t n) { return std::string(n > o.size() ? n - o.size() : 0, '0') + o; };
  struct Row {
    const char* what;
    std::string file;
    Expect expect;
  } rows[] = {
      {"six digits, zero, blank", header([&](const std::string& o) { return pad(o, 6) + std::string("\0 ", 2); }, 0),
       {atTar, 1, 0}},
      {"seven digits and zero", header([&](const std::string& o) { return pad(o, 7); }, 0), {atTar, 1, 0}},
      {"blanks are skipped", header([&](const std::string& o) { return " " + pad(o, 6).insert(3, " "); }, 0),
       {atTar, 1, 0}},
      {"digits after the zero are not read",
       header([&](const std::string& o) { return pad(o, 4) + std::string("\0", 1) + "777"; }, 0), {atTar, 1, 0}},
      {"a wrong sum", header([&](const std::string& o) { return pad(o, 6) + std::string("\0 ", 2); }, 1),
       {atUnknown, 0, 0}},
  };
  for (const Row& r : rows) {
    testutil::WriteFile(d.t.hostPath("t.tar"), r.file);
    Check(d, d.t.winPath("t.tar"), r.expect, r.what);
  }
  const std::string valid = rows[0].file;
  // A volume header ("V"), then a valid header.
  std::string volume(512, '\0');
  volume.replace(0, 6, "VOL-01");
  // This block has no magic and no checksum of its own. The valid header behind it, at byte 512,
  // settles the kind, which is why the expected offset is 513.
  volume[156] = 'V';
  testutil::WriteFile(d.t.hostPath("v.tar"), volume + valid);
  Check(d, d.t.winPath("v.tar"), {atTar, 513, 0}, "volume header");
}

TEST(Detect, TextAndMarkerTests) {
  Detector d;
  // "\nbegin " has seven characters, so at 2493 it ends at 2500 and at 2494 one byte too late. The
  // ACE marker stands at offset 7, hence the seven bytes before it. The literal after \x09 is
  // split because the digits 567 would otherwise be read as part of the hex escape.
  struct Row {
    const char* what;
    std::string file;
    Expect expect;
  } rows[] = {
      {"uue on the second line", "From: someone\nbegin 644 a.bin\nM86)C\nend\n", {atUue, 1, 0}},
      {"uue with a capital B", "From: someone\nBegin 644 a.bin\nM86)C\nend\n", {atUnknown, 0, 0}},
      {"begin inside a line", "From: someone xbegin 644 a.bin\nM86)C\nend\n", {atUnknown, 0, 0}},
      {"begin ending at byte 2500", Place(std::string(2600, 'x'), {{2493, "\nbegin "}}), {atUue, 1, 0}},
      {"begin beyond byte 2500", Place(std::string(2600, 'x'), {{2494, "\nbegin "}}), {atUnknown, 0, 0}},
      {"the ACE marker", "1234567**ACE**" + std::string(30, 'a'), {atACE, 1, 0}},
      // The marker outweighs a signature that the header's first bytes happen to give.
      {"the ACE marker behind another kind's bytes", "Rar!567**ACE**" + std::string(30, 'a'), {atACE, 1, 0}},
      {"but not behind a ZIP", "PK\x01\x09" "567**ACE**" + std::string(30, 'a'), {atZip, 0, 16}},
      {"ARC self-extractor signature", "\xB7\x92" + std::string(30, 'a'), {atArcExe, 7717, 0}},
      {"PKG4", "PKG4" + std::string(30, 'a'), {atNA, 0, 0}},
      {"squeezed ARC entries are not in the table", "\x1A\x04" + std::string(30, 'a'), {atUnknown, 0, 0}},
      {"InstallShield Z", "\x13\x5D\x65\x8C" + std::string(30, 'a'), {atMsGZ, 1, 0}},
      {"BlakHole", "BH\x05\x07" + std::string(30, 'a'), {atBh, 1, 0}},
      {"PAK", "\x1A\x0A" + std::string(30, 'a'), {atPak, 1, 0}},
      {"PostScript counts as gzip", "%!PS-Adobe" + std::string(30, 'a'), {atGZip, 1, 0}},
  };
  for (const Row& r : rows) {
    testutil::WriteFile(d.t.hostPath("x.dat"), r.file);
    Check(d, d.t.winPath("x.dat"), r.expect, r.what);
  }
  // Blanks are skipped, not treated as an end: the digits 1, 7 and 3 give 64 + 56 + 3 = 123. A
  // zero byte does end the number, and "8x9" holds no octal digit and gives 0.
  EXPECT_EQ(OctStrToInt(std::string("17 3")), 123);
  EXPECT_EQ(OctStrToInt(""), 0);
  EXPECT_EQ(OctStrToInt(std::string("0000644\0", 8)), 0644);
  EXPECT_EQ(OctStrToInt("8x9"), 0);
  // Pins the position of this entry in the table, so that inserting or reordering extensions is
  // noticed.
  EXPECT_STREQ(ExtArray[17], ".JAR");
}

TEST(Detect, ZipWithAWrongCentralOffsetOver25000) {
  Detector d;
  // The first entry takes 30 + 7 + 30000 bytes, which lifts the file over the 25000 bytes at which
  // detection behaves differently.
  std::string zip = MakeZip({{"big.txt", std::string(30000, 'x')}, {"small.txt", "hello"}});
  const Integer second = 30 + 7 + 30000;
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  // The new record has the same size and there is no comment, so nothing moves. Offset 100 falls
  // among the x bytes, which begin at 37, and no central header can be found there.
  zip.replace(end, TEnd::Size, EndRecord(100));  // points into the first entry's data
  EXPECT_EQ(d.Detect("w.zip", zip), atZip);
  EXPECT_EQ(d.r.ArcStartOffset, second);  // entries before it are not walked
  // The end record's bit is missing here, while the small file below keeps it and gives 17.
  // Besides the offset, this tells the two ways apart.
  EXPECT_EQ(d.r.HeaderFlags, 16);
  // The same under 25000 bytes: no scan; the local walk starts at 0.
  std::string small = MakeZip({{"big.txt", std::string(3000, 'x')}, {"small.txt", "hello"}});
  small.replace(small.rfind(std::string("PK\x05\x06", 4)), TEnd::Size, EndRecord(100));
  EXPECT_EQ(d.Detect("s.zip", small), atZip);
  EXPECT_EQ(d.r.ArcStartOffset, 0);
  EXPECT_EQ(d.r.HeaderFlags, 17);
}

TEST(Detect, SelfExtractorOffsets) {
  Detector d;
  const std::string zip = MakeZip({{"a.txt", "hello"}});
  // The ZIP's own offsets do not count the zeros and there is no MZ, so these positions alone make
  // the file a self-extractor; behind ten zeros the same kind of archive is a plain atZip. At
  // 25661 no flag is set.
  struct Row {
    size_t at;
    Expect expect;
  } rows[] = {{7612, {atZipExe, 7612, 16}}, {15770, {atZipExe, 15770, 16}}, {25661, {atZipExe, 25661, 0}}};
  for (const Row& r : rows) {
    testutil::WriteFile(d.t.hostPath("o.bin"), std::string(r.at, '\0') + zip);
    Check(d, d.t.winPath("o.bin"), r.expect, std::to_string(r.at));
  }
}

// The spanned-set signs by the drive that holds the file.
TEST(Detect, SpannedMarkersByDrive) {
  Detector d;
  // The four bytes before the first local header are the sign of a spanned set. The kind depends
  // on the drive, so the same file serves several rows.
  const std::string marker = std::string("PK\x07\x08", 4) + kLocal + std::string(60, 'x');
  const std::string central = CentralRecord(0) + std::string(60, 'x');
  testutil::WriteFile(d.t.hostPath("disk/set.zip"), marker);
  testutil::WriteFile(d.t.hostPath("disk/cd.zip"), central);
  // No archive signature at all: whether this is a middle disk of a set can be told from the drive
  // and its label alone.
  testutil::WriteFile(d.t.hostPath("disk/mid.zip"), detecttest::SampleText(500));
  const std::string disk = d.t.hostPath("disk");
  // A marker needs a removable drive with a label to become atZipMV; on a fixed drive it is an
  // ordinary ZIP. For a central header at the start the PKBACK# label decides, even on a fixed
  // drive. A file without any signature counts as part of a set just under such a label.
  struct Row {
    const char* what;
    std::string table;
    const char* file;
    Expect expect;
  } rows[] = {
      {"marker on a labelled removable disk", "C=/;A=" + disk + "|removable|PKBACK# 001|1", "A:\\set.zip", {atZipMV, 1, 16}},
      {"marker on a fixed disk", "C=/;A=" + disk + "|fixed|PKBACK# 001|1", "A:\\set.zip", {atZip, 0, 16}},
      {"marker on an unlabelled removable disk", "C=/;A=" + disk + "|removable||1", "A:\\set.zip", {atNA, 0, 0}},
      {"central header on a labelled disk", "C=/;A=" + disk + "|fixed|PKBACK# 003|1", "A:\\cd.zip", {atZipMV, 1, 0}},
      {"central header without the label", "C=/;A=" + disk + "|removable|DATA|1", "A:\\cd.zip", {atNA, 0, 0}},
      {"a middle disk of a set", "C=/;A=" + disk + "|removable|PKBACK# 002|1", "A:\\mid.zip", {atZipMV, 0, 0}},
      {"the same file elsewhere", "C=/;A=" + disk + "|removable|BACKUP|1", "A:\\mid.zip", {atUnknown, 0, 0}},
  };
  for (const Row& r : rows) {
    // The table must be replaced before the drive is examined again. The letter stays A: in all
    // the rows, so without ExamineDrive the drive kind and label of the row before could still be
    // in use.
    win::SetDriveTable(r.table);
    d.r.DiskManager->SetDrive("A:");
    d.r.DiskManager->ExamineDrive();  // the same drive, another disk
    Check(d, r.file, r.expect, r.what);
  }
}
