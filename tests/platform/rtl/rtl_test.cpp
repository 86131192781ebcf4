/*
 * Pins down the runtime library's number parsing, string and file-name helpers, lists, component
 * ownership, memory stream, untyped files and dates by comparing them with fixed values. The tests
 * share no state. Those that touch the disk work in a testutil::TempDir of their own, where
 * hostPath prepares a file directly and winPath names the same file for the library. Refusals are
 * checked as exceptions, return codes or short counts, whichever the call in question uses.
 */
#include <gtest/gtest.h>

#include "TestUtil.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Files.h"
#include "platform/rtl/SysUtils.h"

#include <utime.h>

// Blanks, then a sign, then a hex prefix ($, x, X or 0x) are taken in that order. Hex digits may
// fill all 32 bits, so $FFFFFFFF reads as -1, while a decimal number has to fit the signed range.
TEST(StrToInt, AcceptedForms) {
  struct Case {
    const char* text;
    Integer value;
  } cases[] = {
      {"0", 0},          {"42", 42},           {"  42", 42},         {"-17", -17},        {"+5", 5},
      {"$FF", 255},      {"xff", 255},         {"X1A", 26},          {"0x10", 16},        {"-$10", -16},
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"$FFFFFFFF", -1}, {"  -0x7fffffff", -2147483647},
  };
  for (const Case& c : cases) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
}

TEST(StrToInt, RefusedFormsRaiseConvertError) {
  // Near misses of the accepted forms: blanks may lead but not trail, a tab is no blank, a prefix
  // needs digits after it, 0X is refused although X1A is taken, and $1FFFFFFFF needs 33 bits.
  const char* bad[] = {"", " ", "12 ", "1.5", "abc", "$", "0x", "--1", "2147483648", "-2147483649", "$1FFFFFFFF", "1e3", "0X10", "\t5"};
  for (const char* b : bad) {
    try {
      StrToInt(b);
      // ADD_FAILURE does not leave the test, so the remaining strings are still tried.
      ADD_FAILURE() << "accepted '" << b << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message, std::string("'") + b + "' is not a valid integer value");
    }
  }
}

TEST(Strings, FileNameParts) {
  EXPECT_EQ(ExtractFilePath("C:\\dir\\a.txt"), "C:\\dir\\");
  EXPECT_EQ(ExtractFileDir("C:\\dir\\a.txt"), "C:\\dir");
  // The root keeps its backslash, because C: alone would mean the current folder of that drive.
  EXPECT_EQ(ExtractFileDir("C:\\a.txt"), "C:\\");
  EXPECT_EQ(ExtractFileName("C:\\dir\\a.txt"), "a.txt");
  EXPECT_EQ(ExtractFileName("C:a.txt"), "a.txt");
  EXPECT_EQ(ExtractFileExt("C:\\d.x\\a.txt"), ".txt");
  // A dot in a folder name does not start an extension.
  EXPECT_EQ(ExtractFileExt("C:\\d.x\\a"), "");
  EXPECT_EQ(ExtractFileDrive("C:\\dir"), "C:");
  EXPECT_EQ(ExtractFileDrive("\\\\srv\\share\\dir"), "\\\\srv\\share");
  EXPECT_EQ(ExtractFileDrive("dir\\a"), "");
  // Positions count from 1, so the second backslash of C:\a\b is at 5 and 0 is free to mean "not
  // found".
  EXPECT_EQ(LastDelimiter("\\:", "C:\\a\\b"), 5);
  EXPECT_EQ(LastDelimiter("\\", "abc"), 0);
  // Only ASCII letters change; the two bytes of the UTF-8 letter must come through untouched.
  EXPECT_EQ(UpperCase("abc\xC3\xA9z"), "ABC\xC3\xA9Z");
  EXPECT_EQ(IntToHex(0x1A2B, 8), "00001A2B");
  EXPECT_EQ(IntToHex(-1, 8), "FFFFFFFF");
  EXPECT_EQ(IntToStr(-12), "-12");
}

TEST(TStringList, TextSplitsAtCrLfAndStopsAtNul) {
  TStringList l;
  // Length 12 takes in the literal's own terminating NUL, which must not add to the last item. CR
  // LF, a lone CR and a lone LF each end one line, and the doubled LF after d leaves an empty
  // item.
  l.SetText(std::string("a\r\nb\rc\nd\n\ne", 12));
  ASSERT_EQ(l.Count(), 6);
  EXPECT_EQ(l[0], "a");
  EXPECT_EQ(l[1], "b");
  EXPECT_EQ(l[2], "c");
  EXPECT_EQ(l[3], "d");
  EXPECT_EQ(l[4], "");
  EXPECT_EQ(l[5], "e");
  // The explicit length carries the inner NUL into the string; z and w behind it must not become
  // items.
  l.SetText(std::string("x\r\ny\0z\r\nw", 10));
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l[1], "y");
}

TEST(TStringList, LoadFromFileAndIndexErrors) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("l.txt"), "one\r\ntwo\r\n");
  TStringList l;
  l.LoadFromFile(t.winPath("l.txt"));
  ASSERT_EQ(l.Count(), 2);
  EXPECT_EQ(l.IndexOf("TWO"), 1);
  l.Insert(0, "zero");
  l.Delete(2);
  // Deleting index 2 removed "two", which the insertion had moved up from index 1. The last line
  // gets a CR LF as well.
  EXPECT_EQ(l.Text(), "zero\r\none\r\n");
  try {
    l.Get(2);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message, "List index out of bounds (2)");
  }
  EXPECT_THROW(l.Delete(-1), EListError);
  TStringList copy;
  copy.Add("old");
  // Assign has to drop "old" first, or the texts would differ.
  copy.Assign(l);
  EXPECT_EQ(copy.Text(), l.Text());
}

TEST(TComponent, OwnerDeletesOwned) {
  struct Probe : TComponent {
    Probe(TComponent* o, int* n) : TComponent(o), count(n) {}
    ~Probe() override { ++*count; }
    int* count;
  };
  int deleted = 0;
  auto* owner = new TComponent(nullptr);
  auto* a = new Probe(owner, &deleted);
  // No pointer is kept, since the owner is the one to delete this object.
  new Probe(owner, &deleted);
  EXPECT_EQ(owner->ComponentCount(), 2);
  delete a;  // leaves its owner's list
  EXPECT_EQ(owner->ComponentCount(), 1);
  delete owner;
  // One count comes from the direct delete and one from the owner; a third would mean that the
  // first Probe was deleted twice.
  EXPECT_EQ(deleted, 2);
}

TEST(TMemoryStream, WriteGrowsAndSeekOverwrites) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("hello", 5), 5);
  m.SetPosition(1);
  EXPECT_EQ(m.Write("EY", 2), 2);
  EXPECT_EQ(m.Size(), 5);
  // Five bytes past the end: writing one byte at 10 makes the size 11.
  m.SetPosition(10);
  m.Write("!", 1);
  EXPECT_EQ(m.Size(), 11);
  char buf[16] = {};
  m.SetPosition(0);
  EXPECT_EQ(m.Read(buf, 16), 11);
  // Only the first five bytes are compared; what the gap at 5 to 9 holds is not checked.
  EXPECT_EQ(std::string(buf, 5), "hEYlo");
  m.SetPosition(-4);  // a position before the start reads and writes nothing
  EXPECT_EQ(m.Read(buf, 16), 0);
  EXPECT_EQ(m.Write("x", 1), 0);
  EXPECT_EQ(m.Size(), 11);
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Position(), 0);
}

TEST(TMemoryStream, HoldsAtMostTwoGibMinusOne) {
  TMemoryStream m;
  // Nothing is allocated for a write that would pass the limit.
  m.SetPosition(0x7FFFFFF0);
  // 0x7FFFFFF0 + 17 passes 0x7FFFFFFF. The write is refused whole, although 15 bytes would fit,
  // and the position stays.
  EXPECT_EQ(m.Write("0123456789abcdefg", 17), 0);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Position(), 0x7FFFFFF0);
  m.SetPosition(0);
  EXPECT_EQ(m.Write("ok", 2), 2);
  EXPECT_EQ(m.Size(), 2);
}

TEST(Files, UntypedFileRoundTripAndErrors) {
  testutil::TempDir t;
  File f;
  AssignFile(f, t.winPath("data.bin"));
  Rewrite(f);
  BlockWrite(f, "abcdef", 6);
  Seek(f, 2);
  char buf[8];
  Integer got = 0;
  // Eight bytes are asked for but only four follow position 2; the count reports this, and no
  // exception is raised.
  BlockRead(f, buf, 8, got);
  EXPECT_EQ(got, 4);
  EXPECT_EQ(FileSize(f), 6);
  EXPECT_EQ(FilePos(f), 6);
  CloseFile(f);
  EXPECT_THROW(CloseFile(f), EInOutError);

  File missing;
  AssignFile(missing, t.winPath("nope.bin"));
  try {
    Reset(missing);
    FAIL();
  } catch (const EInOutError& e) {
    // The code is the host's errno value.
    EXPECT_EQ(e.ErrorCode, ENOENT);
  }
}

TEST(Files, AttributesAndSearch) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("A.TXT"), "x");
  testutil::WriteFile(t.hostPath("b.dat"), "yy");
  CreateDir(t.winPath("sub"));
  EXPECT_TRUE(FileExists(t.winPath("a.txt")));  // case-insensitive lookup
  EXPECT_FALSE(FileExists(t.winPath("sub")));
  EXPECT_TRUE(DirectoryExists(t.winPath("SUB")));
  EXPECT_EQ(FileGetAttr(t.winPath("a.txt")), faArchive);
  EXPECT_EQ(FileSetAttr(t.winPath("a.txt"), faReadOnly | faArchive), 0);
  EXPECT_EQ(FileGetAttr(t.winPath("a.txt")), faReadOnly | faArchive);
  EXPECT_EQ(FileGetAttr(t.winPath("sub")), faDirectory);
  EXPECT_EQ(FileGetAttr(t.winPath("none")), -1);

  std::vector<std::string> names;
  TSearchRec r;
  for (Integer rc = FindFirst(t.winPath("*.txt"), faAnyFile, r); rc == 0; rc = FindNext(r)) names.push_back(r.Name);
  FindClose(r);
  ASSERT_EQ(names.size(), 1u);
  // The name comes back in the case stored on disk, not in that of the pattern.
  EXPECT_EQ(names[0], "A.TXT");
  EXPECT_NE(FindFirst(t.winPath("*.zzz"), faAnyFile, r), 0);
  EXPECT_TRUE(DeleteFile(t.winPath("b.dat")));
  EXPECT_FALSE(DeleteFile(t.winPath("b.dat")));
}

TEST(Dates, EncodeDecodeAndDosDates) {
  // Day 0 is 1899-12-30, so dates are counts of days from there.
  EXPECT_DOUBLE_EQ(EncodeDate(1980, 1, 1), 29221.0);
  EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
  EXPECT_THROW(EncodeDate(2021, 2, 29), EConvertError);
  Word y, m, d;
  DecodeDate(EncodeDate(2000, 2, 29), y, m, d);
  EXPECT_EQ(y, 2000);
  EXPECT_EQ(m, 2);
  EXPECT_EQ(d, 29);
  // The seconds are even because a DOS time counts in steps of two; 59 could not survive the round
  // trip.
  TDateTime dt = EncodeDate(2024, 12, 31) + EncodeTime(23, 59, 58, 0);
  Integer dos = DateTimeToFileDate(dt);
  EXPECT_DOUBLE_EQ(FileDateToDateTime(dos), dt);
  EXPECT_EQ(DateTimeToFileDate(EncodeDate(1979, 12, 31)), 0);
}

// Dates outside what a DOS date-time holds: the class library's FileAge gives
// -1, and a DOS date-time that names no real moment sets no file date.
TEST(Dates, FileDatesOutsideTheDosRange) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("old.txt"), "x");
  struct utimbuf old{};
  old.actime = old.modtime = 157766400;  // 1975-01-01
  ASSERT_EQ(utime(t.hostPath("old.txt").c_str(), &old), 0);
  EXPECT_EQ(FileAge(t.winPath("old.txt")), -1);

  // The year counts from 1980 in the top bits (21 is 2001), the month starts at bit 21 and the day
  // at bit 16; the low half is the time, here midnight.
  const Integer valid = static_cast<Integer>((21u << 25) | (2u << 21) | (3u << 16));  // 2001-02-03
  // In turn: month and day 0, month 13, 30 February, a seconds field of 30 (60 seconds) and hour
  // 24.
  const Integer invalid[] = {0, static_cast<Integer>((21u << 25) | (13u << 21) | (1u << 16)),
                             static_cast<Integer>((21u << 25) | (2u << 21) | (30u << 16)), valid | 30, valid | (24u << 11)};
  for (Integer dos : invalid) {
    testutil::WriteFile(t.hostPath("f.txt"), "x");
    const Integer before = FileAge(t.winPath("f.txt"));
    EXPECT_NE(FileSetDate(t.winPath("f.txt"), dos), 0) << std::hex << dos;
    EXPECT_EQ(FileAge(t.winPath("f.txt")), before) << std::hex << dos;
    File f;
    AssignFile(f, t.winPath("f.txt"));
    Reset(f);
    // The overload for an open file must refuse the same values as the one that takes a name.
    EXPECT_NE(FileSetDate(f, dos), 0) << std::hex << dos;
    CloseFile(f);
    EXPECT_EQ(FileAge(t.winPath("f.txt")), before) << std::hex << dos;
  }
  EXPECT_EQ(FileSetDate(t.winPath("f.txt"), valid), 0);
  EXPECT_EQ(FileAge(t.winPath("f.txt")), valid);
}
