// PPMd variant H. The allocator is reproduced unit for unit: when memory runs out the
// model restarts, and the moment it does depends on the allocator's bookkeeping.
#include "platform/unrar/rar_ppmd.h"

#include <sys/mman.h>

#include <cstring>

#include "platform/unrar/rar_bitin.h"

namespace rar {
namespace {

// Decodes bytes with an adaptive context model whose text history, contexts and symbol states all
// live in one mapped block and refer to each other by 32-bit offsets. PpmModel::decode() gets a
// scaled count from the RangeDecoder, finds the matching symbol in the current context or escapes
// to shorter ones, and then updates the frequencies and links. Updates take memory from size-class
// free lists and from the gap between lo_ and hi_; when an allocation returns 0, restart() throws
// the whole model away. start() must succeed and the range decoder must be initialised before the
// first decode.
constexpr uint32_t kUnit = 12;
constexpr int kMaxO = 64;
constexpr uint32_t kBinScale = 1 << 14;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kNumIndexes = 38;
constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// i2u gives the units in a size class and u2i the class that holds a number of units, rounded up.
// Sizes run 1 to 4, then 6 to 12 by 2, 15 to 24 by 3 and 28 to 128 by 4. A request for 5 units
// reads u2i[4] = 4, and i2u[4] = 6.
struct Tables {
  uint8_t i2u[kNumIndexes];
  uint8_t u2i[128];
  uint8_t ns2i[256];
  uint8_t ns2bs[256];
  uint8_t hb2[256];
  constexpr Tables() : i2u(), u2i(), ns2i(), ns2bs(), hb2() {
    unsigned k = 0;
    for (unsigned i = 0; i < kNumIndexes; i++) {
      unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
      do {
        u2i[k++] = uint8_t(i);
      } while (--step);
      i2u[i] = uint8_t(k);
    }
    ns2bs[0] = 0;
    ns2bs[1] = 2;
    for (unsigned i = 2; i < 11; i++) ns2bs[i] = 4;
    for (unsigned i = 11; i < 256; i++) ns2bs[i] = 6;
    for (unsigned i = 0; i < 3; i++) ns2i[i] = uint8_t(i);
    // Each index covers one more entry than the one before: 3 gets one, 4 gets two, 5 gets three.
    // The last run ends exactly at entry 255 with index 24, the last row of see_.
    unsigned m = 3, run = 1;
    for (unsigned i = 3; i < 256; i++) {
      ns2i[i] = uint8_t(m);
      if (--run == 0) run = ++m - 2;
    }
    for (unsigned i = 0; i < 256; i++) hb2[i] = i < 0x40 ? 0 : 8;
  }
};
constexpr Tables kT;
// The largest class, 128 units or 1536 bytes, is just what 256 states of 6 bytes need.
static_assert(kT.i2u[37] == 128 && kT.i2u[11] == 24 && kT.u2i[127] == 37);

}  // namespace

// Takes four bytes at once, so it must run where the coded data begins. The decoder keeps a
// pointer to `in`, which has to outlive its use.
void RangeDecoder::init(BitInput& in) {
  in_ = &in;
  low_ = 0;
  range_ = 0xFFFFFFFF;
  code_ = 0;
  for (int i = 0; i < 4; i++) code_ = code_ << 8 | in.byte();
}

// Leaves range_ divided by total, so exactly one decode() on the same scale must follow. Corrupt
// data can give a result of total or more, which PpmModel::decode() tests for.
uint32_t RangeDecoder::threshold(uint32_t total) {
  range_ /= total;
  if (range_ == 0) fail(RAR_BAD_DATA);
  return (code_ - low_) / range_;
}

uint32_t RangeDecoder::thresholdShift(int bits) {
  range_ >>= bits;
  if (range_ == 0) fail(RAR_BAD_DATA);
  return (code_ - low_) / range_;
}

void RangeDecoder::decode(uint32_t start, uint32_t size) {
  low_ += start * range_;
  range_ *= size;
  for (;;) {
    // A byte is shifted out once the top bytes of both ends of the interval agree. If they differ
    // but the range is under 1 << 15, it is cut to the next 32 KiB boundary: low_ 0x12FFFF00 with
    // range_ 0x200 becomes range_ 0x100, and shifting goes on.
    if ((low_ ^ (low_ + range_)) >= (1u << 24)) {
      if (range_ >= (1u << 15)) break;
      range_ = (0u - low_) & ((1u << 15) - 1);
    }
    code_ = code_ << 8 | in_->byte();
    range_ <<= 8;
    low_ <<= 8;
  }
}

PpmModel::~PpmModel() { release(); }

void PpmModel::release() {
  // The length must match the one mapped in start(). Clearing mem_ makes a second call do nothing.
  if (mem_) munmap(mem_, size_t(size_) + 4 + 2 * kUnit);
  mem_ = nullptr;
  size_ = 0;
  started_ = false;
}

bool PpmModel::start(uint32_t bytes, int maxOrder) {
  if (!mem_ || size_ != bytes) {
    release();
    // Fresh pages: zero, and no cost until touched.
    void* m = mmap(nullptr, size_t(bytes) + 4 + 2 * kUnit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    mem_ = static_cast<uint8_t*>(m);
    size_ = bytes;
  }
  // align_ is 1 to 4, so offset 0 is outside the heap and can mean null. For 1 MiB align_ is 4 and
  // heapEnd_ 0x100004. The extra mapped bytes leave room for the list head that glueFreeBlocks()
  // puts at heapEnd_.
  align_ = 4 - (size_ & 3);
  heapEnd_ = align_ + size_;
  maxOrder_ = maxOrder;
  restart();
  dummySee_ = {0, uint8_t(kPeriodBits), 64};
  started_ = true;
  return true;
}

// Rebuilds the starting state: empty free lists, empty text and one root context holding all 256
// byte values. Every offset held from before is meaningless afterwards, so callers return at once.
void PpmModel::restart() {
  memset(freeList_, 0, sizeof freeList_);
  text_ = align_;
  hi_ = align_ + size_;
  // About seven eighths go to units and the rest to text. For 1 MiB: 1048576 / 8 / 12 = 10922,
  // times 84 is 917448 bytes of units, leaving 131128 for text.
  lo_ = unitsStart_ = hi_ - size_ / 8 / kUnit * 7 * kUnit;
  glueCount_ = 0;
  orderFall_ = maxOrder_;
  // The start value is negative (-13 for order 16), which sets the 0x20 bit of the binSumm_ index
  // in decode() until enough successes bring the run up to zero.
  runLength_ = initRL_ = -(maxOrder_ < 12 ? maxOrder_ : 12) - 1;
  prevSuccess_ = 0;
  hi_ -= kUnit;
  minCtx_ = maxCtx_ = hi_;
  set32(minCtx_ + 8, 0);
  // Each of the 256 symbols has frequency 1, and the extra 1 in the sum is the share of the
  // escape.
  set16(minCtx_, 256);
  set16(minCtx_ + 2, 257);
  found_ = lo_;
  set32(minCtx_ + 4, lo_);
  for (unsigned i = 0; i < 256; i++) {
    uint32_t s = lo_ + 6 * i;
    sym(s) = uint8_t(i);
    freq(s) = 1;
    setSucc(s, 0);
  }
  lo_ += 128 * kUnit;
  // Row i serves frequency i + 1, and a higher frequency starts with a likelier hit: row 0, column
  // 0 gets 16384 - 15581 / 2 = 8594. Only the low three index bits choose the start value.
  for (unsigned i = 0; i < 128; i++)
    for (unsigned k = 0; k < 8; k++)
      for (unsigned m = 0; m < 64; m += 8) binSumm_[i][k + m] = uint16_t(kBinScale - kInitBinEsc[k] / (i + 2));
  // Shifting summ back by its shift yields a first escape estimate of 5 * i + 10, so 10 in row 0
  // and 130 in row 24.
  for (unsigned i = 0; i < 25; i++)
    for (unsigned k = 0; k < 16; k++) see_[i][k] = {uint16_t((5 * i + 10) << (kPeriodBits - 4)), uint8_t(kPeriodBits - 4), 4};
}

// The link overwrites the first four bytes of the block, so anything still needed there has to be
// copied out first.
void PpmModel::insertNode(uint32_t p, unsigned indx) {
  set32(p, freeList_[indx]);
  freeList_[indx] = p;
}

// The list must not be empty; callers test freeList_[indx] before they call.
uint32_t PpmModel::removeNode(unsigned indx) {
  uint32_t p = freeList_[indx];
  freeList_[indx] = u32(p);
  return p;
}

// Keeps the front of the block and frees the tail. A tail that matches no class becomes two
// blocks: cutting 24 units to 15 leaves 9, freed as 8 and 1. The small piece has 1 to 3 units, so
// its class is its size minus one.
void PpmModel::splitBlock(uint32_t p, unsigned oldIndx, unsigned newIndx) {
  unsigned nu = kT.i2u[oldIndx] - kT.i2u[newIndx];
  p += kT.i2u[newIndx] * kUnit;
  unsigned i = kT.u2i[nu - 1];
  if (kT.i2u[i] != nu) {
    unsigned k = kT.i2u[--i];
    insertNode(p + k * kUnit, nu - k - 1);
  }
  insertNode(p, i);
}

// Free nodes: stamp (u16, +0), nu (u16, +2), next (u32, +4), prev (u32, +8).
void PpmModel::glueFreeBlocks() {
  // Merging is costly, so 255 searches must come up empty in allocUnitsRare() before it is tried
  // again.
  glueCount_ = 255;
  uint32_t head = heapEnd_;
  uint32_t n = head;
  for (unsigned c = 0; c < kNumIndexes; c++) {
    uint32_t b = freeList_[c];
    freeList_[c] = 0;
    while (b != 0) {
      // The link has to be read first, because the stamp and the unit count are written over it.
      uint32_t nxt = u32(b);
      set32(b + 4, n);
      set32(n + 8, b);
      n = b;
      set16(b, 0);
      set16(b + 2, kT.i2u[c]);
      b = nxt;
    }
  }
  // A non-zero stamp ends a merge. Used blocks also start non-zero, with a context's numStats or a
  // state's symbol and frequency.
  set16(head, 1);
  set32(head + 4, n);
  set32(n + 8, head);
  // The gap between lo_ and hi_ is not on any list and may hold zeros, so it is stamped to keep
  // the block below from merging into it.
  if (lo_ != hi_) set16(lo_, 1);
  for (uint32_t node = u32(head + 4); node != head; node = u32(node + 4)) {
    uint32_t total = u16(node + 2);
    for (;;) {
      uint32_t nb = node + total * kUnit;
      if (nb > heapEnd_) break;
      total += u16(nb + 2);
      // The node's own count is still unchanged here; it is stored only after the neighbour proves
      // free and the sum fits in 16 bits.
      if (u16(nb) != 0 || total >= 0x10000) break;
      uint32_t prev = u32(nb + 8), next = u32(nb + 4);
      set32(prev + 4, next);
      set32(next + 8, prev);
      set16(node + 2, total);
    }
  }
  for (uint32_t node = u32(head + 4); node != head;) {
    uint32_t nextNode = u32(node + 4);
    unsigned u = u16(node + 2);
    uint32_t p = node;
    // Merged runs can exceed the largest class: 300 units are freed as 128, 128 and 44.
    for (; u > 128; u -= 128, p += 128 * kUnit) insertNode(p, kNumIndexes - 1);
    unsigned c = kT.u2i[u - 1];
    if (kT.i2u[c] != u) {
      unsigned k = kT.i2u[--c];
      insertNode(p + k * kUnit, u - k - 1);
    }
    insertNode(p, c);
    node = nextNode;
  }
}

// Tries to merge free blocks, then to split a larger one, and last takes space from the end of the
// text area by lowering unitsStart_. A result of 0 means that the model memory is used up.
uint32_t PpmModel::allocUnitsRare(unsigned indx) {
  if (glueCount_ == 0) {
    glueFreeBlocks();
    if (freeList_[indx] != 0) return removeNode(indx);
  }
  unsigned i = indx;
  do {
    if (++i == kNumIndexes) {
      uint32_t numBytes = kT.i2u[indx] * kUnit;
      glueCount_--;
      if (unitsStart_ - text_ > numBytes) return unitsStart_ -= numBytes;
      return 0;
    }
  } while (freeList_[i] == 0);
  uint32_t r = removeNode(i);
  splitBlock(r, i, indx);
  return r;
}

uint32_t PpmModel::allocUnits(unsigned indx) {
  if (freeList_[indx] != 0) return removeNode(indx);
  uint32_t numBytes = kT.i2u[indx] * kUnit;
  if (hi_ - lo_ >= numBytes) {
    uint32_t r = lo_;
    lo_ += numBytes;
    return r;
  }
  return allocUnitsRare(indx);
}

// Contexts come down from hi_ while state arrays grow up from lo_. Both move in whole units, so
// comparing for inequality is enough. Unlike allocUnits(), this uses the gap before the free list.
uint32_t PpmModel::allocContext() {
  if (hi_ != lo_) return hi_ -= kUnit;
  if (freeList_[0] != 0) return removeNode(0);
  return allocUnitsRare(0);
}

// The array may move to a free block of the smaller class, so the caller must store the returned
// offset.
uint32_t PpmModel::shrinkUnits(uint32_t p, unsigned oldNU, unsigned newNU) {
  unsigned i0 = kT.u2i[oldNU - 1], i1 = kT.u2i[newNU - 1];
  if (i0 == i1) return p;
  if (freeList_[i1] != 0) {
    uint32_t q = removeNode(i1);
    memmove(mem_ + q, mem_ + p, newNU * kUnit);
    insertNode(p, i0);
    return q;
  }
  splitBlock(p, i0, i1);
  return p;
}

// Walks up the suffixes and collects the states of the found symbol that still point into the
// text, then gives each its own one-symbol context. Returns the longest new context, or 0 when
// memory runs out. With skip, found_ is left out and updateModel() sets its successor.
uint32_t PpmModel::createSuccessors(bool skip) {
  uint32_t c = minCtx_;
  uint32_t upBranch = succ(found_);
  uint32_t ps[2 * kMaxO];
  unsigned numPs = 0;
  uint8_t fsym = sym(found_);
  if (!skip) ps[numPs++] = found_;
  while (suffix(c)) {
    c = suffix(c);
    uint32_t s;
    if (numStats(c) != 1) {
      s = stats(c);
      unsigned n = numStats(c);
      while (sym(s) != fsym) {
        if (--n == 0) fail(RAR_BAD_DATA);
        s += 6;
      }
    } else {
      s = oneState(c);
    }
    uint32_t successor = succ(s);
    // This state already leads to a different place, a real context, which becomes the suffix of
    // those to be built.
    if (successor != upBranch) {
      c = successor;
      if (numPs == 0) return c;
      break;
    }
    if (numPs >= 2 * kMaxO) fail(RAR_BAD_DATA);
    ps[numPs++] = s;
  }
  if (upBranch >= heapEnd_) fail(RAR_BAD_DATA);
  // upBranch points at the text byte that came next last time. Each new context predicts that byte
  // and points one further into the text.
  uint8_t upSym = u8(upBranch);
  uint32_t upSucc = upBranch + 1;
  uint8_t upFreq;
  if (numStats(c) == 1) {
    upFreq = freq(oneState(c));
  } else {
    uint32_t s = stats(c);
    unsigned n = numStats(c);
    while (sym(s) != upSym) {
      if (--n == 0) fail(RAR_BAD_DATA);
      s += 6;
    }
    // The start frequency follows the byte's share in the parent. With frequency 5, sum 20 and 4
    // symbols, cf is 4 and s0 is 12; 8 <= 12 and 20 > 12, so upFreq is 2.
    uint32_t cf = freq(s) - 1u;
    uint32_t s0 = summFreq(c) - numStats(c) - cf;
    upFreq = uint8_t(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
  }
  do {
    uint32_t c1 = allocContext();
    if (!c1) return 0;
    set16(c1, 1);
    uint32_t os = oneState(c1);
    sym(os) = upSym;
    freq(os) = upFreq;
    setSucc(os, upSucc);
    set32(c1 + 8, c);
    // States are taken from the end, shortest order first, so that each new context is the suffix
    // of the next.
    setSucc(ps[--numPs], c1);
    c = c1;
  } while (numPs != 0);
  return c;
}

// Learns the symbol just found: raises it in the suffix context, adds it to the contexts from
// maxCtx_ down to minCtx_ that lacked it, and moves both to the next context. A failed allocation
// ends in restart().
void PpmModel::updateModel() {
  uint8_t fsym = sym(found_);
  uint32_t fsFreq = freq(found_);
  uint32_t fSuccessor = succ(found_);
  if (fsFreq < kMaxFreq / 4 && suffix(minCtx_) != 0) {
    uint32_t c = suffix(minCtx_);
    if (numStats(c) == 1) {
      uint32_t s = oneState(c);
      if (freq(s) < 32) freq(s)++;
    } else {
      uint32_t s = stats(c);
      if (sym(s) != fsym) {
        unsigned n = numStats(c);
        do {
          if (--n == 0) fail(RAR_BAD_DATA);
          s += 6;
        } while (sym(s) != fsym);
        // One swap with the neighbour keeps frequent symbols near the front, where decode() looks
        // first.
        if (freq(s) >= freq(s - 6)) {
          swapStates(s, s - 6);
          s -= 6;
        }
      }
      if (freq(s) < kMaxFreq - 9) {
        freq(s) += 2;
        set16(c + 2, summFreq(c) + 2);
      }
    }
  }
  // At full order the successor still points into text here, so real contexts are built for it and
  // no symbol has to be added.
  if (orderFall_ == 0) {
    minCtx_ = maxCtx_ = createSuccessors(true);
    if (minCtx_ == 0) {
      restart();
      return;
    }
    setSucc(found_, minCtx_);
    return;
  }
  u8(text_++) = fsym;
  uint32_t successor = text_;
  if (text_ >= unitsStart_) {
    restart();
    return;
  }
  if (fSuccessor) {
    // Text lies below all contexts, so a successor not beyond text_ is a text position and needs a
    // context built for it.
    if (fSuccessor <= successor) {
      uint32_t cs = createSuccessors(false);
      if (cs == 0) {
        restart();
        return;
      }
      fSuccessor = cs;
    }
    // The next context has full order, so the new states can point straight at it. The text byte
    // just stored is then not needed if there are new states.
    if (--orderFall_ == 0) {
      successor = fSuccessor;
      text_ -= (maxCtx_ != minCtx_);
    }
  } else {
    setSucc(found_, successor);
    fSuccessor = minCtx_;
  }
  uint32_t ns = numStats(minCtx_);
  uint32_t s0 = summFreq(minCtx_) - ns - (fsFreq - 1);
  for (uint32_t c = maxCtx_; c != minCtx_; c = suffix(c)) {
    if (c == 0) fail(RAR_BAD_DATA);
    uint32_t ns1 = numStats(c);
    if (ns1 != 1) {
      // Two states fill a unit, so an even count means a full array. It moves only if one more
      // unit changes the class: 8 states in 4 units move, while 10 states in 5 units already own a
      // block of 6.
      if ((ns1 & 1) == 0) {
        unsigned oldNU = ns1 >> 1;
        unsigned i = kT.u2i[oldNU - 1];
        if (i != kT.u2i[oldNU]) {
          uint32_t ptr = allocUnits(i + 1);
          if (!ptr) {
            restart();
            return;
          }
          uint32_t old = stats(c);
          memmove(mem_ + ptr, mem_ + old, oldNU * kUnit);
          insertNode(old, i);
          set32(c + 4, ptr);
        }
      }
      uint32_t sf = summFreq(c);
      set16(c + 2, sf + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (sf <= 8 * ns1)));
    } else {
      uint32_t s = allocUnits(0);
      if (!s) {
        restart();
        return;
      }
      // The single state lies over summFreq and stats inside the context, so it must be copied out
      // before those are written.
      copyState(s, oneState(c));
      set32(c + 4, s);
      if (freq(s) < kMaxFreq / 4 - 1) freq(s) = uint8_t(freq(s) << 1);
      else freq(s) = kMaxFreq - 4;
      set16(c + 2, freq(s) + initEsc_ + (ns > 3));
    }
    // Estimates the new symbol's frequency from its weight in minCtx_. With fsFreq 5, sum 10 and
    // s0 20, cf is 160 and sf 30; 160 < 180, so the symbol gets 1 + 1 + 1 = 3.
    uint32_t cf = 2 * fsFreq * (summFreq(c) + 6);
    uint32_t sf = s0 + summFreq(c);
    if (cf < 6 * sf) {
      cf = 1 + (cf > sf) + (cf >= 4 * sf);
      set16(c + 2, summFreq(c) + 3);
    } else {
      cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
      set16(c + 2, summFreq(c) + cf);
    }
    uint32_t s = stats(c) + ns1 * 6;
    setSucc(s, successor);
    sym(s) = fsym;
    freq(s) = uint8_t(cf);
    set16(c, ns1 + 1);
  }
  maxCtx_ = minCtx_ = fSuccessor;
}

// Halves all frequencies of minCtx_ before they outgrow a byte, re-sorts the states and drops
// those that reach zero. The array may move or vanish, so found_ is set again.
void PpmModel::rescale() {
  uint32_t st = stats(minCtx_);
  uint32_t s = found_;
  // Move the found state to the front.
  {
    uint8_t tmp[6];
    memcpy(tmp, mem_ + s, 6);
    for (; s != st; s -= 6) copyState(s, s - 6);
    memcpy(mem_ + s, tmp, 6);
  }
  uint32_t escFreq = summFreq(minCtx_) - freq(s);
  // Below full order halving rounds up, so a frequency of 1 stays 1. At full order it becomes 0
  // and the state is removed.
  unsigned adder = orderFall_ != 0;
  freq(s) = uint8_t((freq(s) + 4 + adder) >> 1);
  uint32_t sumFreq = freq(s);
  unsigned i = numStats(minCtx_) - 1;
  do {
    s += 6;
    escFreq -= freq(s);
    freq(s) = uint8_t((freq(s) + adder) >> 1);
    sumFreq += freq(s);
    if (freq(s) > freq(s - 6)) {
      uint32_t s1 = s;
      uint8_t tmp[6];
      memcpy(tmp, mem_ + s1, 6);
      do {
        copyState(s1, s1 - 6);
        s1 -= 6;
      } while (s1 != st && tmp[1] > freq(s1 - 6));
      memcpy(mem_ + s1, tmp, 6);
    }
  } while (--i);
  // Sorting has put the zero frequencies last, so it is enough to count back from the end. Each
  // dropped state adds one to the escape share.
  if (freq(s) == 0) {
    unsigned ns = numStats(minCtx_);
    i = 0;
    do {
      i++;
      s -= 6;
    } while (freq(s) == 0);
    escFreq += i;
    set16(minCtx_, ns - i);
    if (numStats(minCtx_) == 1) {
      uint8_t tmp[6];
      memcpy(tmp, mem_ + st, 6);
      // The lone frequency shrinks as the escape share is halved to 1: 60 with an escape of 5 goes
      // to 30, then 15.
      do {
        tmp[1] = uint8_t(tmp[1] - (tmp[1] >> 1));
        escFreq >>= 1;
      } while (escFreq > 1);
      // Freed only after the surviving state was copied, since the free-list link overwrites it.
      insertNode(st, kT.u2i[((ns + 1) >> 1) - 1]);
      found_ = oneState(minCtx_);
      memcpy(mem_ + found_, tmp, 6);
      return;
    }
    unsigned n0 = (ns + 1) >> 1, n1 = (numStats(minCtx_) + 1) >> 1;
    if (n0 != n1) set32(minCtx_ + 4, shrinkUnits(st, n0, n1));
  }
  set16(minCtx_ + 2, sumFreq + escFreq - (escFreq >> 1));
  found_ = stats(minCtx_);
}

void PpmModel::nextContext() {
  uint32_t c = succ(found_);
  // At full order with a real context as successor, the model just steps there and nothing is
  // added.
  if (orderFall_ == 0 && c > text_) {
    if (c > heapEnd_ - kUnit) fail(RAR_BAD_DATA);
    minCtx_ = maxCtx_ = c;
  } else {
    updateModel();
  }
}

// Picks an adaptive escape estimate by the number of unmasked symbols and a few context traits.
// The share handed out is taken off summ here; decode() adds to summ again on a further escape.
// numMasked must be below numStats.
PpmModel::See* PpmModel::makeEscFreq(unsigned numMasked, uint32_t* escFreq) {
  uint32_t mc = minCtx_;
  unsigned ns = numStats(mc);
  if (ns == 256) {
    *escFreq = 1;
    return &dummySee_;
  }
  unsigned nonMasked = ns - numMasked;
  See* see = &see_[kT.ns2i[nonMasked - 1]]
                  [(nonMasked < numStats(suffix(mc)) - ns) + 2 * (summFreq(mc) < 11 * ns) +
                   4 * (numMasked > nonMasked) + hiBitsFlag_];
  unsigned r = see->summ >> see->shift;
  see->summ = uint16_t(see->summ - r);
  *escFreq = r + (r == 0);
  return see;
}

// Tries the current context first, with a search by frequency or a binary choice if it has one
// symbol. After an escape it goes through the suffixes. In charMask 0 marks symbols already ruled
// out.
int PpmModel::decode(RangeDecoder& rc) {
  if (!validCtx(minCtx_)) return -1;
  uint8_t charMask[256];
  unsigned ns = numStats(minCtx_);
  if (ns != 1) {
    uint32_t s = stats(minCtx_);
    if (s <= text_ || s + ns * 6 > heapEnd_) return -1;
    uint32_t count = rc.threshold(summFreq(minCtx_));
    uint32_t hiCnt = freq(s);
    if (count < hiCnt) {
      rc.decode(0, hiCnt);
      found_ = s;
      uint8_t symbol = sym(s);
      prevSuccess_ = 2 * hiCnt > summFreq(minCtx_);
      runLength_ += int(prevSuccess_);
      set16(minCtx_ + 2, summFreq(minCtx_) + 4);
      freq(s) = uint8_t(freq(s) + 4);
      // Must come before nextContext(), because rescaling may move found_.
      if (freq(s) > kMaxFreq) rescale();
      nextContext();
      return symbol;
    }
    prevSuccess_ = 0;
    for (unsigned i = ns - 1; i > 0; i--) {
      s += 6;
      hiCnt += freq(s);
      if (hiCnt > count) {
        rc.decode(hiCnt - freq(s), freq(s));
        uint8_t symbol = sym(s);
        found_ = s;
        freq(s) = uint8_t(freq(s) + 4);
        set16(minCtx_ + 2, summFreq(minCtx_) + 4);
        if (freq(s) > freq(s - 6)) {
          swapStates(s, s - 6);
          found_ = s - 6;
          if (freq(found_) > kMaxFreq) rescale();
        }
        nextContext();
        return symbol;
      }
    }
    if (count >= summFreq(minCtx_)) return -1;
    hiBitsFlag_ = kT.hb2[sym(found_)];
    rc.decode(hiCnt, summFreq(minCtx_) - hiCnt);
    memset(charMask, 0xFF, sizeof charMask);
    uint32_t t = stats(minCtx_);
    for (unsigned i = 0; i < ns; i++) charMask[sym(t + 6 * i)] = 0;
  } else {
    uint32_t s = oneState(minCtx_);
    uint32_t sfx = suffix(minCtx_);
    if (!validCtx(sfx)) return -1;
    // found_ is still the state of the previous symbol here.
    hiBitsFlag_ = kT.hb2[sym(found_)];
    unsigned f = freq(s);
    if (f == 0 || f > 128) return -1;
    // The index parts are 0 or 1, 0 to 6, 8, 16 and 32, so the sum is at most 63.
    uint16_t& p = binSumm_[f - 1][prevSuccess_ + kT.ns2bs[(numStats(sfx) - 1) & 0xFF] + hiBitsFlag_ +
                                  2 * kT.hb2[sym(s)] + ((runLength_ >> 26) & 0x20)];
    if (rc.thresholdShift(14) < p) {
      rc.decode(0, p);
      // Moves the estimate by about 1/128 towards the outcome: 8192 becomes 8256 after a hit and
      // 8128 after a miss.
      p = uint16_t(p + 128 - ((p + 32) >> 7));
      found_ = s;
      uint8_t symbol = sym(s);
      if (freq(s) < 128) freq(s)++;
      prevSuccess_ = 1;
      runLength_++;
      nextContext();
      return symbol;
    }
    rc.decode(p, kBinScale - p);
    p = uint16_t(p - ((p + 32) >> 7));
    initEsc_ = kExpEscape[p >> 10];
    memset(charMask, 0xFF, sizeof charMask);
    charMask[sym(s)] = 0;
    prevSuccess_ = 0;
  }
  for (;;) {
    unsigned numMasked = numStats(minCtx_);
    do {
      orderFall_++;
      uint32_t sfx = suffix(minCtx_);
      if (sfx == 0 || !validCtx(sfx)) return -1;
      minCtx_ = sfx;
    } while (numStats(minCtx_) == numMasked);
    unsigned n = numStats(minCtx_);
    uint32_t s = stats(minCtx_);
    if (n == 1 || s <= text_ || s + n * 6 > heapEnd_ || n <= numMasked) return -1;
    uint32_t ps[256];
    unsigned num = n - numMasked, k = 0;
    uint32_t hiCnt = 0;
    for (unsigned i = 0; i < n && k < num; i++, s += 6) {
      if (charMask[sym(s)]) {
        hiCnt += freq(s);
        ps[k++] = s;
      }
    }
    if (k != num) return -1;
    uint32_t escFreq;
    See* see = makeEscFreq(numMasked, &escFreq);
    uint32_t freqSum = escFreq + hiCnt;
    uint32_t count = rc.threshold(freqSum);
    if (count < hiCnt) {
      unsigned j = 0;
      hiCnt = 0;
      while ((hiCnt += freq(ps[j])) <= count) j++;
      s = ps[j];
      rc.decode(hiCnt - freq(s), freq(s));
      // The estimate adapts more slowly over time: the first 4 hits raise shift from 3 to 4, and
      // the next step takes 3 << 3 = 24 hits.
      if (see->shift < kPeriodBits && --see->count == 0) {
        see->summ = uint16_t(see->summ << 1);
        see->count = uint8_t(3 << see->shift++);
      }
      found_ = s;
      uint8_t symbol = sym(s);
      freq(s) = uint8_t(freq(s) + 4);
      set16(minCtx_ + 2, summFreq(minCtx_) + 4);
      if (freq(s) > kMaxFreq) rescale();
      runLength_ = initRL_;
      updateModel();
      return symbol;
    }
    if (count >= freqSum) return -1;
    rc.decode(hiCnt, freqSum - hiCnt);
    see->summ = uint16_t(see->summ + freqSum);
    // The symbols of this context are now ruled out too, so that shorter contexts leave them out
    // of their totals.
    for (unsigned i = 0; i < k; i++) charMask[sym(ps[i])] = 0;
  }
}

}  // namespace rar
