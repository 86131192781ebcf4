// The extraction run, the per-entry services and the shared routines.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "TestUtil.h"
#include "archive/Err_msgs.h"
#include "archive/Qorbase.h"
#include "archive/Qorunzip.h"
#include "zip_builder.h"

namespace {

// One OnError call as the handler received it. The constructor of TestReader fills it by braces in
// the order FN, MsgEx, VolumeID, ECode, so a change in the order of the fields would silently swap
// the texts.
struct ErrorCall {
  AnsiString FN, MsgEx, VolumeID;
  Integer ECode;
};

// A reader whose walk is given by the test; kind and offsets are set directly.
class TestReader : public TUnBase {
public:
  // The handler captures this and appends to errors, so a reader has to stay at the address where
  // it was built. A copy would go on reporting into the first object.
  explicit TestReader(TComponent* owner = nullptr) : TUnBase(owner) {
    OnError = [this](TObject*, const AnsiString& fn, const AnsiString& m, const AnsiString& v, Integer c) {
      errors.push_back({fn, m, v, c});
    };
  }
  // Bypasses SetArchiveFile, so the kind need not agree with what is on disk. That lets a test
  // pair a usable kind with a file that does not exist.
  void Detected(const AnsiString& name, TArcType kind, Integer size = 0) {
    FArchiveFile = name;
    FArcType = kind;
    ArchiveSize = size;
  }
  void Rename(const AnsiString& name) { FArchiveFile = name; }
  // Keeps the contract Extract relies on: an Exception raised inside the walk ends the walk here
  // and does not reach the caller. With no walk assigned the run simply finds nothing.
  void ExtractIT(File& in, File& out) override {
    try {
      if (walk) walk(in, out);
    } catch (const Exception&) {
    }
  }
  std::function<void(File&, File&)> walk;
  std::vector<ErrorCall> errors;
};

}  // namespace

TEST(Run, OwnChecksRaiseWithOnErrorAndNoActivation) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("a.zip"), "PK");
  // The rows also fix the order of the checks. An empty name gives 25172 although its kind is
  // usable, and missing.zip gives 25242, not 25235, so the kind is judged before the file is
  // looked for. Only a usable kind with no file behind it, as in gone.zip, reaches 25235.
  struct Case {
    AnsiString name;
    TArcType kind;
    Integer code;
  } cases[] = {
      {"", atZip, 25172},
      {t.winPath("missing.zip"), atFileOpenErr, 25242},
      {t.winPath("a.ha"), atHa, 25242},
      {t.winPath("a.zip"), atUnknown, 25242},
      {t.winPath("gone.zip"), atZip, 25235},
  };
  for (const Case& c : cases) {
    TestReader r;
    r.Detected(c.name, c.kind);
    // One counter serves both events, so zero at the end shows that neither fired.
    int activations = 0;
    r.OnActivate = [&](TObject*) { ++activations; };
    r.OnDeactivate = [&](TObject*) { ++activations; };
    try {
      r.Extract();
      // ADD_FAILURE does not leave the test function, so the checks below still run for this row.
      ADD_FAILURE() << c.code;
    } catch (const E_RAISE& e) {
      EXPECT_EQ(e.Message, LoadStr(c.code));
    }
    // Has to stop the test when it fails, because the lines below index errors[0].
    ASSERT_EQ(r.errors.size(), 1u) << c.code;
    EXPECT_EQ(r.errors[0].FN, c.name);
    EXPECT_EQ(r.errors[0].MsgEx, "");
    EXPECT_EQ(r.errors[0].VolumeID, "0");
    EXPECT_EQ(r.errors[0].ECode, c.code);
    EXPECT_EQ(activations, 0);
    EXPECT_EQ(r.ArchiveFile(), c.name);
  }
}

TEST(Run, NullStreamRaises25255BeforeAnythingChanges) {
  TestReader r;
  r.Detected("C:\\x.zip", atZip);
  // A value other than the memory one, so that a switch to memory output made before the null
  // check would show below.
  r.AccessMethod = faFile;
  try {
    r.ExtractToMemoryStream(nullptr);
    FAIL();
  } catch (const E_RAISE& e) {
    EXPECT_EQ(e.Message, "Uninitialized TMemoryStream object");
  }
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].ECode, 25255);
  EXPECT_EQ(r.AccessMethod, faFile);
  EXPECT_EQ(r.TargetStream, nullptr);
}

TEST(Run, CancelLeftSetSilencesErrorsUntilTheNextRun) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("a.zip"), "PK");
  TestReader first;
  first.Detected(t.winPath("a.zip"), atZip);
  // Cancel is set from inside the walk because the start of a run clears it; set before Extract,
  // it would be lost.
  first.walk = [&](File&, File&) { first.SetCancel(true); };
  first.Extract();
  // The finished run leaves its component active. The silence checked below depends on this, since
  // other has not run and its own flag is not the one consulted.
  EXPECT_EQ(ActiveArchiveComponent, &first);

  TestReader other;
  other.Detected("C:\\x.zip", atZip);
  // Cancel holds back only the event. The exception is still thrown, so a caller learns of the
  // failure either way.
  EXPECT_THROW(other.ExtractToMemoryStream(nullptr), E_RAISE);
  EXPECT_TRUE(other.errors.empty());  // the gate reads the running component's flag
  other.RaiseErrorStr("C:\\dir\\a.txt", "m", "1", 25151);
  EXPECT_TRUE(other.errors.empty());

  // Without this the second run would set Cancel again and the errors below would stay silent.
  first.walk = nullptr;
  first.Extract();  // clears Cancel
  other.RaiseErrorStr("C:\\dir\\a.txt", "m", "1", 25151);
  ASSERT_EQ(other.errors.size(), 1u);
  // RaiseErrorStr hands the handler the bare file name, while RaiseError further down passes the
  // full path on unchanged.
  EXPECT_EQ(other.errors[0].FN, "a.txt");
  try {
    other.RaiseError(&E_RAISE::Raise, "C:\\dir\\a.txt", "extra", "2", 25242);
  } catch (const E_RAISE& e) {
    // The exception carries only the text for the code; "extra" reaches the handler alone, as
    // MsgEx.
    EXPECT_EQ(e.Message, "Invalid or unsupported archive type for this operation");
  }
  ASSERT_EQ(other.errors.size(), 2u);
  EXPECT_EQ(other.errors[1].FN, "C:\\dir\\a.txt");
  EXPECT_EQ(other.errors[1].MsgEx, "extra");
}

TEST(Run, ErrorsInsideTheWalkEndTheRunNormally) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("a.zip"), "PK");
  TestReader r;
  r.Detected(t.winPath("a.zip"), atZip, 2);
  // With a size of 2 and a start offset of 1 the two values differ, so the walk can tell that
  // HeaderPosition begins at the offset and WalkEnd at the archive size.
  r.ArcStartOffset = 1;
  std::vector<std::string> order;
  r.OnActivate = [&](TObject*) { order.push_back("activate"); };
  r.OnDeactivate = [&](TObject*) { order.push_back("deactivate"); };
  r.OnElapsedTime = [&](TObject*, Single s) {
    order.push_back("elapsed");
    EXPECT_GE(s, 0.0f);
  };
  r.walk = [&](File& in, File&) {
    order.push_back("walk");
    EXPECT_TRUE(in.IsOpen());
    EXPECT_EQ(r.WalkEnd, 2);
    EXPECT_EQ(r.HeaderPosition, 1);
    EXPECT_EQ(r.CurrentEntry, &r.EntryRecord);
    // DoOnBegin looks for an existing file under OutFileName, so the path has to be set before the
    // call.
    r.OutFileName = t.winPath("out.txt");
    AnsiString fn = "out.txt";
    bool exists = false;
    EXPECT_TRUE(r.DoOnBegin(fn, 0, exists));
    // Throws out of the walk after the error is recorded. ExtractIT swallows the exception, and
    // Extract then finishes as after any other walk.
    r.RaiseError(&E_RAISE::Raise, "out.txt", "", "0", 25109);
  };
  // The result counts entries begun, not entries completed: DoOnBegin counted out.txt before the
  // error ended the walk.
  EXPECT_EQ(r.Extract(), 1);
  EXPECT_EQ((std::vector<std::string>{"activate", "walk", "elapsed", "deactivate"}), order);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].ECode, 25109);
}

// Extract puts back the archive name it started with, whatever the walk stored there, but leaves
// WorkingArchiveName as the walk set it. CpuType falls back to cptAuto, so a choice of processor
// lasts for one run only.
TEST(Run, ArchiveFileRestoredAndCpuTypeReset) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("a.rar"), "Rar!");
  TestReader r;
  r.Detected(t.winPath("a.rar"), atRar);
  r.CpuType = cpt80486;
  r.walk = [&](File& in, File&) {
    EXPECT_FALSE(in.IsOpen());  // a decoder library opens wrapped kinds
    r.WorkingArchiveName = "C:\\next.r00";
    r.Rename("C:\\other.rar");  // stored as a driver does, without detection
  };
  EXPECT_EQ(r.Extract(), 0);
  EXPECT_EQ(r.ArchiveFile(), t.winPath("a.rar"));
  EXPECT_EQ(r.WorkingArchiveName, "C:\\next.r00");
  EXPECT_EQ(r.CpuType, cptAuto);
  EXPECT_EQ(r.ArcType(), atRar);
}

TEST(Run, AnExceptionBreakingTheContractStillEndsTheRun) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("a.zip"), "PK");
  // Overrides ExtractIT itself and not walk, so the catch in TestReader is bypassed and the
  // exception reaches Extract.
  struct Rogue : TestReader {
    void ExtractIT(File&, File&) override { throw std::runtime_error("escaped"); }
  } r;
  r.Detected(t.winPath("a.zip"), atZip);
  bool deactivated = false;
  r.OnDeactivate = [&](TObject*) { deactivated = true; };
  EXPECT_THROW(r.Extract(), std::runtime_error);
  EXPECT_TRUE(deactivated);
  // The file list is released on this path too, although the run ended by an exception.
  EXPECT_EQ(r.FileList->List, nullptr);
}

namespace {
// One call of DoOnBegin: the settings before it, then what is expected. The field counted covers
// both BegunCount and the OnBegin event, which go together, and modeAfter is the overwrite mode
// left for later entries.
struct BeginCase {
  const char* what;
  bool targetExists;
  bool confirm;
  bool handler;  // OnFileExists assigned, answering omOverwrite
  TOverwriteMode mode;
  bool cancel;
  TFileAccessMethod access;
  bool counted;
  bool result;
  TOverwriteMode modeAfter;
};
}  // namespace

TEST(DoOnBegin, OverwriteDecisions) {
  // counted and result are independent. A skipped entry is not counted yet returns true, and a new
  // target under Cancel is counted yet returns false; in these rows result is the opposite of
  // cancel. With confirmation on and no handler, the mode itself changes to omSkip, so later
  // entries are affected as well.
  const BeginCase cases[] = {
      {"new target", false, true, false, omOverwrite, false, faFile, true, true, omOverwrite},
      {"exists, no handler: skip persists", true, true, false, omOverwrite, false, faFile, false, true, omSkip},
      {"exists, handler answers overwrite", true, true, true, omSkip, false, faFile, true, true, omOverwrite},
      {"exists, overwrite while cancelled", true, true, true, omOverwrite, true, faFile, false, false, omOverwrite},
      {"new target while cancelled", false, true, false, omOverwrite, true, faFile, true, false, omOverwrite},
      {"exists, no confirmation", true, false, false, omOverwrite, false, faFile, true, true, omOverwrite},
      {"memory output, skip mode, target exists", true, true, false, omSkip, false, faMemoryStream, false, true, omSkip},
      {"memory output is not asked", true, true, false, omOverwrite, false, faMemoryStream, true, true, omOverwrite},
  };
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("exists.txt"), "x");
  for (const BeginCase& c : cases) {
    TestReader r;
    r.ConfirmOverwrites = c.confirm;
    r.OverwriteMode = c.mode;
    r.Cancel = c.cancel;
    r.AccessMethod = c.access;
    r.OutFileName = t.winPath(c.targetExists ? "exists.txt" : "new.txt");
    int asked = 0;
    if (c.handler)
      r.OnFileExists = [&](TObject*, const AnsiString& fn, TDateTime, TOverwriteMode& m) {
        ++asked;
        EXPECT_EQ(fn, r.OutFileName);
        m = omOverwrite;
      };
    std::vector<std::string> begun;
    r.OnBegin = [&](TObject*, const AnsiString& fn, Integer, bool&) { begun.push_back(fn); };
    AnsiString fn = "stored/name.txt";
    // Starts as the opposite of the expected value, so the check fails unless DoOnBegin writes it.
    // It is written for memory output too, where the file on disk is not the target.
    bool exists = !c.targetExists;
    EXPECT_EQ(r.DoOnBegin(fn, 0, exists), c.result) << c.what;
    EXPECT_EQ(exists, c.targetExists) << c.what;
    EXPECT_EQ(r.BegunCount, c.counted ? 1 : 0) << c.what;
    EXPECT_EQ(begun.size(), c.counted ? 1u : 0u) << c.what;
    if (c.counted) {
      // OnBegin is told the output path when writing to a file, and the stored name when writing
      // to memory.
      EXPECT_EQ(begun[0], c.access == faFile ? r.OutFileName : "stored/name.txt") << c.what;
    }
    EXPECT_EQ(r.OverwriteMode, c.modeAfter) << c.what;
  }
}

TEST(DoOnBegin, RenameOnlyWhenOnBeginKeepsExtract) {
  testutil::TempDir t;
  for (bool keep : {true, false}) {
    TestReader r;
    r.OutFileName = t.winPath("a.txt");
    int renames = 0;
    r.OnBegin = [&](TObject*, const AnsiString&, Integer recNum, bool& extract) {
      // DoOnBegin is called with record number 0 and the handler sees 1.
      EXPECT_EQ(recNum, 1);
      extract = keep;
    };
    // The new name goes into OutFileName. When OnBegin clears extract, this event is not raised
    // and the path stays as it was.
    r.OnRenameCompressedFile = [&](TObject*, AnsiString& name) {
      ++renames;
      name = "C:\\renamed.txt";
    };
    AnsiString fn = "a.txt";
    bool exists;
    r.DoOnBegin(fn, 0, exists);
    EXPECT_EQ(renames, keep ? 1 : 0);
    EXPECT_EQ(r.OutFileName, keep ? AnsiString("C:\\renamed.txt") : t.winPath("a.txt"));
  }
}

TEST(Progress, CalcProgressRoundsHalfToEven) {
  // Halves go to the even neighbour: 1 of 200 is 0.5 and gives 0, 3 of 200 is 1.5 and gives 2, 5
  // of 200 is 2.5 and gives 2 again. Results are held to 0..100, and a total of zero or less gives
  // 0. The INT32_MAX row needs arithmetic wider than 32 bits, as the product with 100 would
  // overflow.
  struct Case {
    Integer done, total, want;
  } cases[] = {{5, 0, 0}, {1, 200, 0}, {3, 200, 2}, {5, 200, 2}, {7, 200, 4}, {300, 200, 100}, {-1, 10, 0}, {1, -5, 0},
               {50, 100, 50}, {1, 3, 33}, {2, 3, 67}, {INT32_MAX, INT32_MAX, 100}};
  for (const Case& c : cases) EXPECT_EQ(CalcProgress(c.done, c.total), c.want) << c.done << "/" << c.total;
}

TEST(Progress, BranchProgressReportsThroughTheSink) {
  TestReader r;
  std::vector<std::pair<int, int>> seen;
  r.OnProgress = [&](TObject*, Byte f, Byte a) { seen.emplace_back(f, a); };
  // The archive percentage comes from BytesLeft: 100 - 75 = 25 of 100. The file percentage is 10
  // of 40, also 25.
  r.BytesLeft = 75;
  r.DoBranchProgress(10, 40, 100);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(25, 25));
  EXPECT_EQ(r.FilePercent, 25);
  EXPECT_EQ(r.ArchivePercent, 25);
}

TEST(Dates, QorConvertDate) {
  // Packs a DOS date and time: years since 1980 in the top bits, then month, day, hour, minute,
  // and seconds in units of two. Nothing is checked, so the cases can build impossible dates.
  auto dos = [](int y, int mo, int d, int h, int mi, int s2) {
    return static_cast<LongWord>(((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | s2);
  };
  // 29221 is 1 January 1980 as a day count, the fallback for a value that names no real moment.
  // Zero is one, since its month and day are both 0.
  EXPECT_DOUBLE_EQ(qorConvertDate(0), 29221.0);
  EXPECT_DOUBLE_EQ(qorConvertDate(dos(1999, 13, 1, 0, 0, 0)), 29221.0);
  EXPECT_DOUBLE_EQ(qorConvertDate(dos(1999, 1, 1, 0, 0, 30)), 29221.0);  // 60 seconds
  // 1999 is not a leap year, so the day is checked against its month and year; 29 February 2000
  // below is accepted.
  EXPECT_DOUBLE_EQ(qorConvertDate(dos(1999, 2, 29, 0, 0, 0)), 29221.0);
  EXPECT_DOUBLE_EQ(qorConvertDate(dos(1999, 1, 1, 24, 0, 0)), 29221.0);
  EXPECT_DOUBLE_EQ(qorConvertDate(dos(2000, 2, 29, 12, 30, 15)), EncodeDate(2000, 2, 29) + EncodeTime(12, 30, 30, 0));
  TestReader r;
  EXPECT_DOUBLE_EQ(r.ConvertDate(dos(1980, 1, 1, 0, 0, 1)), 29221.0 + 2.0 / 86400.0);
}

TEST(Properties, DefaultsAndSetters) {
  TComponent owner(nullptr);
  // As usual for VCL components, the owner frees z, so the test does not delete it.
  auto* z = new TUnZIP(&owner);
  EXPECT_EQ(z->Owner(), &owner);
  EXPECT_EQ(z->PasswordAttempts, 3);
  EXPECT_TRUE(z->UseStoredDirs);
  EXPECT_TRUE(z->ConfirmOverwrites);
  EXPECT_TRUE(z->RestoreFileAttr);
  EXPECT_EQ(z->OverwriteMode, omOverwrite);
  EXPECT_EQ(z->DateAttribute, daFileDate);
  EXPECT_EQ(z->ArcType(), atNA);
  EXPECT_EQ(z->ZipCmntBufSize(), 0);
  // The setter clamps to 2000..32767. The default of 0 checked above lies outside that range and
  // holds only until the setter is first called.
  struct Case {
    Integer in, out;
  } clamp[] = {{100, 2000}, {1999, 2000}, {2000, 2000}, {32767, 32767}, {32768, 32767}, {-5, 2000}};
  for (const Case& c : clamp) {
    z->SetZipCmntBufSize(c.in);
    EXPECT_EQ(z->ZipCmntBufSize(), c.out) << c.in;
  }
  TStringList pw;
  pw.Add("one");
  pw.Add("two");
  z->SetPasswords(pw);
  // Added after the call to show that SetPasswords took a copy: the component still has two.
  pw.Add("three");
  EXPECT_EQ(z->Passwords().Count(), 2);
}

TEST(ArcTypes, Sets) {
  for (TArcType t : {atHa, atMsGZ, atPak, atPakExe}) EXPECT_FALSE(Decompress_ArcType.Contains(t)) << ArcTypeNames[t];
  // The kinds that stand for a failed detection must stay out of the three working sets, so that a
  // membership test alone is enough to reject them.
  for (TArcType t : {atNA, atUnsupported, atFileOpenErr, atUnknown}) {
    EXPECT_TRUE(Invalid_ArcType.Contains(t));
    EXPECT_FALSE(Decompress_ArcType.Contains(t) || Wrapper_ArcType.Contains(t) || Zip_ArcType.Contains(t));
  }
  EXPECT_TRUE(Wrapper_ArcType.Contains(atCab));
  EXPECT_FALSE(Wrapper_ArcType.Contains(atRarExe));
  EXPECT_TRUE(Zip_ArcType.Contains(atJar));
  // The names are indexed by the enumerator, so a kind added to the enumeration needs its name at
  // the same place in the table.
  EXPECT_STREQ(ArcTypeNames[atZoo], "atZoo");
}

// The texts are compared exactly, spelling included. A number with no text gives an empty string,
// not an error.
TEST(Messages, TextsByNumber) {
  EXPECT_EQ(LoadStr(25157), "is not accessible.");
  EXPECT_EQ(LoadStr(25248), "Inconsistant local header");
  EXPECT_EQ(LoadStr(25258), "Unrar.dll not found");
  EXPECT_EQ(LoadStr(26522), "Password failed");
  EXPECT_EQ(LoadStr(25101), "");
  EXPECT_EQ(LoadStr(0), "");
}

TEST(FileList, InitAddClearDone) {
  TqorFileList l;
  l.INIT();
  TFileListRec rec;
  rec.PackedSize = 7;
  l.ADDITEM(rec);
  // The same record is changed and added again, and Item, which counts from 0, finds the second
  // value at index 1.
  rec.PackedSize = 9;
  l.ADDITEM(rec);
  EXPECT_EQ(l.Count, 2);
  EXPECT_EQ(l.Item(1)->PackedSize, 9);
  EXPECT_EQ(l.RecSize, static_cast<Integer>(sizeof(TFileListRec)));
  l.CLEAR_LIST();
  EXPECT_EQ(l.Count, 0);
  l.DONE();
  EXPECT_EQ(l.List, nullptr);
}

TEST(Run, OnActivateRaisingEndsTheRunBeforeTheWalk) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("a.zip"), "PK");
  TestReader r;
  r.Detected(t.winPath("a.zip"), atZip);
  bool walked = false, deactivated = false;
  r.walk = [&](File&, File&) { walked = true; };
  // The exception passes through Extract to the caller. OnDeactivate is not raised, as activation
  // did not complete, but the list is still released and the archive name kept.
  r.OnActivate = [](TObject*) { throw Exception("handler"); };
  r.OnDeactivate = [&](TObject*) { deactivated = true; };
  EXPECT_THROW(r.Extract(), Exception);
  EXPECT_FALSE(walked);
  EXPECT_FALSE(deactivated);
  EXPECT_EQ(r.FileList->List, nullptr);
  EXPECT_EQ(r.ArchiveFile(), t.winPath("a.zip"));
}

TEST(CloseAndSetDate, DateKindAndAttributes) {
  testutil::TempDir t;
  const LongWord entryDate = (21u << 25) | (2u << 21) | (3u << 16) | (4u << 11) | (5u << 5) | 3u;  // 2001-02-03 04:05:06
  const Integer newest = static_cast<Integer>((30u << 25) | (7u << 21) | (9u << 16) | (10u << 11));    // 2010-07-09 10:00:00
  // Leaves out open with four bytes written, the state in which a decoder would hand it over.
  // CloseAndSetDate has to close the file before the date can be checked.
  auto written = [&](TestReader& r, const char* name, File& out) {
    const AnsiString path = t.winPath(name);
    AssignFile(out, path);
    Rewrite(out);
    BlockWrite(out, "data", 4);
    r.NewestDate = newest;
    return path;
  };
  // The row with entryDate | 30u turns the seconds field 3 into 31, which is 62 seconds and so no
  // valid time. A newest date of 0 is treated the same way under daMaxFileDate.
  struct Case {
    TDateAttribute kind;
    LongWord dos;
    Integer newest;
    Integer want;  // 0: the current time
  } dates[] = {{daFileDate, entryDate, newest, static_cast<Integer>(entryDate)},
               {daMaxFileDate, entryDate, newest, newest},
               {daSysDate, entryDate, newest, 0},
               // A date that names no moment leaves the time of writing.
               {daFileDate, 0, newest, 0},
               {daFileDate, entryDate | 30u, newest, 0},
               {daMaxFileDate, entryDate, 0, 0}};
  for (const Case& c : dates) {
    TestReader r;
    r.DateAttribute = c.kind;
    File out;
    const AnsiString path = written(r, "d.txt", out);
    r.NewestDate = c.newest;
    // Taken as a DOS date, like the age it is compared with, because such dates move in steps of
    // two seconds. The upper bound below adds four seconds for the same reason.
    const Integer before = DateTimeToFileDate(Now());
    // The attribute is the archive bit alone, which leaves the file's attributes untouched, so
    // these rows test the date only.
    r.CloseAndSetDate(out, nullptr, path, c.dos, 0x20);
    EXPECT_FALSE(out.IsOpen());
    const Integer age = FileAge(path);
    if (c.want != 0) {
      EXPECT_EQ(age, c.want) << c.kind;
    } else {
      EXPECT_GE(age, before) << c.kind << " " << c.dos;
      EXPECT_LE(age, DateTimeToFileDate(Now() + 4.0 / 86400.0)) << c.kind << " " << c.dos;
    }
  }

  // Attributes: set unless they are the archive bit alone, and only when asked for.
  struct AttrCase {
    bool restore;
    LongWord attr;
    bool readOnlyBefore, readOnlyAfter;
  } attrs[] = {{true, 0x21, false, true}, {true, 0x01, false, true}, {true, 0x20, true, true},
               {true, 0x00, true, false}, {false, 0x01, false, false}, {false, 0x00, true, true}};
  for (const AttrCase& c : attrs) {
    TestReader r;
    r.RestoreFileAttr = c.restore;
    File out;
    const AnsiString path = written(r, "a.txt", out);
    // Set after the file has been opened and written, as a read-only file could not be rewritten.
    if (c.readOnlyBefore) FileSetAttr(path, faReadOnly);
    r.CloseAndSetDate(out, nullptr, path, entryDate, c.attr);
    EXPECT_EQ((FileGetAttr(path) & faReadOnly) != 0, c.readOnlyAfter) << c.restore << " " << c.attr;
    // The next row writes the same a.txt again, which a read-only flag left behind would prevent.
    FileSetAttr(path, 0);
  }

  // Memory output: nothing at all, the slot stays open and the file untouched.
  TestReader r;
  r.AccessMethod = faMemoryStream;
  r.DateAttribute = daFileDate;
  File out;
  const AnsiString path = written(r, "m.txt", out);
  const Integer age = FileAge(path);
  // The date is valid and the attribute asks for read-only, so both would show on the file if
  // memory output did not stop them.
  r.CloseAndSetDate(out, nullptr, path, entryDate, 0x01);
  EXPECT_TRUE(out.IsOpen());
  EXPECT_EQ(FileAge(path), age);
  EXPECT_EQ(FileGetAttr(path) & faReadOnly, 0);
  CloseFile(out);
}

TEST(Stopwatch, RunsOnlyAfterStartAndLeavesSuspendedTimeOut) {
  TqorTimer w;
  w.Suspend();
  w.Resume();
  w.Stop();
  EXPECT_EQ(w.StartTick, 0);  // never started: nothing moves
  EXPECT_EQ(w.SuspendTick, 0);
  EXPECT_EQ(w.Elapsed, 0.0f);

  w.Start();
  // StartTick is a signed 32-bit number and has to be positive for a running watch. A count in
  // milliseconds outgrows that after about 24.8 days.
  if (w.StartTick <= 0) GTEST_SKIP() << "the tick count does not fit 32 signed bits on this machine";
  const Integer started = w.StartTick;
  // Moving the ticks back stands in for waiting, so the test takes no real time.
  w.StartTick -= 1000;  // a second ago
  w.Suspend();
  const Integer suspended = w.SuspendTick;
  EXPECT_GE(suspended, started);
  w.SuspendTick -= 500;  // suspended half a second ago
  w.Resume();
  EXPECT_GE(w.StartTick, started - 1000 + 500);  // the pause is added to the start
  EXPECT_NE(w.SuspendTick, 0);                   // and not cleared
  w.Stop();
  EXPECT_EQ(w.StartTick, 0);
  // One second since the start less the half second suspended gives about 0.5. The lower bound
  // leaves room for rounding, the upper one for a slow machine.
  EXPECT_GE(w.Elapsed, 0.49f);
  EXPECT_LT(w.Elapsed, 0.9f);
}

// Detection marks a missing file with an unusable kind, so the run ends at the kind check with
// 25242. Code 25235 needs a file that disappears after it was detected.
TEST(Run, ThroughTheSetterAMissingFileIsAnUnsupportedKind) {
  testutil::TempDir t;
  TUnZIP z(nullptr);
  std::vector<Integer> codes;
  z.OnError = [&](TObject*, const AnsiString&, const AnsiString&, const AnsiString&, Integer c) { codes.push_back(c); };
  z.SetArchiveFile(t.winPath("missing.zip"));
  try {
    z.Extract();
    FAIL();
  } catch (const E_RAISE& e) {
    EXPECT_EQ(e.Message, "Invalid or unsupported archive type for this operation");
  }
  EXPECT_EQ(codes, std::vector<Integer>{25242});
}

TEST(Run, NoMatchingEntryLeavesTheStreamsDataAtPositionZero) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("a.zip"), ziptest::Build({{"a.txt", "alpha"}, {"b.txt", "beta"}}));
  TUnZIP z(nullptr);
  z.FileSpec().Add("c.txt");
  z.SetArchiveFile(t.winPath("a.zip"));
  ASSERT_EQ(z.ArcType(), atZip);
  TDecompMemoryStream s;
  // Leaves the position at 7, so the 0 checked after the run shows that ExtractToMemoryStream
  // rewinds even when it extracts nothing.
  s.Write("earlier", 7);
  EXPECT_EQ(z.ExtractToMemoryStream(&s), 0);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 7);
  EXPECT_EQ(s.HeaderCount(), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(s.Memory()), 7), "earlier");

  // A matching entry is written from the position the run starts at, which
  // the previous run left at 0.
  z.FileSpec().Clear();
  z.FileSpec().Add("b.txt");
  EXPECT_EQ(z.ExtractToMemoryStream(&s), 1);
  ASSERT_EQ(s.HeaderCount(), 1);
  EXPECT_EQ(s.GetFileOffset(0), 0);
  // "beta" replaces the first four bytes of "earlier" and the remaining "ier" stays, because the
  // run does not clear or shorten the stream.
  EXPECT_EQ(std::string(static_cast<const char*>(s.Memory()), 7), "betaier");
  EXPECT_EQ(s.Position(), 0);
}
