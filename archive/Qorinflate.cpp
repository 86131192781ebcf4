// Inflate (RFC 1951) and the older ZIP methods.
//
// Notes that hold throughout:
// - Bits arrive least significant first; a Huffman code's first bit is bit 0
//   of the table index.
// - Every count taken from the data is bounded before it indexes anything:
//   window positions are taken modulo 32768, table walks stop at invalid
//   entries, and lengths never pass the arrays they fill.
// - The hot loop of inflate (FastCodes) runs only while the input buffer
//   holds at least 8 more bytes; it reads whole words ahead inside the buffer
//   and gives back the bytes it did not use, so the byte accounting stays
//   that of the byte-wise reader.
#include "archive/Qorinflate.h"

#include <algorithm>
#include <cstring>

#include "archive/Err_msgs.h"


TQorinflateState QorinflateState;

namespace {

TQorinflateState& S = QorinflateState;

constexpr Integer kBadBlock = 25109;
constexpr Integer kIncompleteCodeSet = 25138;
constexpr Integer kAmbiguousTree = 25293;
constexpr Integer kStackOverflow = 25298;

constexpr unsigned kWindowMask = kWindowSize - 1;
static_assert((kWindowSize & kWindowMask) == 0, "window size must be a power of two");

// ---- Glue to the reader ----

[[noreturn]] void Fail(TUnBase* r, Integer id) {
  r->RaiseError(&E_RAISE::Raise, r->OutFileName, "", "0", id);
  E_RAISE::Raise(LoadStr(id));  // not reached: RaiseError raises
}

// ---- Constant tables (RFC 1951 3.2.5, 3.2.7) ----

// Literal/length symbols 257..287: 286 and 287 decode as invalid codes.
constexpr Word kLengthBase[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                                  35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr Byte kLengthExtra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                   3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, kOpInvalid, kOpInvalid};
// Distance symbols 0..31: 30 and 31 decode as invalid codes.
constexpr Word kDistBase[32] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129, 193,
                                257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0, 0};
constexpr Byte kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,          6,
                                 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, kOpInvalid, kOpInvalid};
static_assert(kLengthBase[28] == 258 && kLengthExtra[28] == 0 && kLengthExtra[27] == 5);
static_assert(kDistBase[29] == 24577 && kDistExtra[29] == 13 && kDistBase[4] == 5 && kDistExtra[4] == 1);
// Order of the code-length-code lengths.
constexpr Byte kBorder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr LongWord Mask(unsigned n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }

constexpr unsigned kLBits = 9;   // custom-code literal/length lookup width
constexpr unsigned kDBits = 6;   // custom-code distance lookup width
constexpr unsigned kFixedLBits = 7;
constexpr unsigned kFixedDBits = 5;
constexpr unsigned kCodeLenBits = 7;
constexpr unsigned kMaxCodeLength = 16;

}  // namespace

// ===================================================================
// State
// ===================================================================

void TQorinflateState::FreeMethodArrays() {
  SlideWindow.reset();
  CodeTable.reset();
  FreeCodes.reset();
  CodeStack.reset();
  FollowerSets.reset();
  LengthTree.reset();
  DistanceTree.reset();
  LiteralTree.reset();
  LengthEntries.reset();
}

void TQorinflateState::Reset() {
  ReleaseTables();
  delete TableList;
  TableList = nullptr;
  FreeMethodArrays();
  std::memset(InputBuffer, 0, sizeof InputBuffer);
  std::memset(OutputWindow, 0, sizeof OutputWindow);
  InputFill = InputPos = 0;
  EndOfInput = false;
  WindowPos = 0;
  BitBuffer = 0;
  BitCount = 0;
  FixedLiteralBits = FixedDistanceBits = 0;
  LsbByte = LsbBitsLeft = 0;
  LsbFirst = false;
  OutputCount = 0;
  SlideSize = SlidePos = 0;
  ExpandState = 0;
  NextFree = StackTop = 0;
  MatchByte = 0;
  MatchLength = 0;
  EntryCount = LiteralNextNode = LengthNextNode = DistanceNextNode = 0;
  TreeCount = MinMatch = 0;
}

// ===================================================================
// Input
// ===================================================================

Byte ReadInputByte(TUnBase* reader, File& InFile) {
  Byte result = 0;
  if (reader->Cancel) reader->EntryBytesLeft = 0;  // a cancel ends the input at the next request
  if (reader->EntryBytesLeft <= 0) {
    S.InputFill = 0;
  } else {
    if (S.InputPos >= S.InputFill) {
      const Integer want = Min(reader->EntryBytesLeft, kInputSize);
      Integer got = reader->ReadBlock(InFile, nullptr, S.InputBuffer, (reader->EntryRecord.BitFlag & 1) != 0, 0,
                                      want, dtData);
      S.InputFill = std::clamp<Integer>(got, 0, want);  // a reader never hands us more than asked
      S.InputPos = 0;
    }
    if (S.InputFill >= 1) {
      result = S.InputBuffer[S.InputPos++];
      reader->EntryBytesLeft--;
    }
  }
  S.EndOfInput = (S.InputFill == 0);
  return result;
}

// ===================================================================
// Output
// ===================================================================

namespace {

// Writes out Count bytes of OutputWindow with progress; WindowPos := 0.
void WriteOut(TUnBase* reader, File& OutFile, Integer Count) {
  Integer n = reader->ExtractWriteBlock(OutFile, nullptr, S.OutputWindow, false, 32, Count, dtData);
  reader->BytesLeft -= n;
  reader->EntryUnpackedLeft -= n;
  const Integer U = reader->EntryRecord.UnpackedSize;
  reader->DoBranchProgress(U - reader->EntryUnpackedLeft, U, reader->UnpackedTotal);
  S.WindowPos = 0;
}

}  // namespace

void FlushOutput(TUnBase* reader, File& OutFile) {
  const Integer pending = S.WindowPos;
  S.WindowPos = 0;  // a failed write is not tried again
  if (pending > 0) WriteOut(reader, OutFile, pending);
}

// ===================================================================
// Huffman tables
// ===================================================================

namespace {

THuft* NewTable(unsigned entries) {
  if (!S.TableList) S.TableList = new TList;
  auto* t = new THuft[entries];
  for (unsigned i = 0; i < entries; i++) t[i] = THuft{kOpInvalid, 1, 0, nullptr};
  auto* rec = new TTableRec{t, static_cast<Word>(std::min<size_t>(entries * sizeof(THuft), 0xFFFF))};
  try {
    S.TableList->Add(rec);
  } catch (...) {
    delete rec;
    delete[] t;
    throw;
  }
  return t;
}

// Frees the tables recorded from index `from` on.
void ReleaseTablesFrom(int from) {
  if (!S.TableList) return;
  for (int i = S.TableList->Count() - 1; i >= from; i--) {
    auto* rec = static_cast<TTableRec*>(S.TableList->Get(i));
    S.TableList->Delete(i);
    if (rec) {
      delete[] rec->Table;
      delete rec;
    }
  }
}

}  // namespace

void ReleaseTables() {
  ReleaseTablesFrom(0);
  S.FixedLiteralTable = S.FixedDistanceTable = nullptr;
  S.FixedLiteralBits = S.FixedDistanceBits = 0;
}

int BuildHuffmanTable(const unsigned* lengths, unsigned n, unsigned s, const Word* base, const Byte* extra,
                      THuft*& table, Integer& L) {
  table = nullptr;
  constexpr unsigned kMaxSymbols = 320;
  if (n > kMaxSymbols) return 2;
  unsigned count[kMaxCodeLength + 1] = {};
  for (unsigned i = 0; i < n; i++) count[std::min(lengths[i], kMaxCodeLength)]++;
  if (count[0] == n) {
    L = 0;
    return 0;
  }

  unsigned kmin = 1, kmax = kMaxCodeLength;
  while (count[kmin] == 0) kmin++;
  while (count[kmax] == 0) kmax--;
  unsigned l = std::clamp<unsigned>(static_cast<unsigned>(std::max<Integer>(L, 0)), kmin, kmax);

  // Symbols sorted by length, then by number.
  unsigned offs[kMaxCodeLength + 1];
  offs[1] = 0;
  for (unsigned j = 1; j < kMaxCodeLength; j++) offs[j + 1] = offs[j] + count[j];
  unsigned sorted[kMaxSymbols];
  const unsigned nsorted = n - count[0];
  for (unsigned i = 0; i < n; i++) {
    unsigned len = std::min(lengths[i], kMaxCodeLength);
    if (len) sorted[offs[len]++] = i;
  }

  // Over-subscription; the patterns left over become codes without a symbol.
  int y = 1 << kmin;
  for (unsigned j = kmin; j < kmax; j++, y <<= 1)
    if ((y -= static_cast<int>(count[j])) < 0) return 2;
  if ((y -= static_cast<int>(count[kmax])) < 0) return 2;
  count[kmax] += static_cast<unsigned>(y);

  const unsigned E = n > 256 ? std::min(lengths[256], kMaxCodeLength) : kMaxCodeLength;

  // Tables are opened down the path of the current code: lvlBits[h] is the
  // width of the table at level h, lvlTable[h] the table, lvlCode[h] the code
  // prefix it belongs to.
  unsigned lvlBits[kMaxCodeLength + 1];
  THuft* lvlTable[kMaxCodeLength + 1];
  unsigned lvlCode[kMaxCodeLength + 1] = {};
  int h = -1;        // current level, none yet
  unsigned w = 0;    // code bits handled by the levels above h
  unsigned code = 0; // current code, bit-reversed (first bit lowest)
  unsigned tsize = 0;
  unsigned p = 0;    // next symbol in sorted
  THuft* q = nullptr;

  for (unsigned k = kmin; k <= kmax; k++) {
    for (unsigned a = count[k]; a-- > 0;) {
      // Open tables down to the one in which this code ends.
      while (k > w + (h >= 0 ? lvlBits[h] : 0)) {
        if (h >= 0) w += lvlBits[h];
        h++;
        unsigned z = std::min(kmax - w, l);
        unsigned j = k - w;
        unsigned f = 1u << j;
        if (f > a + 1) {  // too few codes of length k for a j-bit table: try wider ones
          f -= a + 1;
          unsigned xk = k;
          while (++j < z) {
            f <<= 1;
            if (f <= count[++xk]) break;
            f -= count[xk];
          }
        }
        if (w + j > E && w < E) j = E - w;  // a table on the end-of-block code's way ends with it
        tsize = 1u << j;
        lvlBits[h] = j;
        q = NewTable(tsize);
        lvlTable[h] = q;
        if (h == 0) {
          table = q;
        } else {
          lvlCode[h] = code;
          THuft link{static_cast<Byte>(16 + j), static_cast<Byte>(lvlBits[h - 1]), 0, q};
          unsigned idx = (code & Mask(w)) >> (w - lvlBits[h - 1]);
          lvlTable[h - 1][idx] = link;
        }
      }

      THuft r{};
      r.Bits = static_cast<Byte>(k - w);
      if (p >= nsorted) {
        r.Op = kOpInvalid;  // a pattern without a symbol
      } else if (sorted[p] < s) {
        r.Op = sorted[p] < 256 ? kOpLiteral : kOpEndOfBlock;
        r.Value = static_cast<Word>(sorted[p]);
        p++;
      } else {
        r.Op = extra[sorted[p] - s];
        r.Value = base[sorted[p] - s];
        p++;
      }
      for (unsigned j = code >> w; j < tsize; j += 1u << (k - w)) q[j] = r;

      // Next code of length k, counted in reversed bit order.
      unsigned bit = 1u << (k - 1);
      while (code & bit) {
        code ^= bit;
        bit >>= 1;
      }
      code ^= bit;

      // Back up to the table whose prefix the next code shares.
      while (h > 0 && (code & Mask(w)) != lvlCode[h]) {
        h--;
        w -= lvlBits[h];
        q = lvlTable[h];
        tsize = 1u << lvlBits[h];
      }
    }
  }
  L = static_cast<Integer>(lvlBits[0]);
  return (y != 0 && kmax != 1) ? 1 : 0;
}

// ===================================================================
// Inflate
// ===================================================================

namespace {

using u64 = std::uint64_t;

inline u64 Load64(const Byte* p) {
  u64 v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host (x86-64)
}
inline void Copy8(Byte* d, const Byte* s) {
  u64 v;
  std::memcpy(&v, s, 8);
  std::memcpy(d, &v, 8);
}

// Copies m bytes from src to dst with the result of a byte-by-byte forward
// copy: an overlapping source behind the destination repeats its pattern.
// Never writes outside [dst, dst + m), since the window bytes just past a
// match are history that a later distance may still need.
inline void CopyBytes(Byte* dst, const Byte* src, size_t m) {
  const std::ptrdiff_t delta = dst - src;
  if (delta == 0) return;  // distance 32768: the bytes already are in place
  if (delta >= 8 || delta <= -8) {
    // 8-byte chunks read only bytes that are final already (delta >= 8) or
    // not yet overwritten (source ahead); the last chunk overlaps the one before.
    if (m >= 8) {
      size_t i = 0;
      for (; i + 8 <= m; i += 8) Copy8(dst + i, src + i);
      if (i < m) Copy8(dst + m - 8, src + m - 8);
    } else if (m >= 4) {
      std::uint32_t a, b;  // no overlap: |delta| >= 8 > m
      std::memcpy(&a, src, 4);
      std::memcpy(&b, src + m - 4, 4);
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + m - 4, &b, 4);
    } else {
      for (size_t i = 0; i < m; i++) dst[i] = src[i];
    }
    return;
  }
  if (delta < 0) {
    std::memmove(dst, src, m);  // source ahead: a forward copy is a move
  } else if (delta == 1) {
    std::memset(dst, *src, m);
  } else {
    for (size_t i = 0; i < m; i++) dst[i] = src[i];
  }
}

// Bit buffer while a block is decoded: a 64-bit copy of the saved values.
struct TBitReader {
  TUnBase* r;
  File& InFile;
  u64 b;
  unsigned k;

  TBitReader(TUnBase* reader, File& in) : r(reader), InFile(in), b(S.BitBuffer), k(S.BitCount) {}
  void Save() const {
    S.BitBuffer = static_cast<LongWord>(b);
    S.BitCount = static_cast<Byte>(k);
  }
  unsigned Peek(unsigned n) const { return static_cast<unsigned>(b & Mask(n)); }
  void Drop(unsigned n) {
    b >>= n;
    k -= n;
  }
  // True when at least n bits are held; raises 25109 when the entry's data
  // has ended, false when cancelled.
  bool Need(unsigned n) { return k >= n || Fetch(n); }
  bool Fetch(unsigned n);
  bool NextDisk(Byte& c);
};

bool TBitReader::Fetch(unsigned n) {
  while (k < n) {
    Byte c = ReadInputByte(r, InFile);
    if (S.EndOfInput) {
      if (r->EntryBytesLeft > 0 && r->ArcType() == atZipMV) {
        if (!NextDisk(c)) return false;
      } else if (!r->Cancel) {
        Fail(r, kBadBlock);
      } else {
        return false;
      }
    }
    b |= u64{c} << k;
    k += 8;
  }
  return true;
}

// VolumeNumber comes with the volume-name members; until the reader has it,
// the disk number lives only in the request below.
template <class R>
void SetVolumeNumberOf(R* r, Integer v) {
  if constexpr (requires { r->VolumeNumber; }) r->VolumeNumber = v;
}

// The entry's data goes on on the next disk of a spanned set. Fails with
// Cancel set; on success c holds the first byte from the new disk.
bool RequestNextDisk(TUnBase* r, File& InFile, Byte& c) {
  const Integer volume = r->DiskManager->LabelNumber;  // the disk in the drive
  SetVolumeNumberOf(r, volume);
  S.EndOfInput = false;
  while (r->DiskManager->LabelNumber != volume + 1) {
    r->SetCancel(true);
    if (!r->OnGetZipNextDisk) return false;
    r->OnGetZipNextDisk(r, IntToStr(volume + 1), r->Cancel);  // the handler clears Cancel to go on
    if (r->Cancel) return false;
    r->DiskManager->ExamineDrive();
  }
  if (!r->ZipDisk_InitializeNextVolume(InFile)) {
    r->SetCancel(true);
    return false;
  }
  r->HeaderPosition = r->EntryBytesLeft;  // where the next header begins on the new disk
  c = ReadInputByte(r, InFile);
  if (S.EndOfInput) {
    r->SetCancel(true);
    return false;
  }
  return true;
}

bool TBitReader::NextDisk(Byte& c) { return RequestNextDisk(r, InFile, c); }

// Writes out the full window.
inline void WindowFull(TUnBase* r, File& OutFile, unsigned& w) {
  w = 0;  // set first: a failed write is not tried again by the final flush
  WriteOut(r, OutFile, kWindowSize);
}

// Copies n bytes from window position d to w, writing out each time the window fills.
void CopyMatch(TUnBase* r, File& OutFile, unsigned& w, unsigned d, unsigned n) {
  Byte* const win = S.OutputWindow;
  do {
    d &= kWindowMask;
    unsigned m = std::min(kWindowSize - std::max(d, w), n);
    n -= m;
    CopyBytes(win + w, win + d, m);
    w += m;
    d += m;
    if (w == kWindowSize) WindowFull(r, OutFile, w);
  } while (n);
}

enum class TRun { More, EndOfBlock, Invalid };

// Follows a lookup through its links and drops the code's bits; false at an
// invalid code. The caller holds enough bits for the longest code.
inline bool Resolve(const THuft*& t, u64& b, unsigned& k) {
  while (t->Op > 16) {
    if (t->Op == kOpInvalid) return false;
    const unsigned e = t->Op - 16u;
    b >>= t->Bits;
    k -= t->Bits;
    t = t->Next + (b & Mask(e));
  }
  b >>= t->Bits;
  k -= t->Bits;
  return true;
}

// The same, fetching bits as each level needs them.
inline bool Resolve(const THuft*& t, TBitReader& br) {
  while (t->Op > 16) {
    if (t->Op == kOpInvalid) return false;
    const unsigned e = t->Op - 16u;
    br.Drop(t->Bits);
    if (!br.Need(e)) return false;
    t = t->Next + br.Peek(e);
  }
  br.Drop(t->Bits);
  return true;
}

// The hot loop: decodes codes while the input buffer holds at least 8 more
// bytes, so that one unaligned 64-bit load refills the bit buffer to 56 or
// more bits, enough for the longest length/distance pair (15 + 5 + 15 + 13).
// Leaves with the unused whole bytes given back to the input buffer.
TRun FastCodes(TBitReader& br, File& OutFile, const THuft* tl, unsigned bl, const THuft* td, unsigned bd,
               unsigned& w) {
  TUnBase* const r = br.r;
  Byte* const win = S.OutputWindow;
  const Byte* in = S.InputBuffer + S.InputPos;
  const Byte* const start = in;
  const Integer avail = std::min(S.InputFill - S.InputPos, r->EntryBytesLeft);
  const Byte* const limit = in + avail - 8;  // last position for an 8-byte load
  const u64 ml = Mask(bl), md = Mask(bd);
  u64 b = br.b;
  unsigned k = br.k;
  TRun result = TRun::More;

  while (in <= limit) {
    b |= Load64(in) << k;
    in += (63 - k) >> 3;
    k |= 56;

    const THuft* t = tl + (b & ml);
    if (!Resolve(t, b, k)) {
      result = TRun::Invalid;
      break;
    }

    if (t->Op == kOpLiteral) {
      win[w++] = static_cast<Byte>(t->Value);
      // A second literal without refill when its code surely fits (k >= 41).
      const THuft* t2 = tl + (b & ml);
      if (t2->Op == kOpLiteral && w < kWindowSize) {
        b >>= t2->Bits;
        k -= t2->Bits;
        win[w++] = static_cast<Byte>(t2->Value);
      }
      if (w == kWindowSize) {
        WindowFull(r, OutFile, w);
        if (r->Cancel) break;
      }
      continue;
    }
    if (t->Op == kOpEndOfBlock) {
      result = TRun::EndOfBlock;
      break;
    }

    // Length, then distance.
    unsigned e = t->Op;
    unsigned n = t->Value + static_cast<unsigned>(b & Mask(e));
    b >>= e;
    k -= e;
    if (!td) {
      result = TRun::Invalid;
      break;
    }
    t = td + (b & md);
    if (!Resolve(t, b, k)) {
      result = TRun::Invalid;
      break;
    }
    e = t->Op;
    unsigned d = (w - t->Value - static_cast<unsigned>(b & Mask(e))) & kWindowMask;
    b >>= e;
    k -= e;

    if (w + n < kWindowSize && d + n <= kWindowSize) {
      CopyBytes(win + w, win + d, n);
      w += n;
    } else {
      CopyMatch(r, OutFile, w, d, n);
      if (r->Cancel) break;
    }
  }
  // Give back the whole bytes loaded here and not used.
  unsigned g = std::min<unsigned>(k >> 3, static_cast<unsigned>(in - start));
  in -= g;
  k -= 8 * g;
  b &= (k >= 64) ? ~u64{0} : ((u64{1} << k) - 1);
  S.InputPos = static_cast<Integer>(in - S.InputBuffer);
  r->EntryBytesLeft -= static_cast<Integer>(in - start);
  br.b = b;
  br.k = k;
  return result;
}

inline bool FastPathReady(TUnBase* r) {
  return !r->Cancel && S.InputFill - S.InputPos >= 8 && r->EntryBytesLeft >= 8;
}

// Decodes the codes of one block; false when an invalid code is met or the
// input fails. WindowPos is kept current on every way out, so that what was
// decoded is written out by the final flush.
bool InflateCodes(TUnBase* r, File& InFile, File& OutFile, const THuft* tl, unsigned bl, const THuft* td,
                  unsigned bd) {
  TBitReader br(r, InFile);
  unsigned w = static_cast<unsigned>(S.WindowPos);
  Byte* const win = S.OutputWindow;
  struct TKeepPos {
    unsigned& w;
    ~TKeepPos() { S.WindowPos = static_cast<Integer>(w); }
  } keep{w};

  for (;;) {
    if (FastPathReady(r)) {
      TRun run = FastCodes(br, OutFile, tl, bl, td, bd, w);
      if (run == TRun::EndOfBlock) break;
      if (run == TRun::Invalid) return false;
    }

    // One code at a time, taking exactly the bits it needs.
    if (!br.Need(bl)) return false;
    const THuft* t = tl + br.Peek(bl);
    if (!Resolve(t, br)) return false;

    if (t->Op == kOpLiteral) {
      win[w++] = static_cast<Byte>(t->Value);
      if (w == kWindowSize) WindowFull(r, OutFile, w);
      continue;
    }
    if (t->Op == kOpEndOfBlock) break;

    unsigned e = t->Op;
    if (!br.Need(e)) return false;
    unsigned n = t->Value + br.Peek(e);
    br.Drop(e);
    if (!td) return false;
    if (!br.Need(bd)) return false;
    t = td + br.Peek(bd);
    if (!Resolve(t, br)) return false;
    e = t->Op;
    if (!br.Need(e)) return false;
    unsigned d = (w - t->Value - br.Peek(e)) & kWindowMask;
    br.Drop(e);
    CopyMatch(r, OutFile, w, d, n);
  }
  br.Save();
  return true;
}

void InflateStored(TUnBase* r, File& InFile, File& OutFile) {
  TBitReader br(r, InFile);
  unsigned w = static_cast<unsigned>(S.WindowPos);
  struct TKeepPos {
    unsigned& w;
    ~TKeepPos() { S.WindowPos = static_cast<Integer>(w); }
  } keep{w};

  br.Drop(br.k & 7);
  if (!br.Need(16)) return;
  unsigned len = br.Peek(16);
  br.Drop(16);
  if (!br.Need(16)) return;
  if ((~br.Peek(16) & 0xFFFFu) != len) {
    w = 0;  // the decoded bytes not yet written out are dropped
    Fail(r, kBadBlock);
  }
  br.Drop(16);

  while (len > 0) {
    if (br.k >= 8) {
      S.OutputWindow[w++] = static_cast<Byte>(br.b);
      br.Drop(8);
      len--;
    } else if (!r->Cancel && S.InputPos < S.InputFill && r->EntryBytesLeft > 0) {
      // Whole bytes straight from the input buffer.
      unsigned m = std::min({len, static_cast<unsigned>(S.InputFill - S.InputPos),
                             static_cast<unsigned>(r->EntryBytesLeft), kWindowSize - w});
      std::memcpy(S.OutputWindow + w, S.InputBuffer + S.InputPos, m);
      S.InputPos += static_cast<Integer>(m);
      r->EntryBytesLeft -= static_cast<Integer>(m);
      w += m;
      len -= m;
    } else if (!br.Need(8)) {
      return;
    }
    if (w == kWindowSize) WindowFull(r, OutFile, w);
  }
  br.Save();
}

void InflateFixed(TUnBase* r, File& InFile, File& OutFile) {
  if (!S.FixedLiteralTable) {
    unsigned l[288];
    for (unsigned i = 0; i < 144; i++) l[i] = 8;
    for (unsigned i = 144; i < 256; i++) l[i] = 9;
    for (unsigned i = 256; i < 280; i++) l[i] = 7;
    for (unsigned i = 280; i < 288; i++) l[i] = 8;
    Integer bl = kFixedLBits;
    BuildHuffmanTable(l, 288, 257, kLengthBase, kLengthExtra, S.FixedLiteralTable, bl);
    unsigned d[30];
    for (unsigned& x : d) x = 5;
    Integer bd = kFixedDBits;
    BuildHuffmanTable(d, 30, 0, kDistBase, kDistExtra, S.FixedDistanceTable, bd);  // incomplete: 30, 31 invalid
    S.FixedLiteralBits = bl;
    S.FixedDistanceBits = bd;
  }
  if (!InflateCodes(r, InFile, OutFile, S.FixedLiteralTable, static_cast<unsigned>(S.FixedLiteralBits),
                    S.FixedDistanceTable, static_cast<unsigned>(S.FixedDistanceBits)) &&
      !S.EndOfInput)
    Fail(r, kBadBlock);
}

void InflateCustom(TUnBase* r, File& InFile, File& OutFile) {
  const int mark = S.TableList ? S.TableList->Count() : 0;
  struct TRelease {
    int mark;
    ~TRelease() { ReleaseTablesFrom(mark); }
  } release{mark};

  TBitReader br(r, InFile);
  if (!br.Need(5)) return;
  const unsigned nl = 257 + br.Peek(5);
  br.Drop(5);
  if (!br.Need(5)) return;
  const unsigned nd = 1 + br.Peek(5);
  br.Drop(5);
  if (!br.Need(4)) return;
  const unsigned nb = 4 + br.Peek(4);
  br.Drop(4);

  unsigned ll[288 + 32] = {};
  for (unsigned j = 0; j < nb; j++) {
    if (!br.Need(3)) return;
    ll[kBorder[j]] = br.Peek(3);
    br.Drop(3);
  }
  THuft* tc;
  Integer bc = kCodeLenBits;
  if (BuildHuffmanTable(ll, 19, 19, nullptr, nullptr, tc, bc) != 0 || !tc) Fail(r, kIncompleteCodeSet);

  const unsigned n = nl + nd;
  unsigned prev = 0;
  for (unsigned i = 0; i < n;) {
    if (!br.Need(static_cast<unsigned>(bc))) return;
    const THuft* t = tc + br.Peek(static_cast<unsigned>(bc));
    if (t->Op != kOpLiteral) Fail(r, kIncompleteCodeSet);  // a pattern without a symbol
    br.Drop(t->Bits);
    unsigned j = t->Value;
    if (j < 16) {
      ll[i++] = prev = j;
      continue;
    }
    unsigned rep, fill;
    if (j == 16) {
      if (!br.Need(2)) return;
      rep = 3 + br.Peek(2);
      br.Drop(2);
      fill = prev;
    } else if (j == 17) {
      if (!br.Need(3)) return;
      rep = 3 + br.Peek(3);
      br.Drop(3);
      fill = prev = 0;
    } else {
      if (!br.Need(7)) return;
      rep = 11 + br.Peek(7);
      br.Drop(7);
      fill = prev = 0;
    }
    if (i + rep > n) Fail(r, kIncompleteCodeSet);
    while (rep--) ll[i++] = fill;
  }
  ReleaseTablesFrom(mark);
  br.Save();

  THuft *tl, *td;
  Integer bl = kLBits, bd = kDBits;
  if (BuildHuffmanTable(ll, nl, 257, kLengthBase, kLengthExtra, tl, bl) != 0 || !tl)
    Fail(r, kIncompleteCodeSet);
  if (BuildHuffmanTable(ll + nl, nd, 0, kDistBase, kDistExtra, td, bd) != 0) Fail(r, kIncompleteCodeSet);
  if (!InflateCodes(r, InFile, OutFile, tl, static_cast<unsigned>(bl), td, static_cast<unsigned>(bd)) &&
      !S.EndOfInput)
    Fail(r, kIncompleteCodeSet);
}

// One block; false when it was the last one.
bool InflateBlock(TUnBase* r, File& InFile, File& OutFile) {
  TBitReader br(r, InFile);
  if (!br.Need(1)) return true;
  const bool last = br.Peek(1) != 0;
  br.Drop(1);
  if (!br.Need(2)) return true;
  const unsigned type = br.Peek(2);
  br.Drop(2);
  br.Save();
  switch (type) {
    case 0: InflateStored(r, InFile, OutFile); break;
    case 1: InflateFixed(r, InFile, OutFile); break;
    case 2: InflateCustom(r, InFile, OutFile); break;
    default: Fail(r, kBadBlock);
  }
  return !last;
}

}  // namespace

void Inflate(TUnBase* reader, File& InFile, File& OutFile) {
  S.FixedLiteralTable = S.FixedDistanceTable = nullptr;
  S.WindowPos = 0;
  S.BitBuffer = 0;
  S.BitCount = 0;
  try {
    while (InflateBlock(reader, InFile, OutFile) && !S.EndOfInput && !reader->Cancel) {
    }
  } catch (...) {
    ReleaseTables();
    throw;
  }
  ReleaseTables();
}

// ===================================================================
// Per-entry state, as the method dispatcher sets it up and ends it
// ===================================================================

void BeginEntryDecoding(TUnBase* reader, const TFileListRec& Entry) {
  if (S.TableList) {
    ReleaseTables();
  } else {
    S.TableList = new TList;
  }
  S.EndOfInput = false;
  S.InputPos = 0;
  S.InputFill = 0;
  S.OutputCount = 0;
  reader->EntryRecord = Entry;
  S.LsbFirst = true;
  Crc32Val = CRC_MASK;
  reader->EntryBytesLeft = Entry.PackedSize - ((Entry.BitFlag & 1) ? 12 : 0);
  reader->EntryUnpackedLeft = Entry.UnpackedSize;
}

void EndEntryDecoding(TUnBase* reader, File& OutFile) {
  struct TFree {
    ~TFree() {
      ReleaseTables();
      delete S.TableList;
      S.TableList = nullptr;
    }
  } free;
  FlushOutput(reader, OutFile);
}

// ===================================================================
// Older methods: shared bit reader and output
// ===================================================================

namespace {

inline void LsbFetch(TUnBase* r, File& InFile) {
  S.LsbByte = ReadInputByte(r, InFile);
  S.LsbBitsLeft = 8;
}

}  // namespace

Integer ReadBitsLSB(TUnBase* reader, File& InFile, int n) {
  if (S.LsbFirst) {
    S.LsbFirst = false;
    LsbFetch(reader, InFile);
  }
  Integer result = 0;
  int need = n;
  while (need > 0 && !S.EndOfInput) {
    if (S.LsbBitsLeft == 0) {  // only when no first fetch was armed
      LsbFetch(reader, InFile);
      continue;
    }
    int m = std::min<int>(need, S.LsbBitsLeft);
    result |= static_cast<Integer>(S.LsbByte & Mask(static_cast<unsigned>(m))) << (n - need);
    S.LsbByte = static_cast<Byte>(S.LsbByte >> m);
    S.LsbBitsLeft = static_cast<Byte>(S.LsbBitsLeft - m);
    need -= m;
    if (S.LsbBitsLeft == 0) LsbFetch(reader, InFile);
  }
  return need > 0 ? -1 : result;
}

void PutOutputByte(TUnBase* reader, File& OutFile, Byte b) {
  S.OutputWindow[S.WindowPos++] = b;
  S.OutputCount++;
  if (S.WindowPos >= kWindowSize) FlushOutput(reader, OutFile);
}

void PutWindowByte(TUnBase* reader, File& OutFile, Byte b) {
  PutOutputByte(reader, OutFile, b);
  S.SlideWindow[S.SlidePos] = b;
  S.SlidePos = static_cast<Word>((S.SlidePos + 1) & (S.SlideSize - 1));
}

void ResetSlideWindow() {
  S.ExpandState = 0;
  std::memset(S.SlideWindow.get(), 0, S.SlideSize);
  S.SlidePos = 0;
}

namespace {

constexpr Integer kSlideMax = 8192;

// Copies len bytes from `distance` bytes back in SlideWindow (zeros before
// the entry's first byte, as the window starts cleared).
void SlideCopy(TUnBase* r, File& OutFile, unsigned distance, unsigned len) {
  const unsigned mask = S.SlideSize - 1u;
  unsigned pos = (S.SlidePos - distance) & mask;
  while (len--) {
    PutWindowByte(r, OutFile, S.SlideWindow[pos]);
    pos = (pos + 1) & mask;
  }
}

}  // namespace

// ===================================================================
// Unshrink (method 1): LZW, codes from 9 to 13 bits, control code 256
// (256,1 widens the codes, 256,2 frees the leaves: partial clearing).
// ===================================================================

namespace {

constexpr unsigned kShrinkCodes = 8192;
constexpr unsigned kFirstFree = 257;

void PushStack(TUnBase* r, File& OutFile, Byte b) {
  if (S.StackTop > kShrinkCodes - 1) {
    FlushOutput(r, OutFile);
    Fail(r, kStackOverflow);
  }
  S.CodeStack[S.StackTop++] = b;
}

void AddCode(Integer prev, Byte c) {
  if (S.NextFree > kShrinkCodes - 1) return;  // table full
  TShrinkNode& node = S.CodeTable[S.FreeCodes[S.NextFree - kFirstFree]];
  node.Parent = prev;
  node.LastByte = c;
  S.NextFree++;
  S.CodeTable[prev].Children++;
}

// Frees every code without children; they are handed out again from the lowest.
void PartialClear() {
  Word listed = 0;
  for (unsigned code = kFirstFree; code < kShrinkCodes; code++)
    if (S.CodeTable[code].Children == 0) S.CodeStack[listed++] = static_cast<Word>(code);
  S.NextFree = kShrinkCodes;
  while (listed > 0) {
    const Word code = S.CodeStack[--listed];
    TShrinkNode& node = S.CodeTable[code];
    if (node.Parent != -1) S.CodeTable[node.Parent].Children--;
    node = TShrinkNode{-1, 0, 0};
    S.NextFree--;
    S.FreeCodes[S.NextFree - kFirstFree] = code;
  }
  S.StackTop = 0;
}

}  // namespace

void AllocUnshrink() {
  S.CodeTable = std::make_unique<TShrinkNode[]>(kShrinkCodes);
  S.FreeCodes = std::make_unique<Word[]>(kShrinkCodes - kFirstFree);
  S.CodeStack = std::make_unique<Word[]>(kShrinkCodes);
  for (unsigned i = 0; i < kShrinkCodes; i++) S.CodeTable[i] = TShrinkNode{-1, static_cast<Byte>(i < 256 ? i : 0), 0};
  for (unsigned i = kFirstFree; i < kShrinkCodes; i++) S.FreeCodes[i - kFirstFree] = static_cast<Word>(i);
  S.NextFree = kFirstFree;
  S.StackTop = 0;
}

void Unshrink(TUnBase* reader, File& InFile, File& OutFile) {
  TUnBase* const r = reader;
  int width = 9;
  Integer code = ReadBitsLSB(r, InFile, width);
  if (code < 0) Fail(r, kBadBlock);
  Byte c = static_cast<Byte>(code);
  PutOutputByte(r, OutFile, c);
  Integer prev = code;

  for (;;) {
    code = ReadBitsLSB(r, InFile, width);
    if (code < 0) return;
    if (code == 256) {
      const Integer sub = ReadBitsLSB(r, InFile, width);
      if (sub == 1 && width < 13) {
        width++;
      } else if (sub == 2) {
        PartialClear();
      } else {
        Fail(r, kBadBlock);  // an unknown control, or codes wider than 13 bits
      }
      continue;
    }
    if (code > static_cast<Integer>(kShrinkCodes - 1)) Fail(r, kBadBlock);

    const Integer current = code;
    S.StackTop = 0;
    if (code >= static_cast<Integer>(kFirstFree) && S.CodeTable[code].Parent == -1) {
      PushStack(r, OutFile, c);  // the code being defined: previous string + its first byte
      code = prev;
    }
    while (code >= static_cast<Integer>(kFirstFree)) {
      const TShrinkNode& node = S.CodeTable[code];
      if (node.Parent == -1) Fail(r, kBadBlock);  // a freed code still in use
      PushStack(r, OutFile, node.LastByte);
      code = node.Parent;
    }
    c = S.CodeTable[code].LastByte;
    PutOutputByte(r, OutFile, c);
    while (S.StackTop > 0) PutOutputByte(r, OutFile, static_cast<Byte>(S.CodeStack[--S.StackTop]));
    AddCode(prev, c);
    prev = current;
  }
}

// ===================================================================
// Unreduce (methods 2-5): follower sets, then a DLE-escaped LZ77 with
// lengths and distances packed by the compression factor.
// ===================================================================

namespace {

constexpr Byte kDLE = 144;

unsigned FollowerBits(unsigned n) {
  if (n <= 2) return 1;
  if (n <= 4) return 2;
  if (n <= 8) return 3;
  if (n <= 16) return 4;
  if (n <= 32) return 5;
  return 6;
}

void ExpandByte(TUnBase* r, File& OutFile, Byte c, unsigned factor) {
  const Word M = static_cast<Word>(0xFFu >> factor);  // 127, 63, 31, 15
  switch (S.ExpandState) {
    case 0:
      if (c == kDLE) {
        S.ExpandState = 1;
      } else {
        PutWindowByte(r, OutFile, c);
      }
      break;
    case 1:
      if (c == 0) {
        PutWindowByte(r, OutFile, kDLE);
        S.ExpandState = 0;
      } else {
        S.MatchByte = c;
        S.MatchLength = c & M;
        S.ExpandState = S.MatchLength == M ? 2 : 3;
      }
      break;
    case 2:
      S.MatchLength = static_cast<Word>(S.MatchLength + c);
      S.ExpandState = 3;
      break;
    default: {
      const unsigned distance = (static_cast<unsigned>(S.MatchByte) >> (8 - factor)) * 256 + c + 1;
      SlideCopy(r, OutFile, distance, S.MatchLength + 3u);
      S.ExpandState = 0;
      break;
    }
  }
}

}  // namespace

void AllocUnreduce() {
  S.FollowerSets = std::make_unique<TFollowerSet[]>(256);
  S.SlideWindow = std::make_unique<Byte[]>(kSlideMax);
  S.SlideSize = 4096;
}

void Unreduce(TUnBase* reader, File& InFile, File& OutFile) {
  TUnBase* const r = reader;
  const unsigned factor = static_cast<unsigned>(std::clamp<Integer>(static_cast<Integer>(r->EntryRecord.CompressType) - 1, 1, 4));

  for (int j = 255; j >= 0; j--) {
    TFollowerSet& set = S.FollowerSets[j];
    const Integer count = ReadBitsLSB(r, InFile, 6);
    if (count < 0) return;
    if (count > 32) Fail(r, kBadBlock);  // a set holds 32 followers
    set.FollowerCount = static_cast<Word>(count);
    for (Integer i = 0; i < count; i++) {
      const Integer f = ReadBitsLSB(r, InFile, 8);
      if (f < 0) return;
      set.Followers[i] = static_cast<Byte>(f);
    }
  }
  ResetSlideWindow();

  // The data has no end code: stop at the unpacked size, at the end of the
  // data, or on cancel.
  const Integer size = r->EntryRecord.UnpackedSize;
  Byte last = 0;
  while (S.OutputCount < size && !r->Cancel) {
    const TFollowerSet& set = S.FollowerSets[last];
    Integer c;
    if (set.FollowerCount == 0) {
      c = ReadBitsLSB(r, InFile, 8);
    } else {
      const Integer bit = ReadBitsLSB(r, InFile, 1);
      if (bit < 0) break;
      if (bit == 1) {
        c = ReadBitsLSB(r, InFile, 8);
      } else {
        const Integer i = ReadBitsLSB(r, InFile, static_cast<int>(FollowerBits(set.FollowerCount)));
        if (i < 0) break;
        if (i >= set.FollowerCount) Fail(r, kBadBlock);  // a slot this set did not fill
        c = set.Followers[i];
      }
    }
    if (c < 0) break;
    ExpandByte(r, OutFile, static_cast<Byte>(c), factor);
    last = static_cast<Byte>(c);
  }
}

// ===================================================================
// Explode (method 6): Shannon-Fano trees for literals (optional), lengths
// and distance high bits; 4K or 8K window.
// ===================================================================

namespace {

constexpr Integer kLiteralRoot = 511;
constexpr Integer kSmallRoot = 127;

constexpr Integer LeafLimit(Integer root) { return (root + 1) / 2 - 1; }

void InsertCode(TUnBase* r, TSFNode* tree, Integer root, Word& nextNode, Integer symbol, unsigned length,
                unsigned code) {
  const Integer leaf = LeafLimit(root);
  Integer node = root;
  for (unsigned i = length - 1; i >= 1; i--) {
    if (node <= leaf) Fail(r, kAmbiguousTree);
    Integer& child = ((code >> i) & 1) ? tree[node].Right : tree[node].Left;
    if (child == -1) {
      if (nextNode <= leaf) Fail(r, kAmbiguousTree);  // out of internal nodes
      child = nextNode--;
    }
    node = child;
  }
  if (node <= leaf) Fail(r, kAmbiguousTree);  // the code passes a leaf
  Integer& child = (code & 1) ? tree[node].Right : tree[node].Left;
  if (child != -1) Fail(r, kAmbiguousTree);
  child = symbol;
}

// False when the data ends inside the description.
bool ReadTree(TUnBase* r, File& InFile, TSFNode* tree, Integer root, Word& nextNode) {
  const Integer symbols = LeafLimit(root) + 1;
  S.EntryCount = 0;
  const Integer k = ReadBitsLSB(r, InFile, 8);
  if (k < 0) return false;
  for (Integer i = 0; i <= k; i++) {
    const Integer b = ReadBitsLSB(r, InFile, 8);
    if (b < 0) return false;
    const Integer count = (b >> 4) + 1;
    const Byte length = static_cast<Byte>((b & 15) + 1);
    for (Integer j = 0; j < count; j++) {
      if (S.EntryCount >= symbols) Fail(r, kAmbiguousTree);  // more lengths than symbols
      S.LengthEntries[S.EntryCount] = TLengthEntry{length, static_cast<Byte>(S.EntryCount)};
      S.EntryCount++;
    }
  }
  // Ascending by length, then by symbol (the order the neighbour-swapping sort gives).
  std::sort(S.LengthEntries.get(), S.LengthEntries.get() + S.EntryCount,
            [](const TLengthEntry& a, const TLengthEntry& b) {
              return a.BitLength != b.BitLength ? a.BitLength < b.BitLength : a.Symbol < b.Symbol;
            });
  Word code = 0, step = 0;
  Byte lastLength = 0;
  for (Integer i = S.EntryCount - 1; i >= 0; i--) {
    const TLengthEntry& e = S.LengthEntries[i];
    code = static_cast<Word>(code + step);
    if (e.BitLength != lastLength) {
      lastLength = e.BitLength;
      step = static_cast<Word>(1u << (16 - e.BitLength));
    }
    InsertCode(r, tree, root, nextNode, e.Symbol, e.BitLength, static_cast<unsigned>(code) >> (16 - e.BitLength));
  }
  return true;
}

// A symbol, -1 when the data ends first.
Integer DecodeSymbol(TUnBase* r, File& InFile, const TSFNode* tree, Integer root) {
  const Integer leaf = LeafLimit(root);
  Integer node = root;
  while (node > leaf) {
    const Integer bit = ReadBitsLSB(r, InFile, 1);
    if (bit < 0) return -1;
    const Integer child = bit ? tree[node].Right : tree[node].Left;
    if (child < 0) Fail(r, kAmbiguousTree);
    node = child;
  }
  return node;
}

void InitTree(std::unique_ptr<TSFNode[]>& tree, Integer root, Word& nextNode) {
  tree = std::make_unique<TSFNode[]>(static_cast<size_t>(root) + 1);
  for (Integer i = 0; i <= root; i++) tree[i] = TSFNode{-1, -1};
  nextNode = static_cast<Word>(root - 1);
}

}  // namespace

void AllocExplode(TUnBase* reader) {
  const Word flags = reader->EntryRecord.BitFlag;
  S.SlideSize = (flags & 2) ? 8192 : 4096;
  S.TreeCount = (flags & 4) ? 3 : 2;
  S.MinMatch = S.TreeCount;
  InitTree(S.LengthTree, kSmallRoot, S.LengthNextNode);
  InitTree(S.DistanceTree, kSmallRoot, S.DistanceNextNode);
  if (S.TreeCount == 3) {
    InitTree(S.LiteralTree, kLiteralRoot, S.LiteralNextNode);
  } else {
    S.LiteralTree.reset();
  }
  S.SlideWindow = std::make_unique<Byte[]>(kSlideMax);
  S.LengthEntries = std::make_unique<TLengthEntry[]>(256);
  S.EntryCount = 0;
}

void Explode(TUnBase* reader, File& InFile, File& OutFile) {
  TUnBase* const r = reader;
  const bool three = S.TreeCount == 3;
  if (three && !ReadTree(r, InFile, S.LiteralTree.get(), kLiteralRoot, S.LiteralNextNode)) return;
  if (!ReadTree(r, InFile, S.LengthTree.get(), kSmallRoot, S.LengthNextNode)) return;
  if (!ReadTree(r, InFile, S.DistanceTree.get(), kSmallRoot, S.DistanceNextNode)) return;
  ResetSlideWindow();

  const bool big = S.SlideSize == 8192;
  const Integer size = r->EntryRecord.UnpackedSize;
  while (S.OutputCount < size) {
    const Integer flag = ReadBitsLSB(r, InFile, 1);
    if (flag < 0) break;
    if (flag == 1) {
      const Integer c = three ? DecodeSymbol(r, InFile, S.LiteralTree.get(), kLiteralRoot) : ReadBitsLSB(r, InFile, 8);
      if (c < 0) break;
      PutWindowByte(r, OutFile, static_cast<Byte>(c));
      continue;
    }
    const Integer low = ReadBitsLSB(r, InFile, big ? 7 : 6);
    if (low < 0) break;
    const Integer high = DecodeSymbol(r, InFile, S.DistanceTree.get(), kSmallRoot);
    if (high < 0) break;
    const unsigned distance = big ? (((high << 7) | low) & 8191) : (((high << 6) | low) & 4095);
    Integer length = DecodeSymbol(r, InFile, S.LengthTree.get(), kSmallRoot);
    if (length < 0) break;
    if (length == 63) {
      const Integer more = ReadBitsLSB(r, InFile, 8);
      if (more < 0) break;
      length += more;
    }
    length += S.MinMatch;
    SlideCopy(r, OutFile, distance + 1, static_cast<unsigned>(length));
  }
}
