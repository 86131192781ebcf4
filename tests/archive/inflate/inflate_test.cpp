// Inflate: streams made by zlib and by Info-ZIP zip decode to the original
// bytes and CRC, hand-made streams cover each block type and edge, and
// damaged streams end with their message.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/archive/inflate/deflate_writer.h"
#include "tests/archive/inflate/harness.h"
#include "tests/archive/inflate/sample_data.h"
#include "tests/archive/inflate/zip_reader.h"

namespace {

// Runs the Inflate decoder over raw deflate data and checks the bytes, CRC, write sizes, progress
// and error codes that come back. Streams come from zlib, from the zip program or from the bit
// writer, and most pass through Decode or DecodeEntry, which set up a reader, run one entry and
// collect the outcome. The decoder's state is global and its window outlives an entry, so a test
// that depends on old window contents resets it first and keeps its decodes in order. The table
// test calls the table builder directly and therefore owns the table list itself.
constexpr LongWord kDeflate = 8;
// In the cases below this code stands for an unknown block type, a bad stored block, an unusable
// symbol in a fixed-code block, and input that runs out.
constexpr Integer kBadBlock = 25109;
// In the cases below this code comes from custom-code blocks: lengths that make no usable code,
// too many lengths, or a symbol that cannot be used.
constexpr Integer kIncomplete = 25138;

// Raw deflate by zlib.
std::string ZlibDeflate(const std::string& in, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  // Negative window bits make zlib write raw deflate with a 32 KB window and no zlib header or
  // trailer, which is the form a zip entry holds.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
  // deflateBound leaves room for the whole result, so the single Z_FINISH call below can reach
  // Z_STREAM_END.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

LongWord ZlibCrc(const std::string& s) {
  return static_cast<LongWord>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Decodes with the exact original size and checks both bytes and CRC. The size is asserted first,
// so a short result is reported by its length; the contents are compared as a bool, which keeps a
// mismatch from printing the whole data.
void ExpectDecodes(const std::string& packed, const std::string& original, size_t readLimit = static_cast<size_t>(-1)) {
  TDecodeOutcome o = Decode(kDeflate, packed, static_cast<Integer>(original.size()), 0, readLimit);
  EXPECT_FALSE(o.Raised) << o.Message;
  EXPECT_TRUE(o.Errors.empty());
  ASSERT_EQ(o.Data.size(), original.size());
  EXPECT_TRUE(o.Data == original);
  EXPECT_EQ(o.Crc, ZlibCrc(original));
}

// The stream must raise and report exactly one error. The count is asserted before Errors[0] is
// read, since an empty vector has no first element.
void ExpectError(const std::string& packed, Integer code, Integer size = 1000) {
  TDecodeOutcome o = Decode(kDeflate, packed, size);
  EXPECT_TRUE(o.Raised);
  ASSERT_EQ(o.Errors.size(), 1u);
  EXPECT_EQ(o.Errors[0], code);
}

// ---------------------------------------------------------------- zlib

struct TZlibCase {
  const char* kind;
  size_t size;
};

class ZlibStreams : public ::testing::TestWithParam<TZlibCase> {};

std::string Sample(const TZlibCase& c) {
  std::string k = c.kind;
  if (k == "text") return sample::Text(c.size);
  if (k == "binary") return sample::Binary(c.size);
  // Any kind other than text and binary ends up here, so a new kind needs its own branch above.
  return sample::Random(c.size);
}

TEST_P(ZlibStreams, EveryLevelAndFixedCodesDecode) {
  const std::string data = Sample(GetParam());
  // Level 0 gives stored blocks and Z_FIXED gives fixed codes. Z_HUFFMAN_ONLY writes no matches,
  // and Z_RLE limits matches to distance 1, the closest overlap.
  struct {
    int level, strategy;
  } const modes[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY},
                     {9, Z_DEFAULT_STRATEGY}, {6, Z_FIXED},            {6, Z_HUFFMAN_ONLY},
                     {6, Z_RLE}};
  for (auto m : modes) {
    SCOPED_TRACE(testing::Message() << "level " << m.level << " strategy " << m.strategy);
    const std::string packed = ZlibDeflate(data, m.level, m.strategy);
    ExpectDecodes(packed, data);
    ExpectDecodes(packed, data, 4093);  // reads that end inside codes
  }
}

// The sizes include an empty entry, exactly one 32768-byte window and one byte more, where the
// decoder has to wrap to the start of the window.
INSTANTIATE_TEST_SUITE_P(Kinds, ZlibStreams,
                         ::testing::Values(TZlibCase{"text", 0}, TZlibCase{"text", 1}, TZlibCase{"text", 100},
                                           TZlibCase{"text", 32768}, TZlibCase{"text", 32769},
                                           TZlibCase{"text", 400000}, TZlibCase{"binary", 300000},
                                           TZlibCase{"random", 100000}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, and must be
                           // unique; kind and size together give names such as text_32769.
                           return std::string(info.param.kind) + "_" + std::to_string(info.param.size);
                         });

TEST(Inflate, OneByteReadsDecodeEveryBlockKind) {
  const std::string data = sample::Text(70000) + sample::Binary(50000);
  // With one byte per read, every header field, code and extra-bits field that crosses a byte has
  // to be put together from several reads. Level 0 covers stored blocks; the fixed codes follow
  // after the loop.
  for (int level : {0, 1, 9}) {
    SCOPED_TRACE(level);
    ExpectDecodes(ZlibDeflate(data, level), data, 1);
  }
  ExpectDecodes(ZlibDeflate(data, 6, Z_FIXED), data, 1);
}

TEST(Inflate, ReadsNeverPassTheEntrysData) {
  const std::string data = sample::Text(100000);
  for (int level : {0, 6}) {
    TMemReader r;
    const std::string packed = ZlibDeflate(data, level);
    // The bytes after the entry play the part of whatever follows it in an archive. The packed
    // size is passed explicitly below, because the default would count them as part of the entry.
    r.Input = packed + std::string(100, 'X');
    TDecodeOutcome o;
    DecodeEntry(r, kDeflate, static_cast<Integer>(data.size()), 0, o, static_cast<Integer>(packed.size()));
    EXPECT_FALSE(o.Raised);
    // Equality checks both directions: the entry's data is used up and none of the 100 extra bytes
    // is taken.
    EXPECT_EQ(r.InPos, packed.size());
    EXPECT_TRUE(r.Output == data);
  }
}

TEST(Inflate, StreamMixingAllBlockTypesByZlib) {
  // Stored, fixed-code and custom-code blocks in one stream.
  const std::string a = sample::Text(20000, 5), b = sample::Binary(20000, 6), c = sample::Text(30000, 7);
  z_stream z{};
  // Level 0 makes the first part stored; the two deflateParams calls then switch to fixed codes
  // and to custom codes.
  ASSERT_EQ(deflateInit2(&z, 0, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(200000, '\0');
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  auto feed = [&](const std::string& s, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    // The assertion returns only from this lambda, not from the test.
    ASSERT_NE(deflate(&z, flush), Z_STREAM_ERROR);
  };
  // Z_BLOCK ends the current block without padding to a byte boundary, so the next block may start
  // in the middle of a byte. Each part is flushed before the parameters change, which keeps it in
  // blocks of its own kind.
  feed(a, Z_BLOCK);
  ASSERT_EQ(deflateParams(&z, 6, Z_FIXED), Z_OK);
  feed(b, Z_BLOCK);
  ASSERT_EQ(deflateParams(&z, 9, Z_DEFAULT_STRATEGY), Z_OK);
  feed(c, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  ExpectDecodes(out, a + b + c);
  ExpectDecodes(out, a + b + c, 1);
}

// ---------------------------------------------------------------- Info-ZIP zip

TEST(Inflate, ArchivesMadeByZipDecode) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("inflate_zip_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string text = sample::Text(200000, 11), bin = sample::Binary(150000, 12);
  std::ofstream(dir / "text.txt", std::ios::binary) << text;
  std::ofstream(dir / "data.bin", std::ios::binary) << bin;
  for (const char* level : {"-1", "-6", "-9"}) {
    SCOPED_TRACE(level);
    const fs::path zip = dir / "t.zip";
    // zip updates an archive that already exists, so the one from the previous level has to go
    // first.
    fs::remove(zip);
    const std::string cmd = "cd '" + dir.string() + "' && zip -q " + level + " t.zip text.txt data.bin";
    if (std::system(cmd.c_str()) != 0) {
      // GTEST_SKIP returns from the test at once, so the directory is removed before it.
      fs::remove_all(dir);
      GTEST_SKIP() << "zip is not available";
    }
    std::ifstream f(zip, std::ios::binary);
    const std::string archive((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto entries = ReadZipEntries(archive);
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
      SCOPED_TRACE(e.name);
      ASSERT_EQ(e.method, kDeflate);
      // Entries are matched by name, so their order in the archive does not matter.
      const std::string& want = e.name == "text.txt" ? text : bin;
      TDecodeOutcome o = Decode(kDeflate, e.data, e.unpackedSize);
      EXPECT_FALSE(o.Raised);
      EXPECT_TRUE(o.Data == want);
      EXPECT_EQ(o.Crc, e.crc);
    }
  }
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- hand-made streams

TEST(Inflate, StoredBlockOfLengthZeroWritesNothing) {
  TBitWriter w;
  // An empty stored block still carries LEN 0 and NLEN 0xFFFF. The decoder must go on to the next
  // block rather than take a zero count for the end of the data.
  StoredBlock(w, false, "");
  const TCodes lit = FixedLiteralCodes(), dist = FixedDistanceCodes();
  BlockHeader(w, true, 1);
  TBlockWriter b{w, lit, dist};
  b.Literals("hi");
  b.End();
  ExpectDecodes(w.Data(), "hi");
}

TEST(Inflate, MatchAtFullWindowDistanceWithLength258) {
  // 32768 bytes fill the window exactly, so distance 32768 is valid from the next byte on and
  // points at the oldest byte, head[0].
  const std::string head = sample::Random(32768, 21);
  TBitWriter w;
  StoredBlock(w, false, head);
  const TCodes lit = FixedLiteralCodes(), dist = FixedDistanceCodes();
  BlockHeader(w, true, 1);
  TBlockWriter b{w, lit, dist};
  b.Match(258, 32768);
  // After the first match 258 more bytes are out, so the same distance now points at head[258].
  b.Match(3, 32768);
  b.End();
  const std::string want = head + head.substr(0, 258) + head.substr(258, 3);
  ExpectDecodes(w.Data(), want);
  ExpectDecodes(w.Data(), want, 1);
}

TEST(Inflate, OverlappingMatchesRepeatTheirPattern) {
  const TCodes lit = FixedLiteralCodes(), dist = FixedDistanceCodes();
  TBitWriter w;
  BlockHeader(w, true, 1);
  TBlockWriter b{w, lit, dist};
  std::string want;
  for (unsigned d = 1; d <= 20; d++) {
    // Writing d fresh literals first makes the last d bytes the pattern that the matches at
    // distance d repeat. The whole output is 8870 bytes, so no copy here wraps around the window.
    const std::string seed = sample::Text(d, d);
    b.Literals(seed);
    want += seed;
    for (unsigned len : {3u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 258u}) {
      b.Match(len, d);
      // Appending one byte at a time lets a copy read bytes it has just written, as deflate
      // requires when the length exceeds the distance: with \"ab\" before it, length 3 at distance
      // 2 adds \"aba\".
      for (unsigned i = 0; i < len; i++) want += want[want.size() - d];
    }
  }
  b.End();
  ExpectDecodes(w.Data(), want);
}

TEST(Inflate, EntryEndingAtTheWindowBoundaryIsWrittenInOnePiece) {
  for (size_t size : {size_t{32768}, size_t{65536}}) {
    const std::string data = sample::Text(size, 3);
    TMemReader r;
    r.Input = ZlibDeflate(data, 6);
    TDecodeOutcome o;
    DecodeEntry(r, kDeflate, static_cast<Integer>(size), 0, o);
    EXPECT_TRUE(o.Data == data);
    // One write of 32768 bytes per full window, so one for 32768 and two for 65536. An extra empty
    // write at the end, or a window sent in pieces, would fail here.
    EXPECT_EQ(r.WriteSizes, std::vector<Integer>(size / 32768, 32768));
    EXPECT_EQ(r.EntryUnpackedLeft, 0);
  }
}

TEST(Inflate, DistanceBeforeTheEntryReadsTheWindowAsItIs) {
  // Clears what earlier tests left in the global window; without it the check for zeros would
  // depend on the order of tests.
  QorinflateState.Reset();
  const TCodes lit = FixedLiteralCodes(), dist = FixedDistanceCodes();
  auto stream = [&](bool withLiterals) {
    TBitWriter w;
    BlockHeader(w, true, 1);
    TBlockWriter b{w, lit, dist};
    if (withLiterals) b.Literals("0123456789");
    // Without literals this match starts at window position 0 and reads positions 32758 to 32767.
    // With ten literals before it, it stays inside the entry.
    b.Match(10, 10);
    b.End();
    return w.Data();
  };
  // Nothing decoded since the start: zeros.
  EXPECT_EQ(Decode(kDeflate, stream(false), 10).Data, std::string(10, '\0'));
  EXPECT_EQ(Decode(kDeflate, stream(true), 20).Data, "01234567890123456789");
  // Each entry starts at window position 0, so it reaches back into the end of
  // the window: the tail of an earlier entry of 32768 bytes.
  const std::string full = sample::Random(32768, 8);
  // This decode must come directly before the next check, since it fills the whole window and so
  // leaves its last ten bytes where the match reads them.
  EXPECT_TRUE(Decode(kDeflate, ZlibDeflate(full, 1), 32768).Data == full);
  EXPECT_EQ(Decode(kDeflate, stream(false), 10).Data, full.substr(32758));
}

TEST(Inflate, FixedBlocksAroundACustomBlockUseTheFixedCodes) {
  const TCodes lit = FixedLiteralCodes(), dist = FixedDistanceCodes();
  TBitWriter w;
  BlockHeader(w, false, 1);
  TBlockWriter f1{w, lit, dist};
  f1.Literals("abc");
  f1.Match(5, 3);
  f1.End();
  // Custom block: literals 'x','y' and end of block, distance code of one length-1 code.
  std::vector<unsigned> ll(257, 0), dl(1, 1);
  // Lengths 1, 2 and 2 make a complete code: 1/2 + 1/4 + 1/4. The codes are x = 0, y = 10 and end
  // of block = 11.
  ll['x'] = 1;
  ll['y'] = 2;
  ll[256] = 2;
  TCustomHeader h;
  h.Put(w, false, ll, dl);
  const TCodes clit(ll), cdist(dl);
  TBlockWriter c{w, clit, cdist};
  c.Literals("xyyx");
  c.End();
  BlockHeader(w, true, 1);
  TBlockWriter f2{w, lit, dist};
  f2.Literals("Z");
  // Thirteen bytes are out by now, so distance 5 starts at byte 8, the \"xyyx\" of the custom
  // block: matches reach across block borders.
  f2.Match(4, 5);
  f2.End();
  ExpectDecodes(w.Data(), "abcabcabxyyxZxyyx");
}

TEST(Inflate, CustomBlockEdges) {
  // HLIT 31 and HDIST 31: 288 and 32 lengths; symbols 286/287 and distances 30/31
  // have lengths but are not used.
  {
    std::vector<unsigned> ll(288, 0), dl(32, 5);
    // Symbols 0 to 223 get 8 bits and 224 to 287 get 9, so literals use the short codes while end
    // of block and match lengths use the long ones.
    for (unsigned i = 0; i < 288; i++) ll[i] = i < 224 ? 8 : 9;  // 224/256 + 64/512: complete
    TBitWriter w;
    TCustomHeader().Put(w, true, ll, dl);
    const TCodes lit(ll), dist(dl);
    TBlockWriter b{w, lit, dist};
    b.Literals("hello");
    b.Match(6, 5);
    b.End();
    ExpectDecodes(w.Data(), "hellohelloh");
  }
  // A block of literals only: no distance code at all.
  {
    std::vector<unsigned> ll(257, 0), dl(1, 0);
    ll['a'] = 1;
    ll[256] = 1;
    TBitWriter w;
    TCustomHeader().Put(w, true, ll, dl);
    // The block writer needs some distance code to refer to; nothing is written with this one, as
    // the block has no matches.
    const TCodes lit(ll), dist(std::vector<unsigned>{1});
    TBlockWriter b{w, lit, dist};
    b.Literals("aaa");
    b.End();
    ExpectDecodes(w.Data(), "aaa");
  }
}

// The last end-of-block code may end exactly at the last byte, whether it is
// shorter or longer than the first-level lookup width.
TEST(Inflate, EndOfBlockEndingOnTheLastBitNeedsNoMoreInput) {
  for (unsigned eobLen : {1u, 2u, 11u, 15u}) {
    SCOPED_TRACE(eobLen);
    // Literal 'a' .. and EOB with lengths making a complete code.
    std::vector<unsigned> ll(257, 0), dl(1, 0);
    // The lengths always add up to a complete code. For eobLen 11, the letters a to j take 1 to 10
    // bits, and z and end of block take 11 each: 1023/1024 + 2/2048 = 1.
    ll[256] = eobLen;
    // Fill the other lengths 1..eobLen: one code each of 1..eobLen-1 and two of eobLen.
    for (unsigned l = 1; l < eobLen; l++) ll['a' + l - 1] = l;
    ll['z'] = eobLen;
    if (eobLen == 1) ll['z'] = 1;
    TBitWriter w;
    TCustomHeader().Put(w, true, ll, dl);
    const TCodes lit(ll), dist(std::vector<unsigned>{1});
    TBlockWriter b{w, lit, dist};
    std::string want;
    // Pad with literals so that the end-of-block code ends on a byte boundary.
    const std::string pad = eobLen == 1 ? "z" : "a";  // the literal with a 1-bit code
    // The pad literal has a one-bit code, so each step moves the end by one bit and the loop stops
    // after at most seven. If 16 bits are written and eobLen is 11, five pads bring the end to bit
    // 32.
    while ((w.BitCount() + eobLen) % 8 != 0) {
      b.Literals(pad);
      want += pad;
    }
    b.End();
    ASSERT_EQ(w.BitCount() % 8, 0u);
    ExpectDecodes(w.Data(), want);
    // With one-byte reads, a decoder that asks for a full lookup's worth of bits before the last
    // code would run out of input and fail.
    ExpectDecodes(w.Data(), want, 1);
  }
}

// ---------------------------------------------------------------- damaged streams

TEST(Inflate, DamagedStreamsEndWithTheirMessage) {
  const TCodes lit = FixedLiteralCodes(), dist = FixedDistanceCodes();
  // Builds one last block with fixed codes whose symbols come from body. No end-of-block code is
  // added, so body writes it where a case wants one.
  auto fixed = [&](auto body) {
    TBitWriter w;
    BlockHeader(w, true, 1);
    TBlockWriter b{w, lit, dist};
    body(w, b);
    return w.Data();
  };
  // The same for a custom-code block. TCodes does not check its lengths, so codes that are
  // over-subscribed or incomplete can be sent as well.
  auto custom = [&](std::vector<unsigned> ll, std::vector<unsigned> dl, auto body) {
    TBitWriter w;
    TCustomHeader().Put(w, true, ll, dl);
    const TCodes l(ll), d(dl);
    TBlockWriter b{w, l, d};
    body(w, b, l, d);
    return w.Data();
  };
  // A valid pair of codes, so that a case which spoils one part fails for that part alone: a = 0,
  // end of block = 10, length 3 = 11, and two distance codes of one bit.
  std::vector<unsigned> okLit(258, 0), okDist{1, 1};
  okLit['a'] = 1;
  okLit[256] = 2;
  okLit[257] = 2;  // length 3

  const std::string text = sample::Text(50000);
  const std::string z6 = ZlibDeflate(text, 6);
  struct {
    const char* name;
    std::string data;
    Integer code;
  } const cases[] = {
      {"no data at all", "", kBadBlock},
      {"block type 3", std::string(1, '\x07'), kBadBlock},
      {"stored NLEN not the complement of LEN", std::string("\x01\x05\x00\x00\x00", 5), kBadBlock},
      {"stored block cut short", std::string("\x01\x05\x00\xFA\xFFhel", 8), kBadBlock},
      {"truncated zlib stream", z6.substr(0, z6.size() / 2), kBadBlock},
      {"stream without a last block", std::string("\x00\x00\x00\xFF\xFF", 5), kBadBlock},
      {"fixed literal/length 286", fixed([&](TBitWriter&, TBlockWriter& b) { b.lit.Put(b.w, 286); }), kBadBlock},
      {"fixed literal/length 287", fixed([&](TBitWriter&, TBlockWriter& b) { b.lit.Put(b.w, 287); }), kBadBlock},
      {"fixed distance 30", fixed([&](TBitWriter& w, TBlockWriter& b) {
         // Two literals come first, so there is output to reach back into and the distance symbol
         // is what the decoder must refuse.
         b.Literals("ab");
         b.lit.Put(w, 257);
         b.dist.Put(w, 30);
       }),
       kBadBlock},
      {"fixed distance 31", fixed([&](TBitWriter& w, TBlockWriter& b) {
         b.Literals("ab");
         b.lit.Put(w, 257);
         b.dist.Put(w, 31);
         b.End();
       }),
       kBadBlock},
      {"incomplete code-length code",
       [] {
         TBitWriter w;
         BlockHeader(w, true, 2);
         w.Put(0, 5);
         w.Put(0, 5);
         // A count field of 0 means four code-length lengths, for symbols 16, 17, 18 and 0. Two
         // codes of 2 bits fill only half of the code space.
         w.Put(0, 4);
         w.Put(2, 3);  // 16
         w.Put(2, 3);  // 17
         w.Put(0, 3);
         w.Put(0, 3);
         // The zero bytes keep the input from ending first, which would be reported with the other
         // code.
         return w.Data() + std::string(8, '\0');
       }(),
       kIncomplete},
      {"over-subscribed literal/length code",
       custom(std::vector<unsigned>(257, 1), okDist, [](auto&, auto&, auto&, auto&) {}), kIncomplete},
      {"incomplete literal/length code",
       [&] {
         std::vector<unsigned> ll(257, 0);
         ll['a'] = 2;
         ll[256] = 2;
         return custom(ll, okDist, [](TBitWriter& w, auto&, auto&, auto&) { w.Put(0, 8); });
       }(),
       kIncomplete},
      {"incomplete distance code",
       custom(okLit, std::vector<unsigned>{2, 2}, [](TBitWriter& w, auto&, auto&, auto&) { w.Put(0, 8); }),
       kIncomplete},
      {"all literal/length lengths zero",
       custom(std::vector<unsigned>(257, 0), okDist, [](TBitWriter& w, auto&, auto&, auto&) { w.Put(0, 8); }),
       kIncomplete},
      {"repeat past the lengths",
       [] {
         // Written by hand because TCustomHeader::Put sends each length as a plain symbol and
         // cannot produce repeats.
         TBitWriter w;
         TCustomHeader h;
         BlockHeader(w, true, 2);
         w.Put(0, 5);  // 257
         w.Put(0, 5);  // 1
         w.Put(15, 4);
         static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
         for (unsigned i = 0; i < 19; i++) w.Put(h.cl.len[order[i]], 3);
         h.cl.Put(w, 18);
         w.Put(127, 7);  // 138 zeros
         h.cl.Put(w, 18);
         w.Put(127, 7);  // 276 > 258
         return w.Data() + std::string(4, '\0');
       }(),
       kIncomplete},
      {"custom literal/length 286 used",
       [&] {
         std::vector<unsigned> ll(287, 0);
         ll['a'] = 1;
         ll[256] = 2;
         // The code itself is complete, so the tables can be built; the error comes only when
         // symbol 286 is read. CustomBlockEdges shows the same symbol being accepted while unused.
         ll[286] = 2;
         return custom(ll, okDist, [](TBitWriter&, TBlockWriter& b, auto&, auto&) {
           b.Literals("a");
           b.lit.Put(b.w, 286);
         });
       }(),
       kIncomplete},
      {"custom distance 30 used",
       [&] {
         std::vector<unsigned> dl(31, 0);
         dl[0] = 1;
         // Distances 0 and 30 share a complete one-bit code, so again only the use of symbol 30 is
         // wrong.
         dl[30] = 1;
         return custom(okLit, dl, [](TBitWriter& w, TBlockWriter& b, auto&, auto&) {
           b.Literals("aa");
           b.lit.Put(w, 257);
           b.dist.Put(w, 30);
         });
       }(),
       kIncomplete},
      {"length code without a distance code",
       custom(okLit, std::vector<unsigned>{0}, [](TBitWriter& w, TBlockWriter& b, auto&, auto&) {
         b.Literals("a");
         b.lit.Put(w, 257);
         // Sixteen more bits follow the length code, so the decoder finds input where a distance
         // would be and fails on the absent code instead.
         w.Put(0, 16);
       }),
       kIncomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(c.data, c.code);
  }
}

TEST(Inflate, StoredMismatchDropsThePendingBytes) {
  TBitWriter w;
  StoredBlock(w, false, "kept?");
  BlockHeader(w, true, 0);
  w.Align();
  w.Put(3, 16);
  // The complement of 3 would be 0xFFFC.
  w.Put(3, 16);  // NLEN wrong
  TDecodeOutcome o = Decode(kDeflate, w.Data(), 8);
  EXPECT_TRUE(o.Raised);
  EXPECT_EQ(o.Errors, std::vector<Integer>{kBadBlock});
  // The five bytes of the valid first block do not fill a window, so they were not yet written
  // when the error was raised, and they do not reach the output afterwards.
  EXPECT_EQ(o.Data, "");
}

TEST(Inflate, FirstRepeatOfPreviousLengthRepeatsZeros) {
  // Code-length symbol 16 at the very start repeats the initial previous length 0.
  TBitWriter w;
  TCustomHeader h;
  BlockHeader(w, true, 2);
  w.Put(0, 5);
  w.Put(0, 5);
  w.Put(15, 4);
  static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (unsigned i = 0; i < 19; i++) w.Put(h.cl.len[order[i]], 3);
  std::vector<unsigned> ll(257, 0);
  ll['b'] = 1;
  ll[256] = 1;
  h.cl.Put(w, 16);
  // Symbol 16 repeats 3 to 6 times, the two extra bits being added to 3. Six of the 257 lengths
  // are covered this way, so the loop below starts at 6.
  w.Put(3, 2);  // 6 zeros
  for (unsigned i = 6; i < 257; i++) h.cl.Put(w, ll[i]);
  h.cl.Put(w, 1);  // distance: one code of length 1
  const TCodes lit(ll);
  lit.Put(w, 'b');
  lit.Put(w, 'b');
  lit.Put(w, 256);
  ExpectDecodes(w.Data(), "bb");
}

// ---------------------------------------------------------------- tables

TEST(HuffmanTable, ResultsAndWidths) {
  // BuildHuffmanTable records its tables in this list. No entry is being decoded here, so the test
  // creates the list and deletes it at the end.
  QorinflateState.TableList = new TList;
  // A result of 0 means a usable code, 1 an incomplete one and 2 an over-subscribed one. L goes in
  // as the requested width and comes back as the width actually used.
  struct {
    std::vector<unsigned> lengths;
    Integer request;
    int result;
    Integer width;
  } const cases[] = {
      {{2, 1, 3, 3}, 7, 0, 3},             // complete; width limited by the longest code
      {{1, 1, 1}, 7, 2, 0},                // over-subscribed
      {{2, 2, 2}, 7, 1, 2},                // incomplete
      {{1}, 7, 0, 1},                      // one code of length 1 counts as complete
      {{0, 0, 0}, 7, 0, 0},                // no codes: no table
      {std::vector<unsigned>(30, 5), 5, 1, 5},  // the fixed distance code
  };
  for (const auto& c : cases) {
    THuft* t = nullptr;
    Integer L = c.request;
    const Word base[32] = {};
    const Byte extra[32] = {};
    int res = BuildHuffmanTable(c.lengths.data(), static_cast<unsigned>(c.lengths.size()), 0, base, extra, t, L);
    EXPECT_EQ(res, c.result);
    // For an over-subscribed code only the result is checked. An incomplete code still yields a
    // table: 30 codes of 5 bits leave two of 32 patterns free.
    if (res != 2) {
      EXPECT_EQ(L, c.width);
      EXPECT_EQ(t != nullptr, c.width != 0);
    }
  }
  // Every table is recorded, sub-tables included: one code of 1 bit, 255 of
  // 9 bits and 8 of 12 bits (complete) give a 9-bit first level and one
  // 3-bit sub-table below its last pattern.
  ReleaseTables();
  std::vector<unsigned> deep{1};
  deep.insert(deep.end(), 255, 9);
  deep.insert(deep.end(), 8, 12);
  THuft* t = nullptr;
  Integer L = 9;
  // The 264 symbols all lie below 300 and come out as literals, so no base or extra-bits arrays
  // are passed.
  EXPECT_EQ(BuildHuffmanTable(deep.data(), static_cast<unsigned>(deep.size()), 300, nullptr, nullptr, t, L), 0);
  EXPECT_EQ(L, 9);
  ASSERT_EQ(QorinflateState.TableList->Count(), 2);
  // Symbol 0 has the one-bit code 0, so index 0 resolves to it after a single bit.
  EXPECT_EQ(t[0].Op, kOpLiteral);
  EXPECT_EQ(t[0].Bits, 1);
  // Index 511 is nine one-bits, the prefix shared by the eight 12-bit codes. The remaining 12 - 9
  // = 3 bits select an entry in the sub-table.
  EXPECT_EQ(t[511].Op, 16 + 3);  // link
  EXPECT_EQ(t[511].Next[0].Bits, 3);
  ReleaseTables();
  // ReleaseTables empties the list but leaves the list object in place, so it is deleted
  // separately.
  EXPECT_EQ(QorinflateState.TableList->Count(), 0);
  delete QorinflateState.TableList;
  QorinflateState.TableList = nullptr;
}

// ---------------------------------------------------------------- cancel

TEST(Inflate, CancelDuringDecodingStopsQuietly) {
  const std::string data = sample::Text(500000, 9);
  for (int level : {0, 6}) {
    TMemReader r;
    r.Input = ZlibDeflate(data, level);
    int reports = 0;
    r.OnProgress = [&](TObject*, Byte, Byte) {
      // Cancelling at the second report means that two full windows have already been written,
      // which is the lower bound checked below.
      if (++reports == 2) r.SetCancel(true);
    };
    TDecodeOutcome o;
    DecodeEntry(r, kDeflate, static_cast<Integer>(data.size()), 0, o);
    EXPECT_TRUE(o.Errors.empty());
    EXPECT_TRUE(r.Cancel);
    EXPECT_GE(o.Data.size(), 2u * 32768);
    EXPECT_LT(o.Data.size(), data.size());
    EXPECT_TRUE(data.compare(0, o.Data.size(), o.Data) == 0);
    // Bounds how much input is still read, so the decoder cannot run on through the rest of the
    // stream after the cancel.
    EXPECT_LE(r.Reads, 4);
  }
}

TEST(Inflate, ProgressReportsEveryWindow) {
  const std::string data = sample::Binary(200000, 4);
  TMemReader r;
  r.Input = ZlibDeflate(data, 9);
  std::vector<int> percents;
  r.OnProgress = [&](TObject*, Byte file, Byte) { percents.push_back(file); };
  TDecodeOutcome o;
  DecodeEntry(r, kDeflate, static_cast<Integer>(data.size()), 0, o);
  // 6 * 32768 = 196608 bytes leave 3392 for the last report.
  ASSERT_EQ(percents.size(), 7u);  // six full windows and the final flush
  EXPECT_EQ(percents.front(), CalcProgress(32768, 200000));
  EXPECT_EQ(percents.back(), 100);
  EXPECT_EQ(r.BytesLeft, 0);
}

}  // namespace

namespace {

// A spanned set whose entry goes on past the data at hand: the next disk is
// asked for (disk 1 follows the disk 0 in the drive); without a handler, or
// when the handler leaves Cancel set, the entry ends with Cancel set and no
// OnError.
class TSpannedReader : public TMemReader {
public:
  // The archive type is the only difference from TMemReader; bytes still come from the Input
  // string.
  TSpannedReader() { FArcType = atZipMV; }
};

TEST(Inflate, NextDiskRequestCancelledEndsTheEntryWithoutError) {
  for (bool handler : {false, true}) {
    SCOPED_TRACE(handler);
    const std::string data = sample::Text(100000, 13);
    const std::string packed = ZlibDeflate(data, 6);
    TSpannedReader r;
    std::vector<std::string> asked;
    if (handler)
      r.OnGetZipNextDisk = [&](TObject*, const AnsiString& volume, bool& cancel) {
        EXPECT_TRUE(cancel);  // preset: the handler clears it to go on
        asked.push_back(volume);
      };
    // Half the data is at hand while the packed size passed below is the full one, so the reader
    // runs dry with the entry still expecting input.
    r.Input = packed.substr(0, packed.size() / 2);
    TDecodeOutcome o;
    DecodeEntry(r, kDeflate, static_cast<Integer>(data.size()), 0, o, static_cast<Integer>(packed.size()));
    // The entry ends through an exception although no error is reported, so a caller has to look
    // at Cancel to tell this from damage.
    EXPECT_TRUE(o.Raised);
    EXPECT_TRUE(r.Cancel);
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_GT(r.Output.size(), 0u);
    EXPECT_TRUE(data.compare(0, r.Output.size(), r.Output) == 0);
    // The handler is asked once and not again after it leaves cancel set.
    EXPECT_EQ(asked, handler ? std::vector<std::string>{"1"} : std::vector<std::string>{});
  }
}

}  // namespace
