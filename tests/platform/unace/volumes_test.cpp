// Volume sets, split entries and callbacks, with stored archives made here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "ace_writer.h"
#include "unace_test_util.h"

namespace acetest {
namespace {

// Repeatable pseudo-random bytes: the same length and seed give the same string, so expected data
// need not be stored. The top byte of x is used because the low bits of such a generator repeat
// after short cycles.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class Volumes : public ::testing::Test {
 protected:
  // The files hold 300 + 2500 + 100 = 2900 bytes, cut at 1000 per volume. big.bin therefore gets
  // 700 bytes in the first volume, 1000 in the second and 800 in the third, where last.txt
  // follows. Many tests below rely on this layout and on big.bin being entry 2.
  void SetUp() override {
    entries_ = {{"first.txt", Pattern(300, 1)},
                {"dir", "", 0x10},
                {"dir\\big.bin", Pattern(2500, 2)},  // spans three volumes
                {"last.txt", Pattern(100, 3)}};
    paths_ = WriteStored(dir_.File("set"), entries_, 1000);
    gRecorder = &rec_;
  }
  // rec_ is destroyed with the fixture, so the global must not keep pointing at it.
  void TearDown() override { gRecorder = nullptr; }

  // Opens the set without callbacks, tests the two entries before the split
  // one and returns the split entry's result; no entry may follow it.
  int SplitEntryWithoutCallbacks() {
    AceOpenRecord o{};
    o.ArcName = paths_[0].c_str();
    o.OpenMode = ACE_OPEN_EXTRACT;
    AceHandle h = ACEOpenArchive(&o);
    EXPECT_NE(h, nullptr);
    // ASSERT macros cannot be used in a function that returns a value, hence EXPECT and an early
    // return.
    if (!h) return -1;
    AceHeaderRecord hd{};
    int r = -1;
    // The third pass handles the split entry, and its code is what remains in r for the caller.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(ACEReadHeader(h, &hd), 0);
      r = ACEProcessFile(h, ACE_TEST, "x");
      if (i < 2) {
        EXPECT_EQ(r, 0);
      }
    }
    EXPECT_NE(ACEReadHeader(h, &hd), 0);
    ACECloseArchive(h);
    return r;
  }

  TempDir dir_;
  std::vector<Entry> entries_;
  std::vector<std::string> paths_;
  Recorder rec_;
};

TEST_F(Volumes, EntriesSplitOverThreeVolumesAreWhole) {
  ASSERT_EQ(paths_.size(), 3u);
  TempDir out;
  Listing l = Walk(paths_[0], ACE_EXTRACT, nullptr, out.Path());
  ASSERT_EQ(l.openResult, 0);
  ASSERT_EQ(l.entries.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(entries_[i].name);
    EXPECT_EQ(l.entries[i].name, entries_[i].name);
    EXPECT_EQ(l.entries[i].code, 0);
    EXPECT_EQ(l.entries[i].data, entries_[i].data);
    // Holds for the split entry as well, because Walk reads the CRC after processing, when the
    // header record describes the whole entry.
    EXPECT_EQ(l.entries[i].storedCrc, AceCrc(entries_[i].data));
    // The directory entry has no file content to read back.
    if (!(entries_[i].attr & 0x10)) {
      EXPECT_EQ(ReadFile(out.File(std::to_string(i))), entries_[i].data);
    }
  }
  ASSERT_EQ(rec_.volumes.size(), 2u);
  EXPECT_EQ(rec_.volumes[0], std::make_pair(dir_.File("set.c00"), int(ACE_VOL_NOTIFY)));
  EXPECT_EQ(rec_.volumes[1], std::make_pair(dir_.File("set.c01"), int(ACE_VOL_NOTIFY)));
}

TEST_F(Volumes, MissingVolumeEndsTheEntryWithAnErrorAndNoFile) {
  // Without the third volume, big.bin breaks off after 1700 of its 2500 bytes, when part of the
  // output has already been produced.
  std::filesystem::remove(paths_[2]);
  int asked = 0;
  // The notice for .c00 arrives while asked is 0 and is accepted. The first two questions about
  // .c01 are answered 1 with the name unchanged, and the third is refused.
  rec_.onVolume = [&](char*, int mode) {
    if (mode == ACE_VOL_ASK) ++asked;
    return asked < 3 ? 1 : 0;  // retry twice with the same name, then give up
  };
  TempDir out;
  Listing l = Walk(paths_[0], ACE_EXTRACT, nullptr, out.Path());
  ASSERT_GE(l.entries.size(), 3u);
  EXPECT_EQ(l.entries[2].code, ACE_ERR_ABORTED);
  EXPECT_FALSE(std::filesystem::exists(out.File("2"))) << "no short file is left";
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(l.entries.size(), 3u) << "the set cannot go on";
}

TEST_F(Volumes, MissingVolumeWithoutCallbackIsNotFound) {
  std::filesystem::remove(paths_[2]);
  // With no callback to ask, the missing file itself becomes the entry's error, unlike the abort
  // in the test above.
  EXPECT_EQ(SplitEntryWithoutCallbacks(), ACE_ERR_NOT_FOUND);
}

TEST_F(Volumes, RenamedVolumeSuppliedByTheCallback) {
  std::string moved = dir_.File("renamed.bin");
  std::filesystem::rename(paths_[1], moved);
  rec_.onVolume = [&](char* name, int mode) {
    // The new path goes into the library's own buffer, so it is bounded by ACE_VOLNAME_SIZE. On a
    // mere notice the name is left as it is.
    if (mode == ACE_VOL_ASK) std::snprintf(name, ACE_VOLNAME_SIZE, "%s", moved.c_str());
    return 1;
  };
  Listing l = Walk(paths_[0], ACE_TEST);
  ASSERT_EQ(l.entries.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(l.entries[i].code, 0) << i;
    EXPECT_EQ(l.entries[i].data, entries_[i].data) << i;
  }
  // Asked for .c00, told it was opened, then .c01 found from the first name.
  ASSERT_EQ(rec_.volumes.size(), 3u);
  EXPECT_EQ(rec_.volumes[0], std::make_pair(dir_.File("set.c00"), int(ACE_VOL_ASK)));
  EXPECT_EQ(rec_.volumes[1], std::make_pair(moved, int(ACE_VOL_NOTIFY)));
  EXPECT_EQ(rec_.volumes[2], std::make_pair(dir_.File("set.c01"), int(ACE_VOL_NOTIFY)));
}

TEST_F(Volumes, VolumeCallbackAnsweringZeroStopsTheEntry) {
  // All volumes are present here, so the refusal answers a notice and not a question.
  rec_.onVolume = [](char*, int) { return 0; };
  TempDir out;
  Listing l = Walk(paths_[0], ACE_EXTRACT, nullptr, out.Path());
  // first.txt and dir fit the first volume; big.bin needs the next one.
  ASSERT_EQ(l.entries.size(), 3u);
  EXPECT_EQ(l.entries[0].code, 0);
  EXPECT_EQ(l.entries[2].code, ACE_ERR_ABORTED);
  EXPECT_FALSE(std::filesystem::exists(out.File("2")));
  EXPECT_NE(l.endCode, 0);
}

TEST_F(Volumes, VolumeCallbackAnsweringZeroBetweenEntriesEndsTheListing) {
  // Cut the set so that a volume ends exactly at an entry boundary.
  std::vector<Entry> e = {{"a", Pattern(100, 4)}, {"b", Pattern(100, 5)}};
  // The limit equals the size of each entry, so "a" fills the first volume and "b" starts the
  // second.
  std::vector<std::string> p = WriteStored(dir_.File("even"), e, 100);
  ASSERT_EQ(p.size(), 2u);
  rec_.onVolume = [](char*, int) { return 0; };
  Listing l = Walk(p[0], ACE_TEST);
  // The refusal comes while the next header is being looked for, so no entry can carry the error
  // and it appears as the end code of the walk.
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].code, 0);
  EXPECT_EQ(l.endCode, ACE_ERR_ABORTED);
  // Without the refusal both entries are read.
  rec_.onVolume = [](char*, int) { return 1; };
  EXPECT_EQ(Walk(p[0], ACE_TEST).entries.size(), 2u);
}

TEST_F(Volumes, DataCallbackAnsweringZeroAborts) {
  // The first block of each entry is already refused. The directory has no data to refuse, and the
  // walk still reaches all four entries, so aborting one entry does not end the listing, even when
  // that entry is split.
  rec_.stopAfter = 1;
  TempDir out;
  Listing l = Walk(paths_[0], ACE_EXTRACT, nullptr, out.Path());
  ASSERT_EQ(l.entries.size(), 4u);
  EXPECT_EQ(l.entries[0].code, ACE_ERR_ABORTED);
  EXPECT_FALSE(std::filesystem::exists(out.File("0")));
  EXPECT_EQ(l.entries[2].code, ACE_ERR_ABORTED);
}

TEST_F(Volumes, WrongVolumeIsRejected) {
  // A volume of another set in place of .c00: its number fits but its first
  // header does not continue the entry.
  std::vector<Entry> other = {{"x", Pattern(50, 6)}, {"y", Pattern(2000, 7)}};
  std::vector<std::string> p = WriteStored(dir_.File("other"), other, 1000);
  // "y" starts after the 50 bytes of "x" and runs through the second volume, so the copied file
  // begins with a continuation, but of a different entry.
  std::filesystem::copy_file(p[1], paths_[1], std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(SplitEntryWithoutCallbacks(), ACE_ERR_BAD_ARCHIVE);
}

TEST(StoredArchive, DamageIsReportedNotPassedOff) {
  TempDir d;
  std::vector<Entry> e = {{"a.txt", Pattern(500, 8)}, {"b.txt", Pattern(500, 9)}};
  std::string path = WriteStored(d.File("t"), e)[0];
  std::string bytes = ReadFile(path);

  {  // a changed data byte: CRC error
    std::string b = bytes;
    // The data of b.txt ends the archive, so the tenth byte from the end belongs to it and a.txt
    // stays intact.
    b[b.size() - 10] ^= 1;
    std::ofstream(path, std::ios::binary) << b;
    Listing l = Walk(path, ACE_TEST);
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_EQ(l.entries[0].code, 0);
    EXPECT_EQ(l.entries[1].code, ACE_ERR_CRC);
  }
  {  // truncated: read error, and no file left behind
    // Cuts 100 of the 500 data bytes of b.txt. Its header is still whole, so the entry is listed
    // and fails only when its data is read.
    std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() - 100);
    TempDir out;
    Listing l = Walk(path, ACE_EXTRACT, nullptr, out.Path());
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_EQ(l.entries[1].code, ACE_ERR_READ);
    EXPECT_FALSE(std::filesystem::exists(out.File("1")));
  }
  {  // a changed header byte: the walk stops there
    std::string b = bytes;
    // The name lies in the header of b.txt, whose own checksum no longer fits after the change.
    // The entry is therefore not listed, and the error becomes the end code.
    size_t at = b.find("b.txt");
    b[at] = 'c';
    std::ofstream(path, std::ios::binary) << b;
    Listing l = Walk(path, ACE_TEST);
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.endCode, ACE_ERR_BAD_ARCHIVE);
  }
}

TEST(StoredArchive, OutputErrorsAreReported) {
  TempDir d;
  std::vector<Entry> e = {{"a.txt", Pattern(5000, 10)}};
  std::string path = WriteStored(d.File("t"), e)[0];
  AceOpenRecord o{};
  o.ArcName = path.c_str();
  o.OpenMode = ACE_OPEN_EXTRACT;
  struct {
    std::string dest;
    // On Linux every write to /dev/full fails for lack of space. The second target treats the
    // archive, a regular file, as a folder, so it cannot be opened.
    int code;
  } cases[] = {{"/dev/full", ACE_ERR_DISK_FULL}, {d.File("t.ace") + "/x", ACE_ERR_OPEN}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.dest);
    // Systems without this device skip the case and still run the other one.
    if (c.dest == "/dev/full" && !std::filesystem::is_character_file("/dev/full")) continue;
    AceHandle h = ACEOpenArchive(&o);
    ASSERT_NE(h, nullptr);
    AceHeaderRecord hd{};
    ASSERT_EQ(ACEReadHeader(h, &hd), 0);
    EXPECT_EQ(ACEProcessFile(h, ACE_EXTRACT, c.dest.c_str()), c.code);
    ACECloseArchive(h);
  }
  // A failed extraction elsewhere leaves no file behind; that clean-up must not touch a device
  // node.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full")) << "a device target is never removed";
  }
}

TEST(StoredArchive, ReadOnlyAttributeAndPrefixedArchive) {
  TempDir d;
  // 0x21 combines the DOS attributes read-only (0x01) and archive (0x20).
  std::vector<Entry> e = {{"ro.txt", "read only", 0x21}};
  std::string path = WriteStored(d.File("t"), e)[0];
  // A self-extractor stub in front does not hide the archive.
  std::string bytes = "MZ" + std::string(3000, 'x') + ReadFile(path);
  std::ofstream(path, std::ios::binary) << bytes;
  TempDir out;
  Listing l = Walk(path, ACE_EXTRACT, nullptr, out.Path());
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].code, 0);
  struct stat st;
  ASSERT_EQ(stat(out.File("0").c_str(), &st), 0);
  // No write bit may be set for owner, group or others. Reading the file back still works, and
  // TempDir restores the permissions before it deletes.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(ReadFile(out.File("0")), "read only");
}

}  // namespace
}  // namespace acetest
