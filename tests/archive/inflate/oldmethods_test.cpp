// Unshrink, unreduce and explode: every entry of the real archives in
// zip-old/ decodes to its size and CRC; hand-made streams show the edges and
// each damaged case ends with its message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/archive/inflate/harness.h"
#include "tests/archive/inflate/sample_data.h"
#include "tests/archive/inflate/zip_reader.h"

namespace {

constexpr Integer kBadBlock = 25109;
constexpr Integer kAmbiguous = 25293;
constexpr Integer kStackOverflow = 25298;

// LSB-first bit string.
class TLsbWriter {
public:
  TLsbWriter& Put(unsigned v, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
      if (bits_ % 8 == 0) bytes_ += '\0';
      if ((v >> i) & 1) bytes_.back() = static_cast<char>(bytes_.back() | (1 << (bits_ % 8)));
      bits_++;
    }
    return *this;
  }
  std::string Data() const { return bytes_; }

private:
  std::string bytes_;
  size_t bits_ = 0;
};

// ---------------------------------------------------------------- real archives

struct TExpected {
  const char* file;
  const char* entry;
  Integer size;
  LongWord crc;
};

// Entries as MANIFEST.md lists them.
const TExpected kOldArchives[] = {
    {"cc-SHRUNK.ZIP", "TEST1.XML", 76, 0x393a497a},
    {"cc-SHRUNK.ZIP", "TEST2.XML", 81, 0xd19abf92},
    {"cc-imploding-4Kdict-2trees.zip", "HEADER.TXT", 818, 0x3222d8c7},
    {"cc-imploding-8Kdict-3trees.zip", "LICENSE.TXT", 11560, 0x495fc599},
    {"cc-lorem-ipsum-implode.zip", "LOREM.TXT", 144060, 0xb9034f7e},
    {"hw-gen-implode-4k2.zip", "IMPLODE.DAT", 28000, 0x968df762},
    {"hw-gen-implode-4k3.zip", "IMPLODE.DAT", 28000, 0x968df762},
    {"hw-gen-implode-8k2.zip", "IMPLODE.DAT", 28000, 0x968df762},
    {"hw-gen-implode-8k3.zip", "IMPLODE.DAT", 28000, 0x968df762},
    {"hw-gen-reduce4.zip", "REDUCE.TXT", 30000, 0xa56841a6},
    {"hw-gen-shrink.zip", "SHRINK.DAT", 140000, 0xfdbea58d},
    {"hw-legacy-implode.zip", "a", 19, 0xaab8b98f},
    {"hw-legacy-implode.zip", "b", 19, 0xaab8b98f},
    {"hw-legacy-implode.zip", "c", 19, 0xaab8b98f},
    {"hw-legacy-implode.zip", "d", 19, 0xaab8b98f},
    {"hw-legacy-implode.zip", "e", 19, 0xaab8b98f},
    {"hw-legacy-implode.zip", "h", 19, 0xaab8b98f},
    {"hw-multizip.zip", "1.TXT", 17, 0x39120402},
    {"hw-multizip.zip", "2.TXT", 2100, 0x9c6d4e6e},
    {"hw-multizip.zip", "3.TXT", 2100, 0x9c6d4e6e},
    {"hw-multizip.zip", "4.TXT", 2100, 0x9c6d4e6e},
    {"hw-multizip.zip", "5.TXT", 2100, 0x9c6d4e6e},
    {"hw-multizip.zip", "61.TXT", 256, 0x0d968558},
    {"hw-multizip.zip", "62.TXT", 10000, 0x06c30df1},
    {"hw-multizip.zip", "8.TXT", 128, 0x5a53f79f},
    {"sc-Zip.implode.zip", "EXE/TEST.EXE", 45056, 0xcfb109c8},
    {"sc-Zip.implode.zip", "\xe2\xa5\xe1\xe2.txt", 15498, 0x9bd160fa},
    {"sc-Zip.reduce1.zip", "TECT.TXT", 15498, 0x9bd160fa},
    {"sc-Zip.reduce1.zip", "TEST.EXE", 45056, 0xcfb109c8},
    {"sc-Zip.reduce1.zip", "TEST.JPG", 40372, 0x088814e3},
    {"sc-Zip.reduce2.zip", "TECT.TXT", 15498, 0x9bd160fa},
    {"sc-Zip.reduce2.zip", "TEST.EXE", 45056, 0xcfb109c8},
    {"sc-Zip.reduce2.zip", "TEST.JPG", 40372, 0x088814e3},
    {"sc-Zip.reduce3.zip", "TECT.TXT", 15498, 0x9bd160fa},
    {"sc-Zip.reduce3.zip", "TEST.EXE", 45056, 0xcfb109c8},
    {"sc-Zip.reduce3.zip", "TEST.JPG", 40372, 0x088814e3},
    {"sc-Zip.reduce4.zip", "TECT.TXT", 15498, 0x9bd160fa},
    {"sc-Zip.reduce4.zip", "TEST.EXE", 45056, 0xcfb109c8},
    {"sc-Zip.reduce4.zip", "TEST.JPG", 40372, 0x088814e3},
    {"sc-Zip.shrink.zip", "TECT.TXT", 15498, 0x9bd160fa},
    {"sc-Zip.shrink.zip", "TEST.EXE", 45056, 0xcfb109c8},
    {"z2-legacy-implode.zip", "first.txt", 1092, 0x22957a6e},
    {"z2-legacy-reduce.zip", "first.txt", 1092, 0x22957a6e},
    {"z2-legacy-shrink.zip", "FIRST.TXT", 1092, 0x22957a6e},
};

std::filesystem::path OldDir() { return std::filesystem::path(TEST_FIXTURES_DIR) / "zip-old"; }

std::vector<TZipTestEntry> Entries(const char* file) {
  std::ifstream f(OldDir() / file, std::ios::binary);
  const std::string zip((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return ReadZipEntries(zip);
}

const TZipTestEntry* Find(const std::vector<TZipTestEntry>& es, const char* name) {
  for (const auto& e : es)
    if (e.name == name) return &e;
  return nullptr;
}

class OldArchives : public ::testing::TestWithParam<TExpected> {};

TEST_P(OldArchives, EntryDecodesToItsSizeAndCrc) {
  if (!std::filesystem::is_directory(OldDir())) GTEST_SKIP() << "no fixtures at " << OldDir();
  const TExpected& x = GetParam();
  const auto entries = Entries(x.file);
  const TZipTestEntry* e = Find(entries, x.entry);
  ASSERT_NE(e, nullptr) << x.entry;
  ASSERT_GE(e->method, 1);
  ASSERT_LE(e->method, 8);
  EXPECT_EQ(e->crc, x.crc);
  for (size_t readLimit : {static_cast<size_t>(-1), size_t{1}}) {
    TDecodeOutcome o = Decode(e->method, e->data, e->unpackedSize, e->flags, readLimit);
    EXPECT_FALSE(o.Raised) << o.Message;
    EXPECT_TRUE(o.Errors.empty());
    EXPECT_EQ(static_cast<Integer>(o.Data.size()), x.size);
    EXPECT_EQ(o.Crc, x.crc);
  }
}

INSTANTIATE_TEST_SUITE_P(ZipOld, OldArchives, ::testing::ValuesIn(kOldArchives), [](const auto& info) {
  std::string n = std::string(info.param.file) + "_" + info.param.entry;
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n + "_" + std::to_string(info.index);
});

// Members f and g of hw-legacy-implode.zip were made by PKZIP 1.01/1.02, whose
// minimum match length follows the window size instead of the tree count.
// The decoder follows the tree count (the 1.1 convention), so these two decode
// without error but to other bytes, as with Info-ZIP and 7-Zip.
TEST(OldArchives, PkzipOneZeroOneStyleMembersFailTheirCrc) {
  if (!std::filesystem::is_directory(OldDir())) GTEST_SKIP() << "no fixtures at " << OldDir();
  const auto entries = Entries("hw-legacy-implode.zip");
  for (const char* name : {"f", "g"}) {
    const TZipTestEntry* e = Find(entries, name);
    ASSERT_NE(e, nullptr);
    TDecodeOutcome o = Decode(e->method, e->data, e->unpackedSize, e->flags);
    EXPECT_NE(o.Crc, e->crc);
  }
}

TEST(OldArchives, TruncatedDataEndsQuietlyWithABadCrc) {
  if (!std::filesystem::is_directory(OldDir())) GTEST_SKIP() << "no fixtures at " << OldDir();
  for (const char* file : {"hw-gen-shrink.zip", "hw-gen-reduce4.zip", "hw-gen-implode-8k3.zip"}) {
    SCOPED_TRACE(file);
    const auto entries = Entries(file);
    ASSERT_EQ(entries.size(), 1u);
    const TZipTestEntry& e = entries[0];
    for (size_t keep : {size_t{0}, size_t{1}, e.data.size() / 2, e.data.size() - 1}) {
      TDecodeOutcome o = Decode(e.method, e.data.substr(0, keep), e.unpackedSize, e.flags);
      EXPECT_NE(o.Crc, e.crc);
      EXPECT_LT(static_cast<Integer>(o.Data.size()), e.unpackedSize);
      // Unshrink with no first code reports a bad block; otherwise no message.
      if (e.method == 1 && keep < 2) {
        EXPECT_EQ(o.Errors, std::vector<Integer>{kBadBlock});
      } else {
        EXPECT_TRUE(o.Errors.empty());
      }
    }
  }
}

// ---------------------------------------------------------------- unshrink

TEST(Unshrink, CodeBeingDefinedRepeatsThePreviousString) {
  // 'a', then 257 (not yet defined: "a" + 'a'), then 257 again (now "aa").
  TLsbWriter w;
  w.Put('a', 9).Put(257, 9).Put(257, 9);
  TDecodeOutcome o = Decode(1, w.Data(), 5);
  EXPECT_FALSE(o.Raised);
  EXPECT_EQ(o.Data, "aaaaa");
}

TEST(Unshrink, PartialClearHandsFreedCodesOutFromTheLowest) {
  // a b c: codes 257 = "ab", 258 = "bc". Partial clear frees both (no children).
  // Then d e: the next code defined is 257 = "cd", then 258 = "de".
  TLsbWriter w;
  w.Put('a', 9).Put('b', 9).Put('c', 9).Put(256, 9).Put(2, 9).Put('d', 9).Put('e', 9).Put(257, 9).Put(258, 9);
  TDecodeOutcome o = Decode(1, w.Data(), 9);
  EXPECT_FALSE(o.Raised) << o.Message;
  EXPECT_EQ(o.Data, "abcdecdde");
}

TEST(Unshrink, CodesWithChildrenSurviveThePartialClear) {
  // a b 257 x defines 257 = "ab", 258 = "ba", 259 = "abx". The clear frees
  // 258 and 259 but not 257, which had a child: 257 still decodes as "ab".
  TLsbWriter w;
  w.Put('a', 9).Put('b', 9).Put(257, 9).Put('x', 9).Put(256, 9).Put(2, 9).Put(257, 9);
  TDecodeOutcome o = Decode(1, w.Data(), 7);
  EXPECT_FALSE(o.Raised) << o.Message;
  EXPECT_EQ(o.Data, "ababxab");
}

TEST(Unshrink, WiderCodesAfterTheControlCode) {
  TLsbWriter w;
  w.Put('q', 9).Put(256, 9).Put(1, 9).Put('r', 10).Put(257, 10);
  TDecodeOutcome o = Decode(1, w.Data(), 4);
  EXPECT_FALSE(o.Raised) << o.Message;
  EXPECT_EQ(o.Data, "qrqr");
}

TEST(Unshrink, DamagedStreams) {
  struct {
    const char* name;
    std::string data;
    Integer code;
  } const cases[] = {
      {"no first code", "", kBadBlock},
      {"control code then 3", TLsbWriter().Put('a', 9).Put(256, 9).Put(3, 9).Data(), kBadBlock},
      {"codes wider than 13 bits",
       [] {
         TLsbWriter w;
         w.Put('a', 9);
         for (unsigned width = 9; width <= 13; width++) w.Put(256, width).Put(1, width);
         return w.Data() + std::string(4, '\0');
       }(),
       kBadBlock},
      // After the clear 300 is undefined: read as the code being defined, its
      // string is "b" + 'b'; 301 then walks into 300, which has no parent.
      {"walk into a code without a parent",
       TLsbWriter().Put('a', 9).Put('b', 9).Put(256, 9).Put(2, 9).Put(300, 9).Put(301, 9).Data(), kBadBlock},
      // 257 is first defined with itself as parent: its string never ends.
      {"string longer than the stack", TLsbWriter().Put(257, 9).Put('A', 9).Put(257, 9).Data(), kStackOverflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDecodeOutcome o = Decode(1, c.data, 100000);
    EXPECT_TRUE(o.Raised);
    EXPECT_EQ(o.Errors, std::vector<Integer>{c.code});
  }
}

TEST(Unshrink, StackOverflowWritesOutWhatCameBefore) {
  TDecodeOutcome o = Decode(1, TLsbWriter().Put(257, 9).Put('A', 9).Put(257, 9).Data(), 100000);
  EXPECT_EQ(o.Data, "\x01"
                    "A");
}

// ---------------------------------------------------------------- unreduce

// Follower sets all empty: every symbol is 8 plain bits.
std::string PlainReduced(const std::string& symbols) {
  TLsbWriter w;
  for (int j = 0; j < 256; j++) w.Put(0, 6);
  for (unsigned char c : symbols) w.Put(c, 8);
  return w.Data();
}

TEST(Unreduce, EscapesLengthsAndDistancesByFactor) {
  struct {
    LongWord method;
    std::string symbols;
    std::string want;
  } const cases[] = {
      // DLE 0 is a literal 144.
      {2, std::string("ab\x90\x00" "c", 5), std::string("ab\x90" "c", 4)},
      // Factor 1: length 1+3 from distance 3.
      {2, std::string("abc\x90\x01\x02", 6), "abcabca"},
      // Factor 1, length part all ones (127): a third byte adds to the length.
      {2, std::string("x\x90\x7f\x02\x00", 5), "x" + std::string(132, 'x')},
      // Factor 4: distance high bits from the top 4 bits of the length byte.
      {5, std::string("abcd\x90\x10\x03", 7), "abcd" + std::string(3, '\0')},
      // Before the first byte: zeros.
      {3, std::string("\x90\x03\xff", 3), std::string(6, '\0')},
  };
  for (const auto& c : cases) {
    TDecodeOutcome o = Decode(c.method, PlainReduced(c.symbols), static_cast<Integer>(c.want.size()));
    EXPECT_FALSE(o.Raised);
    EXPECT_EQ(o.Data, c.want);
  }
}

TEST(Unreduce, FollowerSetsChooseTheNextByte) {
  // Set of 'a' (and every other set) holds {'b','c'}: bit 0 + 1-bit index picks one.
  TLsbWriter w;
  for (int j = 255; j >= 0; j--) w.Put(2, 6).Put('b', 8).Put('c', 8);
  w.Put(1, 1).Put('a', 8);  // literal 'a'
  w.Put(0, 1).Put(1, 1);    // follower 1 of 'a': 'c'
  w.Put(0, 1).Put(0, 1);    // follower 0 of 'c': 'b'
  TDecodeOutcome o = Decode(2, w.Data(), 3);
  EXPECT_FALSE(o.Raised);
  EXPECT_EQ(o.Data, "acb");
}

TEST(Unreduce, DamagedFollowerSets) {
  {
    TLsbWriter w;
    w.Put(40, 6);  // more followers than a set holds
    TDecodeOutcome o = Decode(2, w.Data() + std::string(64, '\0'), 10);
    EXPECT_EQ(o.Errors, std::vector<Integer>{kBadBlock});
  }
  {
    TLsbWriter w;
    for (int j = 255; j >= 0; j--) w.Put(3, 6).Put('b', 8).Put('c', 8).Put('d', 8);
    w.Put(0, 1).Put(3, 2);  // index 3 of a 3-follower set
    TDecodeOutcome o = Decode(2, w.Data(), 10);
    EXPECT_EQ(o.Errors, std::vector<Integer>{kBadBlock});
  }
}

// ---------------------------------------------------------------- explode

// A tree description: (count, length) runs.
void PutTree(TLsbWriter& w, const std::vector<std::pair<unsigned, unsigned>>& runs) {
  w.Put(static_cast<unsigned>(runs.size() - 1), 8);
  for (auto [count, length] : runs) w.Put(((count - 1) << 4) | (length - 1), 8);
}

TEST(Explode, DamagedTrees) {
  auto trees = [](std::vector<std::pair<unsigned, unsigned>> lengthRuns) {
    TLsbWriter w;
    PutTree(w, lengthRuns);
    PutTree(w, {{1, 1}});
    return w;
  };
  struct {
    const char* name;
    std::string data;
  } const cases[] = {
      {"three codes of one bit", trees({{3, 1}}).Data() + std::string(8, '\0')},
      {"more lengths than symbols", trees({{16, 7}, {16, 7}, {16, 7}, {16, 7}, {1, 7}}).Data() + std::string(8, '\0')},
      // Each tree holds one 1-bit code, on the 0 branch: a match whose
      // distance code starts with 1 meets an empty branch.
      {"empty branch met while decoding", trees({{1, 1}}).Put(0, 1).Put(0, 6).Put(1, 1).Data() + std::string(4, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDecodeOutcome o = Decode(6, c.data, 100);
    EXPECT_TRUE(o.Raised);
    EXPECT_EQ(o.Errors, std::vector<Integer>{kAmbiguous});
  }
}

TEST(Explode, TreeCountAndWindowShapeTheMatches) {
  // Two trees: lengths 64 symbols of 6 bits, distances 64 of 6 bits (complete).
  auto stream = [](bool literalTree) {
    TLsbWriter w;
    if (literalTree) PutTree(w, {{16, 8}, {16, 8}, {16, 8}, {16, 8}, {16, 8}, {16, 8}, {16, 8}, {16, 8},
                                 {16, 8}, {16, 8}, {16, 8}, {16, 8}, {16, 8}, {16, 8}, {16, 8}, {16, 8}});
    PutTree(w, {{16, 6}, {16, 6}, {16, 6}, {16, 6}});
    PutTree(w, {{16, 6}, {16, 6}, {16, 6}, {16, 6}});
    return w;
  };
  // With every symbol of one length, codes are assigned from the highest
  // symbol down: symbol s has code (count - 1 - s), sent most significant bit first.
  auto putCode = [](TLsbWriter& w, unsigned code, unsigned len) {
    for (unsigned i = len; i-- > 0;) w.Put((code >> i) & 1, 1);
  };
  for (bool big : {false, true}) {
    for (bool lit : {false, true}) {
      SCOPED_TRACE(testing::Message() << "8K " << big << " literal tree " << lit);
      TLsbWriter w = stream(lit);
      std::string want;
      for (char c : std::string("xyz")) {
        w.Put(1, 1);
        if (lit) {
          putCode(w, 255 - static_cast<unsigned char>(c), 8);
        } else {
          w.Put(static_cast<unsigned char>(c), 8);
        }
        want += c;
      }
      // Match: distance 3 (low bits 2, high 0), length symbol 1 -> 1 + MinMatch.
      w.Put(0, 1).Put(2, big ? 7 : 6);
      putCode(w, 63 - 0, 6);
      putCode(w, 63 - 1, 6);
      const unsigned minMatch = lit ? 3 : 2;
      for (unsigned i = 0; i < 1 + minMatch; i++) want += want[want.size() - 3];
      // Length symbol 63 takes 8 more bits: 63 + 5 + MinMatch, distance 1.
      w.Put(0, 1).Put(0, big ? 7 : 6);
      putCode(w, 63 - 0, 6);
      putCode(w, 0, 6);
      w.Put(5, 8);
      for (unsigned i = 0; i < 68 + minMatch; i++) want += want.back();
      Word flags = static_cast<Word>((big ? 2 : 0) | (lit ? 4 : 0));
      TDecodeOutcome o = Decode(6, w.Data(), static_cast<Integer>(want.size()), flags);
      EXPECT_FALSE(o.Raised) << o.Message;
      EXPECT_EQ(o.Data, want);
    }
  }
}

TEST(Explode, FarMatchAtTheStartCopiesZeros) {
  TLsbWriter w;
  PutTree(w, {{16, 6}, {16, 6}, {16, 6}, {16, 6}});
  PutTree(w, {{16, 6}, {16, 6}, {16, 6}, {16, 6}});
  auto putCode = [&](unsigned code) {
    for (unsigned i = 6; i-- > 0;) w.Put((code >> i) & 1, 1);
  };
  w.Put(0, 1).Put(63, 6);
  putCode(63 - 63);  // distance high 63: 4095 + 1 back
  putCode(63 - 3);   // length 3 + 2
  TDecodeOutcome o = Decode(6, w.Data(), 5);
  EXPECT_FALSE(o.Raised);
  EXPECT_EQ(o.Data, std::string(5, '\0'));
}

// Data whose last symbol ends on the last bit of its last byte: the bits are
// taken although the fetch that follows them finds no byte.
TEST(OldMethods, LastSymbolEndingOnTheLastBitDecodes) {
  const std::string text = "abcdefgh";
  TLsbWriter shrunk;
  for (char c : text) shrunk.Put(static_cast<unsigned char>(c), 9);  // 72 bits
  TLsbWriter imploded;  // two trees of 5 bytes each, then 8 literals of 9 bits
  PutTree(imploded, {{16, 6}, {16, 6}, {16, 6}, {16, 6}});
  PutTree(imploded, {{16, 6}, {16, 6}, {16, 6}, {16, 6}});
  for (char c : text) imploded.Put(1, 1).Put(static_cast<unsigned char>(c), 8);
  const struct {
    LongWord method;
    std::string data;
    size_t bytes;
  } cases[] = {
      {1, shrunk.Data(), 9},
      {2, PlainReduced(text), 192 + 8},
      {6, imploded.Data(), 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ASSERT_EQ(c.data.size(), c.bytes);
    TDecodeOutcome o = Decode(c.method, c.data, static_cast<Integer>(text.size()));
    EXPECT_FALSE(o.Raised) << o.Message;
    EXPECT_TRUE(o.Errors.empty());
    EXPECT_EQ(o.Data, text);
  }
}

}  // namespace
