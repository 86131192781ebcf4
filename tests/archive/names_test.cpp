// Entry names: selection, target paths, name conversion, volume names.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "archive/Qorbase.h"
#include "platform/rtl/Files.h"
#include "platform/win/winpath.h"
#include "tests/archive/wildcard_reference.h"

namespace {

using namespace std::string_literals;
using wildcard_reference::RefWildCard;
using wildcard_reference::TooDeep;

// A reader whose archive and kind are set directly.
class NameReader : public TUnBase {
public:
  // No owner is passed. The error handler drops the sender and its third argument and keeps the
  // file name, volume id and code in errors, so a test can check which refusal was raised and with
  // what text.
  NameReader() : TUnBase(nullptr) {
    OnError = [this](TObject*, const AnsiString& fn, const AnsiString&, const AnsiString& v, Integer c) {
      errors.push_back({fn, v, c});
    };
  }
  // Sets the two fields straight away without opening anything, so names such as D:\rel\x.rar need
  // not exist on the machine that runs the tests.
  void Detected(const AnsiString& name, TArcType kind) {
    FArchiveFile = name;
    FArcType = kind;
  }
  struct Error {
    AnsiString FN, VolumeID;
    Integer ECode;
  };
  std::vector<Error> errors;
};

}  // namespace

// Wildcards count on both sides: "x?y" matches "x*y" and the reverse. With namePartOnly the folder
// or drive part is cut off first, so "a?b" matches "a\b" as a whole name but fails once the name
// has shrunk to "b". "C:b.txt" shows that a colon ends the folder part too.
TEST(WildCard, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool namePartOnly;
    bool match;
  } cases[] = {
      {"", "", false, true},
      {"*", "docs\\", false, true},
      {"*", "docs\\sub\\a.b.c", false, true},
      {"*", "", false, true},
      {"?", "", false, false},
      {"*.txt", "docs\\readme.txt", false, true},
      {"readme.txt", "docs\\readme.txt", false, false},
      {"readme.txt", "docs\\readme.txt", true, true},
      {"b.txt", "C:b.txt", true, true},
      {"*.mod", "SONG.MOD", false, true},
      {"SONG.mod", "song.MOD", false, true},
      {"\xC4.txt", "\xE4.txt", false, false},        // only ASCII letters fold
      {"\xC3\x89.txt", "\xC3\xA9.txt", false, false},  // UTF-8 É and é
      {"[.txt", "{.txt", false, false},
      {"readme.", "readme", false, true},
      {"readme", "readme.", false, true},
      {"readme.*", "readme", false, true},
      {"*.*", "readme", false, true},
      {"readme", "*.*", false, true},
      {"a", "a.*", false, true},
      {"*.tx", "a.txt", false, false},
      {"a*b*c", "aXbYc", false, true},
      {"a*b*c", "aXbY", false, false},
      {"1.jpg", "11.jpg", false, false},
      {"a?", "a", false, false},
      {"x*y", "x?y", false, true},
      {"x?y", "x*y", false, true},
      {"*", "????.txt", false, true},  // a last '*' takes a '?' of the name too
      {"a*", "a??", false, true},
      {"???*", "a*", false, true},
      {"a?b", "a\\b", false, true},
      {"a?b", "a\\b", true, false},
      {"a.", "a.", false, true},
      {"a..", "a.", false, false},
      {"a..", "a..", false, true},
      {"*.", "abc", false, true},
      {"*.rar", "x", false, false},
      {"*a", "a", false, true},
      {"a*", "a", false, true},
      {"*b", "", false, false},
      {"?*", "", false, false},
      {"*a*", "bab", false, true},
      {"a*..", "a", false, false},  // a '*' never starts past the end of the name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildCard(c.pattern, c.name, c.namePartOnly), c.match) << c.pattern << " / " << c.name << " / " << c.namePartOnly;
    // The rows also check the recursive rule itself, because the random test below takes its
    // answers as the expected ones.
    EXPECT_EQ(RefWildCard(c.pattern, c.name, c.namePartOnly), c.match) << "reference: " << c.pattern << " / " << c.name;
  }
}

// The seed is fixed, so a failure comes back on the next run with the same texts.
TEST(WildCard, EqualsTheRecursiveRuleOnRandomTexts) {
  std::mt19937 rng(20240611);
  // The four alphabets take turns. A repeated character raises its odds: in "..**?a" a dot or a
  // star comes up two times in six, which makes runs of them common. The arrays are padded with
  // zeros to 10 bytes, so the usable length is measured up to the first NUL.
  const char alphabets[][10] = {"aB.*?\\:", "..**?a", "a.*", "ab*?"};
  int compared = 0;
  for (int it = 0; it < 150000; ++it) {
    const char* alpha = alphabets[it % 4];
    const size_t n = std::char_traits<char>::length(alpha);
    auto gen = [&] {
      // Lengths run from 0 to 9, so empty patterns and empty names are drawn as well.
      std::string s(rng() % 10, ' ');
      for (char& c : s) c = alpha[rng() % n];
      return s;
    };
    // The pattern is drawn before the name: the two declarators are evaluated in order, which
    // keeps the sequence of random texts the same on every compiler.
    const std::string p = gen(), name = gen();
    const bool npo = rng() & 1;
    bool expected;
    try {
      expected = RefWildCard(p, name, npo);
    } catch (TooDeep) {
      // The recursive rule gives up on some texts by throwing TooDeep. Such a pair has no expected
      // answer and is left out of the count.
      continue;
    }
    ++compared;
    ASSERT_EQ(WildCard(p, name, npo), expected) << '"' << p << "\" / \"" << name << "\" / " << npo;
  }
  // Guards against a test that passes by skipping: of 150000 pairs at most 999 may have been given
  // up.
  EXPECT_GT(compared, 149000);
}

// A matcher that recurses once per star would need 50000 nested calls here, and one that retries
// each star separately would need exponential time on the alternating pattern. The third check
// puts the stars in the name, which needs the same care as the pattern.
TEST(WildCard, ManyStarsNeitherExhaustTheStackNorTakeLong) {
  const std::string stars(50000, '*');
  EXPECT_FALSE(WildCard(stars + "b", "aaaa", false));
  EXPECT_TRUE(WildCard(stars + "b", "aab", false));
  EXPECT_TRUE(WildCard("aab", stars + "b", false));
  std::string alternating;
  for (int i = 0; i < 120; ++i) alternating += "*a";
  // 120 times "*a" fits into 255 letters in a huge number of ways, and all of them fail on the
  // final 'b'. In the next check the name ends in 'b', and the stars absorb the 134 letters that
  // the pattern's own 120 do not use.
  EXPECT_FALSE(WildCard(alternating + "b", std::string(255, 'a'), false));
  EXPECT_TRUE(WildCard(alternating + "b", std::string(254, 'a') + "b", false));
}

TEST(Selection, CheckWildCard) {
  NameReader r;
  EXPECT_FALSE(r.CheckWildCard("a.txt", false));  // an empty FileSpec selects nothing
  r.FileSpec().Add("*");
  EXPECT_TRUE(r.CheckWildCard("docs\\", false));
  r.FileSpec().Clear();
  r.FileSpec().Add("*.*");
  EXPECT_TRUE(r.CheckWildCard("readme", false));
  r.FileSpec().Clear();
  r.FileSpec().Add("*.txt");
  r.FileSpec().Add("*.doc");
  EXPECT_TRUE(r.CheckWildCard("docs\\a.doc", false));
  EXPECT_FALSE(r.CheckWildCard("docs\\a.bin", false));
  // Exclusion lines compare the whole name.
  r.ExcludeSpec().Add("a.txt");
  // The name is still selected by "*.txt", and the exclusion "a.txt" does not hit it even though
  // true is passed: the folder stays part of the comparison. The bare "a.txt" on the next line is
  // equal as a whole and drops out.
  EXPECT_TRUE(r.CheckWildCard("docs\\a.txt", true));
  EXPECT_FALSE(r.CheckWildCard("a.txt", true));
  r.ExcludeSpec().Clear();
  r.ExcludeSpec().Add("*.*");
  // "b.txt" matches both the selection "*.txt" and the exclusion "*.*", and the exclusion wins.
  EXPECT_FALSE(r.CheckWildCard("b.txt", false));
}

TEST(Selection, IsWildCard) {
  NameReader r;
  TStringList specs;
  EXPECT_FALSE(r.IsWildCard(specs));
  specs.Add("a?.txt");
  // A '?' alone does not make the list a wildcard; the '*' put in its place two lines on does.
  EXPECT_FALSE(r.IsWildCard(specs));
  specs.Put(0, "*.txt");
  EXPECT_TRUE(r.IsWildCard(specs));
  specs.Put(0, "a.txt");
  specs.Add("b.txt");
  EXPECT_TRUE(r.IsWildCard(specs));  // the selected-entry list is empty
  // The entry list is filled by hand between INIT and DONE. With two plain specs the answer turns
  // on the number of items: none or one gives true, two give false. The record's contents stay at
  // their defaults.
  r.FileList->INIT();
  TFileListRec rec;
  r.FileList->ADDITEM(rec);
  EXPECT_TRUE(r.IsWildCard(specs));
  r.FileList->ADDITEM(rec);
  EXPECT_FALSE(r.IsWildCard(specs));
  r.FileList->DONE();
}

TEST(Selection, FileSpecSetterDropsEmptyLinesAndFolders) {
  NameReader r;
  r.FileSpec().Add("old");
  TStringList given;
  // Empty lines stand in the middle, side by side and at the end. A loop that deletes a line and
  // then steps on would miss the second of two neighbours.
  for (const char* line : {"dir/a.txt", "", "b.txt", "", "", "x:\\y\\z.*", ""}) given.Add(line);
  r.SetFileSpec(given);
  ASSERT_EQ(r.FileSpec().Count(), 3);
  EXPECT_EQ(r.FileSpec()[0], "a.txt");
  EXPECT_EQ(r.FileSpec()[1], "b.txt");
  EXPECT_EQ(r.FileSpec()[2], "z.*");
  ASSERT_EQ(given.Count(), 3);  // the given list changed the same way
  EXPECT_EQ(given[0], "a.txt");
  EXPECT_EQ(given[2], "z.*");
  // Source and destination are the same object here. A setter that cleared its own list before
  // copying would end with nothing, so the count must still be 3.
  r.SetFileSpec(r.FileSpec());  // the list itself
  EXPECT_EQ(r.FileSpec().Count(), 3);
}

// Slashes become backslashes and exactly one trailing backslash is ensured. An empty folder falls
// back to the folder of the archive, so the result depends on Detected having run first; "x.rar"
// has no folder part and leaves it empty.
TEST(TargetPath, SetExtractDir) {
  NameReader r;
  r.SetExtractDir("C:/Games/X");
  EXPECT_EQ(r.ExtractDir(), "C:\\Games\\X\\");
  r.SetExtractDir("C:\\Games\\");
  EXPECT_EQ(r.ExtractDir(), "C:\\Games\\");
  r.SetExtractDir("");
  EXPECT_EQ(r.ExtractDir(), "");
  r.Detected("D:\\rel\\x.rar", atRar);
  r.SetExtractDir("");
  EXPECT_EQ(r.ExtractDir(), "D:\\rel\\");
  r.Detected("x.rar", atRar);
  r.SetExtractDir("");
  EXPECT_EQ(r.ExtractDir(), "");
}

TEST(TargetPath, SetFilenameTable) {
  // Five spellings of one entry: forward slashes, a drive with a root, a root alone, a drive
  // without a root, and leading parent steps. They must lead to the same target below C:\T.
  const char* stored[] = {"docs/readme.txt", "C:\\docs\\readme.txt", "\\docs\\readme.txt", "C:docs\\readme.txt",
                          "..\\..\\docs\\readme.txt"};
  NameReader r;
  r.SetExtractDir("C:\\T");
  for (const char* s : stored) {
    r.SetFilename(s);
    EXPECT_EQ(r.OutFileName, "C:\\T\\docs\\readme.txt") << s;
  }
  struct Case {
    const char* stored;
    const char* target;
  } cases[] = {
      {"..\\..\\readme.txt", "C:\\T\\readme.txt"},
      {"docs\\..\\docs\\readme.txt", "C:\\T\\docs\\docs\\readme.txt"},  // dropped, not resolved
      {"readme.txt", "C:\\T\\readme.txt"},
      {"docs\\", "C:\\T\\docs\\"},
      {"a\\b\\c.d.e", "C:\\T\\a\\b\\c.d.e"},
      {"\x81" "ber/x.txt", "C:\\T\\\xC3\xBC" "ber\\x.txt"},  // OEM to ANSI
      {"", ""},
  };
  // The reader is reused from row to row, so the last row also shows that an empty stored name
  // clears OutFileName instead of leaving the previous target there.
  for (const Case& c : cases) {
    r.SetFilename(c.stored);
    EXPECT_EQ(r.OutFileName, c.target) << c.stored;
  }
  r.UseStoredDirs = false;
  for (const char* s : stored) {
    r.SetFilename(s);
    EXPECT_EQ(r.OutFileName, "C:\\T\\readme.txt") << s;
  }
  // Composing names, with or without stored folders, must leave the chosen folder as it was.
  EXPECT_EQ(r.ExtractDir(), "C:\\T\\");
}

// A relative folder such as "out" comes out rooted, as \out\. When no folder was set, SetFilename
// takes the archive's folder, or the current one if the archive name has none, and stores it in
// ExtractDir.
TEST(TargetPath, RelativeAndDefaultExtractDir) {
  NameReader r;
  r.SetExtractDir("out");
  r.SetFilename("docs/a.txt");
  EXPECT_EQ(r.OutFileName, "\\out\\docs\\a.txt");
  r.UseStoredDirs = false;
  r.SetFilename("docs/a.txt");
  EXPECT_EQ(r.OutFileName, "\\out\\a.txt");

  NameReader d;
  d.Detected("D:\\rel\\x.rar", atRar);
  d.SetFilename("docs\\a.txt");
  EXPECT_EQ(d.OutFileName, "D:\\rel\\docs\\a.txt");
  EXPECT_EQ(d.ExtractDir(), "D:\\rel\\");

  NameReader root;
  root.Detected("C:\\x.rar", atRar);
  root.SetFilename("a.txt");
  // The archive's folder is the drive root and already ends in a backslash, so no second one may
  // be added.
  EXPECT_EQ(root.OutFileName, "C:\\a.txt");

  const AnsiString cwd = IncludeTrailingBackslash(GetCurrentDir());
  for (const char* archive : {"x.rar", ""}) {
    NameReader c;
    c.Detected(archive, atRar);
    c.SetFilename("docs\\a.txt");
    EXPECT_EQ(c.OutFileName, cwd + "docs\\a.txt") << archive;
    EXPECT_EQ(c.ExtractDir(), cwd);  // the default stays
    // This second name is composed from the default that the first call stored.
    c.SetFilename("b.txt");
    EXPECT_EQ(c.OutFileName, cwd + "b.txt");
  }
}

namespace {

// Whether a composed target stays at or below the folder, both as text and
// as the host path it reaches.
::testing::AssertionResult StaysInside(const AnsiString& out, const AnsiString& dir) {
  // The folder must end in a backslash. Without it "C:\T2\x" would pass as lying in "C:\T".
  if (out.compare(0, dir.size(), dir) != 0) return ::testing::AssertionFailure() << out << " does not start with " << dir;
  std::string rest = out.substr(dir.size());
  size_t b = 0;
  // The bound is inclusive so that the piece after a trailing backslash is visited too. For "a\"
  // the pieces are "a" and then an empty one at the end, which is allowed; an empty piece followed
  // by a backslash is not.
  while (b <= rest.size()) {
    size_t e = rest.find('\\', b);
    if (e == std::string::npos) e = rest.size();
    std::string c = rest.substr(b, e - b);
    if (e < rest.size() && c.empty()) return ::testing::AssertionFailure() << out << " has an empty component";
    // Windows drops trailing dots and spaces from a component, so ".. " or ". ." can act like ".."
    // or "." although the text differs. Any component made of nothing but these two characters is
    // therefore refused.
    if (!c.empty() && c.find_first_not_of(". ") == std::string::npos)
      return ::testing::AssertionFailure() << out << " has the component '" << c << "'";
    b = e + 1;
  }
  const std::string hostDir = win::HostPath(dir), host = win::HostPath(out);
  std::string base = hostDir;
  if (!base.empty() && base.back() == '/') base.pop_back();
  // Accepted are the folder itself, with or without its slash, and what lies below it. The slash
  // takes part in the comparison so that a sibling such as /tmp/T2 does not count as inside
  // /tmp/T.
  if (host != base && host != base + "/" && host.compare(0, base.size() + 1, base + "/") != 0)
    return ::testing::AssertionFailure() << out << " reaches " << host << " outside " << base;
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(TargetPath, NoStoredNameClimbsOut) {
  testutil::TempDir t;
  const AnsiString dir = t.winPath("T\\");
  // The entries with \0 carry the s suffix. As plain literals they would end at the first NUL, and
  // the part behind it would never reach SetFilename.
  const std::string hostile[] = {
      "..\\x", "a\\..\\..\\x", "a/../../x", "..\\/..\\x", "...\\x", ". .\\x", "a\\\\..\\x", "\\..\\x", "\\\\..\\x",
      "C:..\\x", "C:\\..\\..\\x", "C:/../x", "..", ".", "...", ". .", " ", "C:", "\\", "/", "a\\..", "a\\...",
      "x:..", "x:..\\y", "\\\\server\\share\\..\\..\\x", "..\0\\x"s, "a\0\\..\\..\\x"s, "\x01..\\x", "a\\.. \\x", ".. \\x",
      "C:C:\\..\\x", "xx:\\..\\y", "::\\..\\x", "a:\\b:\\..\\c", std::string(300, '.') + "\\x",
      "a\\" + std::string(5000, 'n') + "\\..\\..\\x"};
  for (bool storedDirs : {true, false}) {
    NameReader r;
    r.UseStoredDirs = storedDirs;
    r.SetExtractDir(dir);
    for (const std::string& s : hostile) {
      r.SetFilename(s);
      EXPECT_TRUE(StaysInside(r.OutFileName, dir)) << "stored " << s << " dirs " << storedDirs;
    }
  }
  // Random names over the characters that matter.
  std::mt19937 rng(77);
  // The dot is listed twice to double its odds. The array has no terminator, so sizeof is the
  // number of characters, and the NUL among them is drawn like the others.
  const char alpha[] = {'.', '.', ' ', '\\', '/', ':', 'a', 'C', '\0', '\x01', '?'};
  NameReader r;
  r.SetExtractDir(dir);
  for (int it = 0; it < 20000; ++it) {
    std::string s(1 + rng() % 12, ' ');
    for (char& c : s) c = alpha[rng() % sizeof alpha];
    // One name in five is composed without stored folders.
    r.UseStoredDirs = it % 5 != 0;
    r.SetFilename(s);
    ASSERT_TRUE(StaysInside(r.OutFileName, dir)) << "stored '" << s << "'";
  }
}

TEST(TargetPath, RootedOrNotIsExtractDirsChoice) {
  NameReader r;
  r.SetExtractDir("out");
  // A colon in the stored folder does not turn the rooted \out\ into a relative out\.
  r.SetFilename("xx:\\a\\b.txt");
  // The stored "xx:" leaves a lone ':' as a component of its own, and the result still begins with
  // the backslash of \out\.
  EXPECT_EQ(r.OutFileName, "\\out\\:\\a\\b.txt");
}

TEST(TargetPath, NameEndsAtTheFirstNul) {
  NameReader r;
  r.SetExtractDir("C:\\T");
  r.SetFilename("a.txt\0.exe"s);
  EXPECT_EQ(r.OutFileName, "C:\\T\\a.txt");
  r.SetFilename("\0abc"s);
  // A name that starts with NUL yields the bare folder, unlike an empty stored name, which yields
  // an empty OutFileName.
  EXPECT_EQ(r.OutFileName, "C:\\T\\");
}

TEST(Names, Conversion) {
  EXPECT_EQ(DoOemToChar(""), "");
  EXPECT_EQ(DoOemToChar("a/b\\c"), "a\\b\\c");
  // The literals are split because 'b' and 'e' are hex digits and would otherwise be read as part
  // of the \x escape. The expected text is UTF-8: 0x81 becomes C3 BC and 0x94 becomes C3 B6.
  EXPECT_EQ(DoOemToChar("\x81" "ber/\x94"), "\xC3\xBC" "ber\\\xC3\xB6");
  // Characters are replaced one for one, so the doubled slash stays doubled.
  EXPECT_EQ(UnixToDOSFilename("/a//b/"), "\\a\\\\b\\");
}

TEST(Names, ReadFilenameDefinedLen) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("a.bin"), "xxhello");
  File f;
  AssignFile(f, t.winPath("a.bin"));
  Reset(f);
  Integer pos = 2;
  EXPECT_EQ(ReadFilename_DefinedLen(f, pos, 5), "hello");
  EXPECT_EQ(pos, 7);
  pos = 0;
  EXPECT_EQ(ReadFilename_DefinedLen(f, pos, 0), "");
  EXPECT_EQ(pos, 0);
  pos = 5;
  EXPECT_EQ(ReadFilename_DefinedLen(f, pos, 255), "lo");  // cut short by the end of the file
  // The position moves by the requested length, not by the bytes found: 5 + 255 = 260 although the
  // file has 7 bytes. A zero length leaves it where it was.
  EXPECT_EQ(pos, 260);
  pos = -1;
  EXPECT_THROW(ReadFilename_DefinedLen(f, pos, 3), EInOutError);
  CloseFile(f);
  pos = 0;
  EXPECT_THROW(ReadFilename_DefinedLen(f, pos, 3), EInOutError);
}

TEST(Names, TextRoutines) {
  AnsiString label = "PKBACK# 007";
  // GetToken cuts the token and its separator off the string it is given. The separator stands at
  // the very start here, so the first token is empty and "007" remains; the second call finds no
  // separator, returns the rest and empties the string.
  EXPECT_EQ(GetToken(label, "PKBACK# "), "");
  EXPECT_EQ(GetToken(label, "PKBACK# "), "007");
  EXPECT_EQ(label, "");
  AnsiString list = "a,,b,";
  std::vector<AnsiString> pieces;
  while (!list.empty()) pieces.push_back(GetToken(list, ","));
  // The empty piece between two commas is kept, but nothing follows the last comma: the string is
  // empty by then and the loop ends.
  EXPECT_EQ(pieces, (std::vector<AnsiString>{"a", "", "b"}));

  EXPECT_FALSE(IsNumeric(""));
  EXPECT_FALSE(IsNumeric("1A"));
  EXPECT_FALSE(IsNumeric(" 1"));
  EXPECT_TRUE(IsNumeric("007"));
  EXPECT_TRUE(IsNumeric(std::string(300, '9')));
  // The one wrong character is the 300th, so the whole text has to be looked at, and a conversion
  // to an integer type could not give these answers.
  EXPECT_FALSE(IsNumeric(std::string(299, '9') + "x"));

  // The result is a length, counted up to the last dot: "setup.part1" has 11 characters. Without a
  // dot it is the full length, and it stops at 255.
  EXPECT_EQ(ExtractFilenameOnly("setup.part1.rar"), 11);
  EXPECT_EQ(ExtractFilenameOnly("setup"), 5);
  EXPECT_EQ(ExtractFilenameOnly(".rar"), 0);
  EXPECT_EQ(ExtractFilenameOnly(""), 0);
  EXPECT_EQ(ExtractFilenameOnly(std::string(300, 'a').c_str()), 255);
}

// The letter is the first character of the extension, and the number is one more than the digits
// behind it: x.r07 gives 8. A name without a numbered extension starts at 0, or at 1 for atArj.
// The dot in "D:\v.2\x" belongs to a folder and is ignored.
TEST(Volumes, InitializeVolumeSet) {
  struct Case {
    const char* file;
    TArcType kind;
    char letter;
    Integer number;
  } cases[] = {
      {"D:\\rel\\x.rar", atRar, 'r', 0}, {"x.r00", atRar, 'r', 1},  {"x.r07", atRar, 'r', 8},
      {"x.001", atRar, '0', 2},          {"x", atRar, 'r', 0},      {"x.exe", atRarExe, 'r', 0},
      {"x.ace", atACE, 'C', 0},          {"x.c03", atACE, 'c', 4},  {"x.C03", atACE, 'C', 4},
      {"x.arj", atArj, 'a', 1},          {"x.a01", atArj, 'a', 2},  {"x", atArj, 'a', 1},
      {"D:\\v.2\\x", atRar, 'r', 0},     {"x.", atRar, 'r', 0},     {"x.part12", atRar, 'p', 13},
      {"x.r99999999999", atRar, 'r', 0x7FFFFFFF},  // beyond 32 bits: the last number
      {"x.r2147483646", atRar, 'r', 0x7FFFFFFF},   {"x.r000000000000001", atRar, 'r', 2},
  };
  for (const Case& c : cases) {
    NameReader r;
    r.Detected(c.file, c.kind);
    // A value that no row expects, so a number left untouched would show.
    r.VolumeNumber = 77;
    r.InitializeVolumeSet();
    EXPECT_EQ(r.VolumeLetter, c.letter) << c.file;
    EXPECT_EQ(r.VolumeNumber, c.number) << c.file;
  }
  NameReader zip;
  zip.Detected("x.z01", atZip);
  zip.VolumeLetter = 'q';
  zip.VolumeNumber = 5;
  zip.InitializeVolumeSet();
  // For atZip the letter is left alone and the number goes back to 0, although the name ends in
  // z01.
  EXPECT_EQ(zip.VolumeLetter, 'q');
  EXPECT_EQ(zip.VolumeNumber, 0);
  NameReader empty;
  empty.Detected("", atRar);
  empty.VolumeNumber = 5;
  empty.InitializeVolumeSet();
  EXPECT_EQ(empty.VolumeLetter, 'r');
  EXPECT_EQ(empty.VolumeNumber, 0);
}

TEST(Volumes, GetNextVolumeName) {
  NameReader r;
  r.VolumeLetter = 'r';
  r.VolumeNumber = 5;
  struct Case {
    AnsiString file;
    Integer number;
    AnsiString name;
  } cases[] = {
      {"D:\\rel\\setup.rar", 5, "D:\\rel\\setup.r05"},
      {"D:\\rel\\setup.part1.rar", 12, "D:\\rel\\setup.part1.r12"},
      {"D:\\rel\\setup.rar", 0, "D:\\rel\\setup.r00"},
      {"D:\\rel\\setup.rar", 9, "D:\\rel\\setup.r09"},
      {"D:\\rel\\setup.rar", 10, "D:\\rel\\setup.r10"},
      {"D:\\rel\\setup.rar", 100, "D:\\rel\\setup.r100"},
      {"D:\\rel\\setup", 3, "D:\\rel\\setup.r03"},
      {"D:\\a.b\\setup", 3, "D:\\a.b\\setup.r03"},
      {"setup.rar", 1, "setup.r01"},
      {std::string(300, 's') + ".rar", 1, std::string(300, 's') + ".r01"},
      {"D:\\rel\\setup.rar", -1, ""},
      {"", 1, ""},
  };
  // Numbers are padded to two digits and grow past that, so 5 gives r05 and 100 gives r100. A
  // negative number or an empty file name gives an empty result.
  for (const Case& c : cases) EXPECT_EQ(r.GetNextVolumeName(c.file, c.number), c.name) << c.file << " " << c.number;
  r.VolumeNumber = 100;
  // The same number gave ".r100" in the table, with VolumeNumber 5 and a .rar name. With
  // VolumeNumber 100 and a name ending in .r99 the letter gives way and the extension is "100".
  EXPECT_EQ(r.GetNextVolumeName("D:\\rel\\setup.r99", 100), "D:\\rel\\setup.100");
  EXPECT_EQ(r.GetNextVolumeName("D:\\rel\\setup.r99", 5), "D:\\rel\\setup.r05");
  NameReader zip;  // no volume letter: the bare number
  EXPECT_EQ(zip.GetNextVolumeName("D:\\x.zip", 3), "D:\\x.03");
  EXPECT_EQ(zip.GetNextVolumeName("D:\\x.zip", 12), "D:\\x.12");
}

TEST(Volumes, GetNextVolumeRefusals) {
  NameReader r;
  int calls = 0;
  r.OnNextVolume = [&](TObject*, AnsiString&, const AnsiString&, bool, bool&) { ++calls; };
  AnsiString name = "C:\\rel\\x.r00";
  // Both refusals come before the handler is asked, which the final count of 0 calls confirms. The
  // error carries the name without its folder and the number as text.
  EXPECT_FALSE(r.GetNextVolume(name, 1000));
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].ECode, 25250);
  EXPECT_EQ(r.errors[0].FN, "x.r00");
  EXPECT_EQ(r.errors[0].VolumeID, "1000");
  AnsiString empty;
  EXPECT_FALSE(r.GetNextVolume(empty, 3));
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[1].ECode, 25243);
  EXPECT_EQ(r.errors[1].VolumeID, "3");
  EXPECT_EQ(calls, 0);

  NameReader quiet;  // no handler: the walk ends
  quiet.WalkEnd = 500;
  quiet.WalkPosition = 20;
  EXPECT_FALSE(quiet.GetNextVolume(name, 1));
  // Moving WalkPosition to WalkEnd is how the walk is stopped; no error is reported for it.
  EXPECT_EQ(quiet.WalkPosition, 500);
  EXPECT_TRUE(quiet.errors.empty());
}

TEST(Volumes, GetNextVolumeAsksUntilAFileExists) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("x.r01"), "v");
  testutil::WriteFile(t.hostPath("x.r02"), "v");
  std::filesystem::create_directory(t.hostPath("dir.r03"));
  const AnsiString cwd = GetCurrentDir();
  // The first request below uses a bare name, so its result depends on the current folder. That
  // folder belongs to the whole process and is put back at the end.
  ASSERT_TRUE(SetCurrentDir(t.win()));

  struct Call {
    AnsiString name, id;
    bool exists;
  };
  std::vector<Call> calls;
  std::vector<std::pair<AnsiString, bool>> answers;  // name, cancel
  NameReader r;
  r.VolumeNumber = 1;
  r.OnNextVolume = [&](TObject* sender, AnsiString& volume, const AnsiString& id, bool exists, bool& cancel) {
    EXPECT_EQ(sender, &r);
    EXPECT_TRUE(cancel);  // preset
    calls.push_back({volume, id, exists});
    const size_t k = calls.size() - 1;
    // The k-th call takes the k-th answer. Once the answers run out, cancel keeps its preset true,
    // so the asking ends instead of looping forever. An empty name in an answer leaves the
    // proposed volume unchanged.
    if (k < answers.size()) {
      if (!answers[k].first.empty()) volume = answers[k].first;
      cancel = answers[k].second;
    }
  };

  // A bare name reaches the handler with the current folder; cancelling changes nothing.
  AnsiString name = "x.r01";
  EXPECT_FALSE(r.GetNextVolume(name, r.VolumeNumber));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, IncludeTrailingBackslash(GetCurrentDir()) + "x.r01");
  EXPECT_EQ(calls[0].id, "1");
  EXPECT_TRUE(calls[0].exists);
  EXPECT_EQ(r.VolumeNumber, 1);

  // Answers that name no file, or a folder, are asked again until one names a file.
  calls.clear();
  answers = {{t.winPath("missing.r02"), false}, {t.winPath("dir.r03"), false}, {t.winPath("x.r02"), false}};
  name = t.winPath("gone.r02");
  EXPECT_TRUE(r.GetNextVolume(name, r.VolumeNumber));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].exists);
  EXPECT_EQ(calls[1].name, t.winPath("missing.r02"));
  EXPECT_FALSE(calls[1].exists);
  EXPECT_FALSE(calls[2].exists);  // a folder is not a volume
  // On success the caller's variable receives the accepted name, and VolumeNumber goes from 1 to
  // 2.
  EXPECT_EQ(name, t.winPath("x.r02"));
  EXPECT_EQ(r.VolumeNumber, 2);

  // Cancel after a wrong answer.
  calls.clear();
  answers = {{t.winPath("missing"), false}, {"", true}};
  name = t.winPath("x.r01");
  // This call passes the volume id as text, and the handler gets it unchanged. The first answer
  // names no file, so a second request follows and is cancelled; VolumeNumber therefore stays at
  // 2.
  EXPECT_FALSE(r.GetNextVolume(name, "vol"s));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "vol");
  EXPECT_EQ(r.VolumeNumber, 2);
  SetCurrentDir(cwd);
}
