// Drive kinds, volume information, free space, the mount table and the
// string resources of executables.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "PeBuilder.h"
#include "TestUtil.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Windows.h"
#include "platform/win/mounts.h"
#include "platform/win/winpath.h"

namespace {

// saved_ is declared before t, so members are torn down in the reverse order: the temporary folder
// goes first, then the drive table that may still name it is put back.
class VolumeTest : public ::testing::Test {
protected:
  testutil::SavedDriveTable saved_;
  testutil::TempDir t;
};

// The answer of one volume query. The numbers start at zero because a call that fails may leave
// them unwritten; ok has no default and is set by Query.
struct Volume {
  BOOL ok;
  std::string label, fs;
  WinDWORD serial = 0, maxLen = 0, flags = 0;
};
// Both text buffers start as "x", so an empty label in the result proves that the call wrote a
// terminator and did not just leave the buffer alone. The call is told 256 of the 257 bytes. After
// a failure only ok has a meaning.
Volume Query(const char* root) {
  Volume v;
  char label[257] = "x", fs[257] = "x";
  v.ok = GetVolumeInformationA(root, label, 256, &v.serial, &v.maxLen, &v.flags, fs, 256);
  v.label = label;
  v.fs = fs;
  return v;
}

}  // namespace

TEST_F(VolumeTest, DriveKindsFromTheTable) {
  testutil::WriteFile(t.hostPath("a/x"), "");
  const std::string a = t.hostPath("a");
  win::SetDriveTable("C=/;E=" + a + "|removable|L;F=" + a + "|remote;G=" + a + "|cdrom;H=" + a + "|ramdisk;I=" + a +
                     "|fixed;J=" + a + ";\\\\srv\\share=" + a);
  struct Row {
    const char* root;
    UINT kind;
  } rows[] = {{"C:\\", DRIVE_FIXED},     {"e:\\", DRIVE_REMOVABLE},        {"E:", DRIVE_REMOVABLE},
              {"F:\\", DRIVE_REMOTE},    {"G:\\", DRIVE_CDROM},            {"H:\\", DRIVE_RAMDISK},
              {"I:\\", DRIVE_FIXED},     {"J:\\", DRIVE_FIXED},            {"\\\\srv\\share\\", DRIVE_REMOTE},
              {"\\\\SRV\\share", DRIVE_REMOTE}, {"K:\\", DRIVE_NO_ROOT_DIR}, {"C:\\tmp\\", DRIVE_NO_ROOT_DIR},
              {"", DRIVE_NO_ROOT_DIR},   {"\\\\srv\\", DRIVE_NO_ROOT_DIR}, {"\\\\srv\\share\\x", DRIVE_NO_ROOT_DIR}};
  for (const Row& r : rows) EXPECT_EQ(GetDriveTypeA(r.root), r.kind) << r.root;
  EXPECT_EQ(GetDriveTypeA(nullptr), DRIVE_NO_ROOT_DIR);
}

TEST_F(VolumeTest, DeclaredLabelAndSerialChangeBetweenQueries) {
  testutil::WriteFile(t.hostPath("disk/set.zip"), "");
  // The serial is read as hexadecimal without a prefix: 00000ABC gives 0xABC, which is 2748 in
  // decimal.
  win::SetDriveTable("C=/;A=" + t.hostPath("disk") + "|removable|PKBACK# 001|00000ABC");
  Volume v = Query("A:\\");
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.label, "PKBACK# 001");
  EXPECT_EQ(v.serial, 0xABCu);
  struct statvfs vfs{};
  // The folder above the disk folder is asked here; both lie on the same file system, so the
  // longest name allowed is the same.
  ASSERT_EQ(statvfs(t.host().c_str(), &vfs), 0);
  EXPECT_EQ(v.maxLen, vfs.f_namemax);
  EXPECT_FALSE(v.fs.empty());
  // The user changes the disk.
  win::SetDriveTable("C=/;A=" + t.hostPath("disk") + "|removable|PKBACK# 002|DEADBEEF");
  // The same root must now give the new label and serial, so an answer kept from the first query
  // would fail here. Volume sets rely on this when they ask for the next disk.
  v = Query("A:\\");
  EXPECT_EQ(v.label, "PKBACK# 002");
  EXPECT_EQ(v.serial, 0xDEADBEEFu);
  // An empty declared label; buffers cut to their size.
  win::SetDriveTable("C=/;A=" + t.hostPath("disk") + "|removable||1");
  EXPECT_EQ(Query("A:").label, "");
  win::SetDriveTable("C=/;A=" + t.hostPath("disk") + "|removable|LONGLABEL|1");
  char small[5] = "????";
  // The size counts the terminator: 4 leaves room for "LON" and a zero. The cut label still counts
  // as success, and outputs that are not wanted may be null.
  ASSERT_TRUE(GetVolumeInformationA("A:\\", small, 4, nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_STREQ(small, "LON");
}

TEST_F(VolumeTest, AMissingDiskAndAMissingDrive) {
  // A declares a kind, a label and a serial, D only a folder, and neither folder exists. The
  // declared label must not make the query of A succeed.
  win::SetDriveTable("C=/;A=" + t.hostPath("nodisk") + "|removable|X|1;D=" + t.hostPath("gone"));
  // Cleared so that the code read after the next call can only come from that call. The codes
  // compared in this test are the host's errno values.
  SetLastError(0);
  EXPECT_FALSE(Query("A:\\").ok);
  EXPECT_EQ(GetLastError(), static_cast<WinDWORD>(ENOMEDIUM));
  WinDWORD a = 1, b = 1, c = 1, d = 1;
  EXPECT_FALSE(GetDiskFreeSpaceA("A:\\", &a, &b, &c, &d));
  EXPECT_EQ(GetLastError(), static_cast<WinDWORD>(ENOMEDIUM));
  EXPECT_EQ(GetDriveTypeA("A:\\"), DRIVE_REMOVABLE);  // the drive is there, the disk is not
  EXPECT_FALSE(Query("D:\\").ok);
  EXPECT_EQ(GetLastError(), static_cast<WinDWORD>(ENOENT));
  EXPECT_EQ(GetDriveTypeA("D:\\"), DRIVE_NO_ROOT_DIR);  // no kind declared, no folder to ask
  // Q has no entry in the table and gives the same error as D, whose entry points to a missing
  // folder.
  EXPECT_FALSE(Query("Q:\\").ok);
  EXPECT_EQ(GetLastError(), static_cast<WinDWORD>(ENOENT));
}

TEST_F(VolumeTest, FreeSpaceFromStatvfs) {
  win::SetDriveTable("C=/;E=" + t.host());
  WinDWORD spc = 0, bps = 0, freeC = 0, total = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA("E:\\", &spc, &bps, &freeC, &total));
  struct statvfs vfs{};
  ASSERT_EQ(statvfs(t.host().c_str(), &vfs), 0);
  // Sectors per cluster times bytes per sector must give the host's block size: 8 times 512 for
  // 4096, for example. The cast comes before the multiplication, so the product is formed in the
  // wider type.
  EXPECT_EQ(static_cast<unsigned long>(spc) * bps, vfs.f_frsize);
  // The host's block count can be wider than the result, so a larger count is expected as
  // 0xFFFFFFFF and not as its low bits.
  EXPECT_EQ(total, std::min<unsigned long long>(vfs.f_blocks, 0xFFFFFFFFull));
  EXPECT_GT(total, 0u);
  // Free space is checked only against the total, since other programs may write to the disk
  // between two calls.
  EXPECT_LE(freeC, total);
}

TEST(Mounts, ParseMountInfoLines) {
  // The second line has two optional fields before the lone dash and the others have none, so the
  // type and source must be found from the dash and not by counting fields. The garbage line is
  // dropped, which leaves four mounts of five lines and puts the CD at index 3. The octal escape
  // \040 in a mount point stands for a space.
  const std::string text =
      "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 28 0:50 / /media/my\\040stick rw shared:5 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
      "41 28 0:51 / /mnt/share rw - nfs4 server:/export rw\n"
      "garbage line\n"
      "42 28 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n";
  auto m = win::ParseMountInfo(text);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1].MountPoint, "/media/my stick");
  EXPECT_EQ(m[1].FsType, "vfat");
  EXPECT_EQ(m[1].Source, "/dev/sdb1");
  EXPECT_EQ(m[1].Device, "0:50");
  EXPECT_EQ(win::KindOfMount(m[2]), win::DriveKind::Remote);
  EXPECT_EQ(win::KindOfMount(m[3]), win::DriveKind::CDRom);
  EXPECT_TRUE(win::IsNetworkFs("cifs"));
  EXPECT_TRUE(win::IsNetworkFs("fuse.sshfs"));
  EXPECT_FALSE(win::IsNetworkFs("ext4"));
  // The host's own table holds the root.
  auto root = win::MountOf("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->MountPoint, "/");
}

// The serial is the first eight hexadecimal digits with the dash skipped; what follows them in a
// long UUID is ignored. Four digits are too few and give no value, not 0x12AB.
TEST(Mounts, SerialFromUuid) {
  EXPECT_EQ(win::SerialFromUuid("ABCD-1234"), 0xABCD1234u);
  EXPECT_EQ(win::SerialFromUuid("0a1b2c3d-4e5f-6789-abcd-ef0123456789"), 0x0A1B2C3Du);
  EXPECT_EQ(win::SerialFromUuid("12AB"), std::nullopt);
  EXPECT_EQ(win::SerialFromUuid("zz"), std::nullopt);
}

TEST(Devices, NoVwin32Device) {
  HANDLE h = CreateFileA("\\\\.\\VWIN32", 0, 0, nullptr, 0, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  WinDWORD n = 5;
  // The handle of the failed open is passed on as it is. The call must refuse it and also set the
  // byte count to zero, so a caller that reads only the count sees no data.
  EXPECT_FALSE(DeviceIoControl(h, 4, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(n, 0u);
}

// ---- String resources ----

namespace {
// The buffer is filled with '#', so the zero expected right after the n returned characters must
// have been written by the call. With size 6, "second" gives n = 5, a zero at index 5 and the
// result "secon". A size of zero or less still gets a buffer of one byte.
std::string LoadString(HMODULE m, UINT id, int size = 256) {
  std::string buf(static_cast<size_t>(size > 0 ? size : 1), '#');
  int n = LoadStringA(m, id, buf.data(), size);
  if (n < 0 || (size > 0 && buf[static_cast<size_t>(n)] != '\0')) return "<bad terminator>";
  return buf.substr(0, static_cast<size_t>(n));
}
}  // namespace

TEST(StringResources, BlocksOfSixteenAndTruncation) {
  testutil::TempDir t;
  // Strings are stored in blocks of sixteen: id / 16 + 1 names the block and id % 16 the place in
  // it. So 15 is the last of block 1, 16 the first of block 2, 33 the second of block 3, and 40000
  // the first of block 2501.
  auto pe = testutil::MakePe({{1, u"4096"}, {2, u"second"}, {15, u"last of block"}, {16, u"next block"},
                              {33, u"gr\u00fc\u00df \u20ac"}, {40000, u"high"}});
  testutil::WriteFile(t.hostPath("a.exe"), pe.Bytes);
  HMODULE m = LoadLibraryExA(t.winPath("a.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(LoadString(m, 1), "4096");
  EXPECT_EQ(LoadString(m, 2), "second");
  EXPECT_EQ(LoadString(m, 15), "last of block");
  EXPECT_EQ(LoadString(m, 16), "next block");
  EXPECT_EQ(LoadString(m, 33), "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC");
  EXPECT_EQ(LoadString(m, 40000), "high");
  EXPECT_EQ(LoadString(m, 3), "");   // empty in its block
  EXPECT_EQ(LoadString(m, 50), "");  // no such block
  EXPECT_EQ(LoadString(m, 2, 6), "secon");
  // Size 5 leaves four bytes for text, filled exactly by g, r and the two bytes of the third
  // letter; the fourth letter needs two more.
  EXPECT_EQ(LoadString(m, 33, 5), "gr\xC3\xBC");  // a character that does not fit whole is left out
  EXPECT_EQ(LoadString(m, 2, 1), "");
  // Without a buffer nothing can be written, so the length is 0 even though the string exists.
  EXPECT_EQ(LoadStringA(m, 2, nullptr, 10), 0);
  EXPECT_EQ(GetProcAddress(m, "main"), nullptr);
  EXPECT_TRUE(FreeLibrary(m));
}

TEST(StringResources, FilesWithoutStringsAndFilesThatDoNotLoad) {
  testutil::TempDir t;
  testutil::WriteFile(t.hostPath("text.txt"), "just text, not an executable");
  testutil::WriteFile(t.hostPath("dos.exe"), std::string("MZ") + std::string(200, '\0'));
  // Loading as a data file does not ask for a valid executable: both files give a module, and the
  // look-up then finds no string. The second has the MZ mark but only zeros after it.
  for (const char* name : {"text.txt", "dos.exe"}) {
    HMODULE m = LoadLibraryExA(t.winPath(name).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(LoadString(m, 1), "") << name;
    EXPECT_TRUE(FreeLibrary(m));
  }
  EXPECT_EQ(LoadLibraryExA(t.winPath("missing.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
  EXPECT_EQ(LoadLibraryExA(t.win().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);  // a folder
  EXPECT_EQ(LoadLibraryExA(t.winPath("text.txt").c_str(), nullptr, 0), nullptr);
  // Even without a module the helper must find a terminator at the start of its buffer, or it
  // would return its error text.
  EXPECT_EQ(LoadString(nullptr, 1), "");
}

// Every offset and size of the resource tree comes from the file; none of
// these may read outside it (the sanitizers watch) or find a string.
TEST(StringResources, HostileImages) {
  using testutil::PeImage;
  using testutil::Put16;
  using testutil::Put32;
  // Stays unchanged for the whole test. The cases that capture by reference read their offsets
  // from it, so it must outlive them.
  const PeImage good = testutil::MakePe({{1, u"4096"}});
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    // No string is the normal outcome. Only the case whose section size is wrong while its data is
    // still in the file expects the text.
    const char* expect = "";
  } cases[] = {
      {"e_lfanew beyond the end", [](std::string& f) { Put32(f, PeImage::LfanewAt, 0xFFFFFFF0u); }},
      {"e_lfanew negative", [](std::string& f) { Put32(f, PeImage::LfanewAt, 0x80000000u); }},
      {"too many sections", [](std::string& f) { Put16(f, PeImage::SectionCountAt, 0xFFFF); }},
      {"no sections", [](std::string& f) { Put16(f, PeImage::SectionCountAt, 0); }},
      {"optional header longer than the file", [](std::string& f) { Put16(f, 0x54, 0xFFFF); }},
      {"resource RVA outside every section", [](std::string& f) { Put32(f, PeImage::ResourceDirAt, 0x7FFFFFF0u); }},
      {"section raw data beyond the end", [](std::string& f) { Put32(f, PeImage::SectionAt + 20, 0xFFFFFF00u); }},
      {"section raw size huge, the data still there", [](std::string& f) { Put32(f, PeImage::SectionAt + 16, 0xFFFFFFFFu); },
       "4096"},
      {"root directory with 65535 entries", [&](std::string& f) { Put16(f, good.RootDirAt + 14, 0xFFFF); }},
      {"named entries hide the ids", [&](std::string& f) { Put16(f, good.RootDirAt + 12, 0xFFFF); }},
      {"subdirectory offset huge", [&](std::string& f) { Put32(f, good.RootDirAt + 20, 0xFFFFFFFFu); }},
      {"data RVA huge", [&](std::string& f) { Put32(f, good.DataEntryAt, 0xFFFFFFF0u); }},
      {"data size huge", [&](std::string& f) { Put32(f, good.DataEntryAt + 4, 0xFFFFFFFFu); }},
      {"data size too small for the string", [&](std::string& f) { Put32(f, good.DataEntryAt + 4, 6); }},
      {"string longer than its block", [&](std::string& f) { Put16(f, good.FirstBlockAt + 2, 0xFFFF); }},
      {"cut inside the block", [&](std::string& f) { f.resize(good.FirstBlockAt + 3); }},
      {"cut inside the headers", [](std::string& f) { f.resize(0x60); }},
  };
  testutil::TempDir t;
  for (const Case& c : cases) {
    // Each case damages its own copy, so one change cannot hide another.
    std::string f = good.Bytes;
    c.change(f);
    testutil::WriteFile(t.hostPath("h.exe"), f);
    HMODULE m = LoadLibraryExA(t.winPath("h.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // The load has to succeed even for a damaged file; the damage may show only as a string that
    // is not found.
    ASSERT_NE(m, nullptr) << c.what;
    EXPECT_EQ(LoadString(m, 1), c.expect) << c.what;
    FreeLibrary(m);
  }
}
