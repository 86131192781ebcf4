// Drive examination: the members it fills, the Retry/Cancel box, label numbers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "archive/Qordiskman.h"
#include "detect_util.h"
#include "platform/rtl/Forms.h"
#include "platform/win/Windows.h"
#include "platform/win/winpath.h"

namespace {

// One shown message box as the handler received it, so that a test can check wording, caption and
// flags after the call returns.
struct Box {
  AnsiString text, caption;
  Integer flags;
};

// Answers message boxes from a list and records them; puts the old handler back.
class BoxAnswers {
public:
  // Answers are used in order, one per box. onAsk runs before the answer is given and gets the
  // number of boxes so far, counting from 1, so a test can change the disk while the box is
  // "open".
  explicit BoxAnswers(std::vector<Integer> answers, std::function<void(size_t)> onAsk = nullptr)
      : answers_(std::move(answers)), onAsk_(std::move(onAsk)) {
    old_ = Application.SetMessageBoxHandler([this](const AnsiString& t, const AnsiString& c, Integer f) {
      boxes.push_back({t, c, f});
      if (onAsk_) onAsk_(boxes.size());
      // The current box is already in the list, hence the minus 1. Once the answers run out each
      // further box gets Cancel, so a retry loop ends instead of hanging the test.
      return boxes.size() <= answers_.size() ? answers_[boxes.size() - 1] : IDCANCEL;
    });
  }
  // The installed handler captures this, so it has to be replaced before the object goes away.
  ~BoxAnswers() { Application.SetMessageBoxHandler(std::move(old_)); }
  std::vector<Box> boxes;

private:
  std::vector<Integer> answers_;
  std::function<void(size_t)> onAsk_;
  TApplication::TMessageBoxHandler old_;
};

// The guard is declared first and so destroyed last: the drive table is put back after the manager
// and the temporary folder are gone.
struct DiskTest : ::testing::Test {
  detecttest::DriveTableGuard drives;
  testutil::TempDir t;
  TDiskManager dm{nullptr};
  // Replaces the whole table. C: stays on the host's root; rest adds entries of the form
  // drive=folder|kind|label|hex serial, separated by semicolons.
  void Table(const std::string& rest) { win::SetDriveTable("C=/;" + rest); }
};

}  // namespace

TEST_F(DiskTest, CreationValues) {
  EXPECT_EQ(dm.CheckPeriod, 2000);
  EXPECT_FALSE(dm.CheckSNChange());
  EXPECT_EQ(dm.Drive(), "");
  EXPECT_EQ(dm.DriveType, dtUnknown);
  EXPECT_EQ(dm.FloppySize, dtUnknown);
  EXPECT_EQ(dm.LabelNumber, 0);
  EXPECT_EQ(dm.FreeSpace.TotalClusters, 0u);
  EXPECT_STREQ(DriveTypeNames[dtFloppy3], "3\xC2\xBD Floppy");
  EXPECT_STREQ(DriveTypeNames[dtFloppy5], "5\xC2\xBC Floppy");
}

TEST_F(DiskTest, TheSameDriveIsExaminedOnce) {
  Table("E=" + t.host() + "|fixed|FIRST|1");
  dm.SetDrive("E:");
  EXPECT_EQ(dm.VolumeLabel, "FIRST");
  EXPECT_EQ(dm.DriveType, dtFixed);
  EXPECT_EQ(dm.DriveTypeName, "Fixed");
  Table("E=" + t.host() + "|fixed|SECOND|2");
  dm.SetDrive("E:");  // unchanged text: no examination
  EXPECT_EQ(dm.VolumeLabel, "FIRST");
  dm.SetDrive("e:");  // compared exactly
  EXPECT_EQ(dm.VolumeLabel, "SECOND");
  EXPECT_EQ(dm.SerialNumber, "00000002");
}

TEST_F(DiskTest, FixedDriveFillsEveryMember) {
  Table("E=" + t.host() + "|fixed|DATA|ABC");
  // With no answers given, an unexpected box is recorded and cancelled, and the check below
  // reports it.
  BoxAnswers none({});
  dm.SetDrive("E:");
  EXPECT_TRUE(none.boxes.empty());
  EXPECT_EQ(dm.SerialNumber, "00000ABC");
  EXPECT_GT(dm.MaxComponentLength, 0u);
  EXPECT_FALSE(dm.FileSystemName.empty());
  EXPECT_NE(dm.FileSystemFlags & FILE_CASE_PRESERVED_NAMES, 0u);
  const TDiscFreeSpace& f = dm.FreeSpace;
  EXPECT_GT(f.TotalClusters, 0u);
  const LongWord cluster = f.BytesPerSector * f.SectorsPerCluster;
  // Byte totals wrap at 32 bits: 1048577 clusters of 4096 bytes are 4294971392 bytes, which is
  // kept as 4096.
  EXPECT_EQ(f.TotalBytes, static_cast<LongWord>(cluster * f.TotalClusters));
  EXPECT_EQ(f.FreeBytes, static_cast<LongWord>(cluster * f.FreeClusters));
  // The error mode is put back after the queries.
  EXPECT_EQ(SetErrorMode(0), 0u);
}

TEST_F(DiskTest, SerialNumberText) {
  struct Row {
    const char* serial;
    const char* text;
  } rows[] = {{"ABC", "00000ABC"}, {"0", "00000000"}, {"FFFFFFFF", "FFFFFFFF"}, {"80000001", "80000001"}};
  for (const Row& r : rows) {
    Table("E=" + t.host() + "|fixed|X|" + r.serial);
    dm.SetDrive("E:");
    // From the second row on the drive text is unchanged and SetDrive does nothing, so the new
    // serial is only read by this explicit call.
    dm.ExamineDrive();
    EXPECT_EQ(dm.SerialNumber, r.text) << r.serial;
  }
}

TEST_F(DiskTest, RemovableDriveWithoutADisk) {
  Table("A=" + t.host() + "|removable|PKBACK# 001|1");
  // A first examination with a disk present gives the members known values, against which the
  // cancelled one is compared later.
  dm.SetDrive("A:");
  ASSERT_EQ(dm.LabelNumber, 1);
  EXPECT_EQ(dm.DriveType, dtFloppy);
  EXPECT_EQ(dm.FloppySize, dtUnknown);  // no VWIN32 device here
  EXPECT_EQ(dm.DriveTypeName, "Unknown");
  const TDiscFreeSpace before = dm.FreeSpace;

  Application.Title = "Installer";
  // This folder is never created, which makes the drive one without a disk.
  Table("A=" + t.hostPath("no-disk") + "|removable|OTHER|2");
  // Retry repeats the query, which fails again and shows the second box; Cancel then makes
  // ExamineDrive return false.
  BoxAnswers answers({IDRETRY, IDCANCEL});
  EXPECT_FALSE(dm.ExamineDrive());
  ASSERT_EQ(answers.boxes.size(), 2u);
  EXPECT_EQ(answers.boxes[0].text, "A:\\is not accessible.\r\n\r\n" + SysErrorMessage(ENOMEDIUM));
  EXPECT_EQ(answers.boxes[0].caption, "Installer");
  EXPECT_EQ(answers.boxes[0].flags, 0x15);
  // Cancel leaves every member as it was.
  EXPECT_EQ(dm.VolumeLabel, "PKBACK# 001");
  EXPECT_EQ(dm.LabelNumber, 1);
  EXPECT_EQ(dm.SerialNumber, "00000001");
  EXPECT_EQ(dm.FreeSpace.TotalClusters, before.TotalClusters);
}

TEST_F(DiskTest, RetryThenSuccess) {
  const std::string disk = t.hostPath("disk");
  Table("A=" + disk + "|removable|PKBACK# 002|1");
  // The user inserts the disk while the box is open, then picks Retry.
  BoxAnswers answers({IDRETRY}, [&](size_t) { testutil::WriteFile(disk + "/set.zip", "x"); });
  dm.SetDrive("a:");
  // One box only: the query after Retry finds the folder that onAsk has just made.
  ASSERT_EQ(answers.boxes.size(), 1u);
  EXPECT_EQ(answers.boxes[0].text.substr(0, 4), "A:\\i");  // upper case, no blank
  EXPECT_EQ(dm.VolumeLabel, "PKBACK# 002");
  EXPECT_EQ(dm.LabelNumber, 2);
  EXPECT_EQ(dm.DriveType, dtFloppy);
  EXPECT_GT(dm.FreeSpace.TotalClusters, 0u);
}

TEST_F(DiskTest, NetworkShareWithoutAFreeSpaceQuery) {
  // The kind field is left empty, yet the share is expected to come out as a network drive.
  Table("\\\\srv\\share=" + t.host() + "||NET|1234ABCD");
  // Marker values: if they survive SetDrive, the free space record was not touched.
  dm.FreeSpace.TotalClusters = 77;
  dm.FreeSpace.FreeBytes = 5;
  BoxAnswers none({});
  dm.SetDrive("\\\\srv\\share");
  EXPECT_TRUE(none.boxes.empty());
  EXPECT_EQ(dm.DriveType, dtNetwork);
  EXPECT_EQ(dm.DriveTypeName, "Network");
  EXPECT_EQ(dm.FreeSpace.TotalClusters, 77u);
  EXPECT_EQ(dm.FreeSpace.FreeBytes, 5u);
  EXPECT_EQ(dm.SerialNumber, "1234ABCD");
  // Z: is not in the table, so a real query would fail; the result depends on DriveType still
  // being dtNetwork from SetDrive.
  EXPECT_TRUE(dm.GetDiscFreeSpace("Z:", dm.FreeSpace));  // never asked for a network drive
}

TEST_F(DiskTest, CdRomDriveAndTheFreeSpaceRecord) {
  Table("G=" + t.host() + "|cdrom|CD|1");
  BoxAnswers none({});
  dm.SetDrive("G:");
  EXPECT_EQ(dm.DriveTypeName, "CD-ROM");
  EXPECT_TRUE(none.boxes.empty());
  TDiscFreeSpace space;
  // A value other than zero, so that the clearing shows even though the query for the unlisted Q:
  // fails.
  space.TotalClusters = 9;
  EXPECT_FALSE(dm.GetDiscFreeSpace("Q:", space));
  EXPECT_EQ(space.TotalClusters, 0u);  // zeroed before the query
}

TEST_F(DiskTest, DriveKindsAndNames) {
  EXPECT_EQ(dm.GetDriveType(""), dtNoDrive);
  Table("F=" + t.host() + "|ramdisk;H=" + t.host() + "|remote");
  EXPECT_EQ(dm.GetDriveType("F:"), dtRAM);
  EXPECT_EQ(dm.GetDriveType("F:\\"), dtRAM);
  EXPECT_EQ(dm.GetDriveType("H:"), dtNetwork);
  EXPECT_EQ(dm.GetDriveType("Q:"), dtNoDrive);
  EXPECT_FALSE(dm.GetFloppyInfo("F:"));  // only for removable drives
  TVolumeInfo info;
  EXPECT_FALSE(ReadVolumeInfo("", info));
  EXPECT_TRUE(ReadVolumeInfo("F:", info));
}

TEST_F(DiskTest, LabelNumbers) {
  struct Row {
    const char* label;
    Integer number;
  } rows[] = {{"PKBACK# 001", 1}, {"PKBACK# 003", 3}, {"PKBACK# 1A", 0},   {"PKBACK# ", 0},
              {"pkback# 003", 0}, {"DATA", 0},        {"", 0},             {"X PKBACK# 5", 5},
              {"PKBACK# PKBACK# 12", 12}, {"PKBACK#003", 0}};
  // The marker is matched with its case and its blank, and may stand anywhere in the label. What
  // follows must be a number as a whole, so "1A" gives 0 and not 1.
  for (const Row& r : rows) EXPECT_EQ(dm.ZipDiskLabelToNum(r.label), r.number) << r.label;
}

TEST_F(DiskTest, SerialNumberWatch) {
  Table("A=" + t.host() + "|removable|PKBACK# 001|11;E=" + t.host() + "|fixed|X|1");
  dm.SetDrive("E:");
  dm.SetCheckSNChange(true);  // a fixed drive: falls back to off
  EXPECT_FALSE(dm.CheckSNChange());
  EXPECT_FALSE(dm.Watching());
  dm.SetDrive("A:");
  dm.SetCheckSNChange(true);
  EXPECT_TRUE(dm.CheckSNChange());
  EXPECT_TRUE(dm.Watching());
  // Switching the watch on records the current serial as the one to compare with.
  EXPECT_EQ(dm.LastSerialNumber, "00000011");
  // Swapping the table plays the part of changing the disk in A:; label and serial both differ.
  Table("A=" + t.host() + "|removable|PKBACK# 002|22;E=" + t.host() + "|fixed|X|1");
  // Called directly, so the test need not wait for the watch's period. The new serial leads to a
  // new examination, which updates LabelNumber too.
  dm.DriveStateChecker();
  EXPECT_EQ(dm.LastSerialNumber, "00000022");
  EXPECT_EQ(dm.LabelNumber, 2);
  dm.SetCheckSNChange(false);
  EXPECT_FALSE(dm.Watching());
}

TEST_F(DiskTest, DetectionExaminesTheArchivesDrive) {
  // The four signature bytes and some filler are enough for the file to be detected as RAR.
  testutil::WriteFile(t.hostPath("d/x.rar"), std::string("Rar!") + std::string(40, 'x'));
  Table("E=" + t.hostPath("d") + "|fixed|ON-E|1");
  TUnBase r(nullptr);
  r.SetArchiveFile("E:\\x.rar");
  EXPECT_EQ(r.ArcType(), atRar);
  EXPECT_EQ(r.DiskManager->Drive(), "E:");
  EXPECT_EQ(r.DiskManager->VolumeLabel, "ON-E");
  // A name without a drive lies on the current folder's drive.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The current folder belongs to the whole process, so it is saved above and put back at the end,
  // before the temporary folder is removed.
  ASSERT_EQ(chdir(t.host().c_str()), 0);
  r.SetArchiveFile("d\\x.rar");
  EXPECT_EQ(r.ArcType(), atRar);
  // The same file can also be reached through E:, but the current folder is seen through C:, which
  // maps the host's root.
  EXPECT_EQ(r.DiskManager->Drive(), "C:");
  ASSERT_EQ(chdir(old), 0);
}
