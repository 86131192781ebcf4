// Traditional ZIP decryption: the key routines, the header check, and known
// answers from archives that Info-ZIP zip and 7-Zip make at test time.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "TestUtil.h"
#include "archive/Qorcrypt.h"
#include "archive/Qorgbls.h"
#include "zip_fixture.h"

namespace {

using Keys = std::array<LongWord, 3>;
Keys Current() { return {key.k[0], key.k[1], key.k[2]}; }

bool HaveTool(const std::string& tool) { return testutil::Run("command -v " + tool + " >/dev/null 2>&1") == 0; }

// A file with a fixed time, so that the check bytes of time and CRC are known to differ.
const std::string kContent = "The quick brown fox jumps over the lazy dog, twice: the quick brown fox.\n";
constexpr const char* kStamp = "202001011230";  // 12:30:00 -> time 0x63C0, high byte 0x63

struct Made {
  std::string zip;
  zipfix::Entry entry;
};

Made MakeZip(testutil::TempDir& t, const std::string& command) {
  testutil::WriteFile(t.hostPath("f.txt"), kContent);
  EXPECT_EQ(testutil::Run("cd '" + t.host() + "' && touch -t " + kStamp + " f.txt && " + command), 0) << command;
  Made m;
  m.zip = testutil::ReadFile(t.hostPath("out.zip"));
  auto entries = zipfix::Entries(m.zip);
  EXPECT_EQ(entries.size(), 1u);
  if (!entries.empty()) m.entry = entries[0];
  return m;
}

// Runs the header check on the 12 bytes after the local header, laid out as the
// ZIP reader lays them (copy at 12..23), then decrypts the data after them.
struct Opened {
  bool ok = false;
  std::string header;  // bytes 0..11 after the check
  std::string data;
};
Opened Open(const Made& m, const AnsiString& password, Word flag, LongWord crc) {
  Byte buf[25] = {};
  std::memcpy(buf, m.zip.data() + m.entry.dataOffset, 12);
  MoveMem(buf + 12, buf, 12);
  Opened o;
  o.ok = decrypt_pw(buf, 12, flag, static_cast<Integer>(crc), m.entry.DateTime(), password);
  o.header.assign(reinterpret_cast<char*>(buf), 12);
  o.data = m.zip.substr(m.entry.dataOffset + 12, m.entry.packed - 12);
  decrypt_buf(reinterpret_cast<Byte*>(o.data.data()), static_cast<Integer>(o.data.size()));
  return o;
}

LongWord Crc(const std::string& s) {
  LongWord c = CRC_MASK;
  crc32_buf(s.data(), static_cast<Integer>(s.size()), c);
  return c ^ CRC_MASK;
}

}  // namespace

TEST(Crypt, SeedAndKeyStreamRoutines) {
  seed_keys("");
  EXPECT_EQ(Current(), (Keys{0x12345678u, 0x23456789u, 0x34567890u}));
  seed_keys("pw");
  const Keys seeded = Current();
  EXPECT_NE(seeded, (Keys{0x12345678u, 0x23456789u, 0x34567890u}));
  const Byte b = decrypt_byte();
  EXPECT_EQ(decrypt_byte(), b);
  EXPECT_EQ(Current(), seeded);  // decrypt_byte leaves the keys alone
  // Seeding is update_keys over the characters from the start values.
  seed_keys("");
  update_keys('p');
  update_keys('w');
  EXPECT_EQ(Current(), seeded);
  // decrypt_buf is the three steps byte after byte.
  std::string plain = "some plain bytes";
  std::string viaSteps = plain, viaBuf = plain;
  seed_keys("k");
  zipfix::Encrypt(reinterpret_cast<Byte*>(viaSteps.data()), viaSteps.size());
  viaBuf = viaSteps;
  seed_keys("k");
  for (char& c : viaSteps) {
    c = static_cast<char>(static_cast<Byte>(c) ^ decrypt_byte());
    update_keys(static_cast<Byte>(c));
  }
  const Keys afterSteps = Current();
  seed_keys("k");
  decrypt_buf(reinterpret_cast<Byte*>(viaBuf.data()), static_cast<Integer>(viaBuf.size()));
  EXPECT_EQ(viaSteps, plain);
  EXPECT_EQ(viaBuf, plain);
  EXPECT_EQ(Current(), afterSteps);
}

TEST(Crypt, EmptyPasswordFailsWithoutTouchingTheKeys) {
  seed_keys("something");
  const Keys before = Current();
  Byte buf[24] = {};
  EXPECT_FALSE(decrypt_pw(buf, 12, 0, 0, 0, ""));
  EXPECT_EQ(Current(), before);
}

// A header made here, so that the verdicts are fixed: which byte is checked, and
// wrong passwords before the right one.
TEST(Crypt, CheckByteFromCrcOrTimeAndRetriesOnOneBuffer) {
  const Integer crc = static_cast<Integer>(0xA1B2C3D4u);
  const Integer dateTime = 0x5D95'63C0;  // time high byte 0x63
  auto make = [&](Byte check) {
    std::array<Byte, 24> buf{};
    for (int i = 0; i < 11; ++i) buf[12 + i] = static_cast<Byte>(i * 37 + 5);
    buf[23] = check;
    seed_keys("right");
    zipfix::Encrypt(buf.data() + 12, 12);
    return buf;
  };
  // Without bit 3 the CRC's high byte decides and the time plays no part.
  auto crcChecked = make(0xA1);
  EXPECT_TRUE(decrypt_pw(crcChecked.data(), 12, 0x0001, crc, 0, "right"));
  EXPECT_TRUE(decrypt_pw(crcChecked.data(), 12, 0x0001, crc, 0x1234'A100, "right"));
  EXPECT_FALSE(decrypt_pw(crcChecked.data(), 12, 0x0009, crc, dateTime, "right"));
  // With bit 3 the time's high byte decides, also when the CRC is 0.
  auto timeChecked = make(0x63);
  EXPECT_TRUE(decrypt_pw(timeChecked.data(), 12, 0x0009, 0, dateTime, "right"));
  EXPECT_TRUE(decrypt_pw(timeChecked.data(), 12, 0x0008, crc, dateTime, "right"));
  EXPECT_FALSE(decrypt_pw(timeChecked.data(), 12, 0x0001, crc, dateTime, "right"));

  // Wrong candidates first change nothing that the right one needs.
  auto fresh = make(0xA1);
  ASSERT_TRUE(decrypt_pw(fresh.data(), 12, 1, crc, 0, "right"));
  const Keys rightFirst = Current();
  auto tried = make(0xA1);
  const std::array<Byte, 24> original = tried;
  for (const char* wrong : {"Right", "righ", "rightt", "wrong"}) {
    EXPECT_FALSE(decrypt_pw(tried.data(), 12, 1, crc, 0, wrong)) << wrong;
    EXPECT_TRUE(std::equal(original.begin() + 12, original.end(), tried.begin() + 12)) << wrong;
  }
  EXPECT_TRUE(decrypt_pw(tried.data(), 12, 1, crc, 0, "right"));
  EXPECT_EQ(Current(), rightFirst);
  EXPECT_EQ(tried, fresh);
}

TEST(Crypt, InfoZipArchiveWithBit3ChecksTheTime) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  // To a file (local CRC present) and to a pipe (local CRC not known yet).
  for (const char* command : {"zip -q -X -P secret -0 out.zip f.txt", "zip -q -X -P secret -0 - f.txt | cat > out.zip"}) {
    testutil::TempDir t;
    Made m = MakeZip(t, command);
    ASSERT_TRUE(m.entry.localFlag & 0x0008) << command;
    ASSERT_EQ(m.entry.time, 0x63C0) << command;
    ASSERT_NE(m.entry.crc >> 24, 0x63u) << "the content must give a CRC whose high byte differs from the time's";
    Opened o = Open(m, "secret", m.entry.localFlag, m.entry.localCrc);
    EXPECT_TRUE(o.ok) << command;
    EXPECT_EQ(static_cast<Byte>(o.header[11]), 0x63) << command;
    EXPECT_EQ(o.data, kContent) << command;
    EXPECT_EQ(Crc(o.data), m.entry.crc) << command;
    // Checked against the real CRC as if bit 3 were clear, the same header fails.
    EXPECT_FALSE(Open(m, "secret", static_cast<Word>(m.entry.localFlag & ~0x0008), m.entry.crc).ok) << command;
  }
}

TEST(Crypt, SevenZipArchiveWithoutBit3ChecksTheCrc) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz is not installed";
  testutil::TempDir t;
  Made m = MakeZip(t, "7zz a -bd -tzip -psecret -mem=ZipCrypto -mx=0 out.zip f.txt >/dev/null");
  ASSERT_EQ(m.entry.localFlag & 0x0009, 0x0001);
  ASSERT_EQ(m.entry.localCrc, m.entry.crc);
  Opened o = Open(m, "secret", m.entry.localFlag, m.entry.localCrc);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(static_cast<Byte>(o.header[11]), m.entry.crc >> 24);
  EXPECT_EQ(o.data, kContent);
  EXPECT_EQ(Crc(o.data), m.entry.crc);
}

TEST(Crypt, PasswordLongerThan255CharactersCountsEveryCharacter) {
  if (!HaveTool("zip")) GTEST_SKIP() << "zip is not installed";
  std::string password;
  for (int i = 0; i < 300; ++i) password += static_cast<char>('a' + i % 26);
  password += "XYZ";
  testutil::TempDir t;
  Made m = MakeZip(t, "zip -q -X -P " + password + " -0 out.zip f.txt");
  Opened full = Open(m, password, m.entry.localFlag, m.entry.localCrc);
  EXPECT_TRUE(full.ok);
  EXPECT_EQ(full.data, kContent);
  // Cut at 255 (a short string's limit), the keys and the header come out otherwise.
  seed_keys(password);
  const Keys fullKeys = Current();
  seed_keys(password.substr(0, 255));
  EXPECT_NE(Current(), fullKeys);
  Opened cut = Open(m, password.substr(0, 255), m.entry.localFlag, m.entry.localCrc);
  EXPECT_NE(cut.header, full.header);
  EXPECT_NE(cut.data, kContent);
}
