// PPMd variant H with RAR's range decoder.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace rar {

// Declares a range decoder and the adaptive byte model that reads its symbols through it. The
// model keeps its data in one block addressed by offsets, and the small accessors here define the
// layout of states and contexts in it. start() maps the block and builds a new model, decode()
// yields a byte at a time and changes the model with each, and discard() ends its use but keeps
// the memory.
class BitInput;

// Each threshold() or thresholdShift() must be followed by one decode() with the chosen interval,
// as the first already scales range_.
class RangeDecoder {
 public:
  void init(BitInput& in);
  uint32_t threshold(uint32_t total);
  uint32_t thresholdShift(int bits);
  void decode(uint32_t start, uint32_t size);

 private:
  BitInput* in_ = nullptr;
  uint32_t low_ = 0, range_ = 0, code_ = 0;
};

class PpmModel {
 public:
  PpmModel() = default;
  ~PpmModel();
  PpmModel(const PpmModel&) = delete;
  PpmModel& operator=(const PpmModel&) = delete;

  // Allocates `bytes` of model memory (reused when the size is unchanged) and starts
  // a new model. False when the memory cannot be had.
  bool start(uint32_t bytes, int maxOrder);
  // Tells whether a later block may go on with the existing model.
  bool ready() const { return mem_ != nullptr && started_; }
  void discard() { started_ = false; }
  // The next byte, or -1 for corrupt data.
  int decode(RangeDecoder& rc);

 private:
  // Adaptive escape estimate: summ is the mean scaled by 1 << shift, and count the hits left until
  // shift grows.
  struct See {
    uint16_t summ;
    uint8_t shift;
    uint8_t count;
  };
  // Memory access by offset.
  uint8_t& u8(uint32_t o) { return mem_[o]; }
  // Bytes are put together one by one, low byte first, so offsets need no alignment and the layout
  // is the same on every host.
  uint16_t u16(uint32_t o) const { return uint16_t(mem_[o] | mem_[o + 1] << 8); }
  void set16(uint32_t o, uint32_t v) { mem_[o] = uint8_t(v); mem_[o + 1] = uint8_t(v >> 8); }
  uint32_t u32(uint32_t o) const {
    return uint32_t(mem_[o]) | uint32_t(mem_[o + 1]) << 8 | uint32_t(mem_[o + 2]) << 16 | uint32_t(mem_[o + 3]) << 24;
  }
  void set32(uint32_t o, uint32_t v) {
    mem_[o] = uint8_t(v); mem_[o + 1] = uint8_t(v >> 8); mem_[o + 2] = uint8_t(v >> 16); mem_[o + 3] = uint8_t(v >> 24);
  }
  // State (6 bytes): sym, freq, successor.
  uint8_t& sym(uint32_t s) { return mem_[s]; }
  uint8_t& freq(uint32_t s) { return mem_[s + 1]; }
  uint32_t succ(uint32_t s) const { return u32(s + 2); }
  void setSucc(uint32_t s, uint32_t v) { set32(s + 2, v); }
  void copyState(uint32_t dst, uint32_t src) { for (int i = 0; i < 6; i++) mem_[dst + i] = mem_[src + i]; }
  void swapStates(uint32_t a, uint32_t b) {
    for (int i = 0; i < 6; i++) { uint8_t t = mem_[a + i]; mem_[a + i] = mem_[b + i]; mem_[b + i] = t; }
  }
  // Context (12 bytes): numStats, summFreq, stats, suffix; one state at +2.
  uint32_t numStats(uint32_t c) const { return u16(c); }
  uint32_t summFreq(uint32_t c) const { return u16(c + 2); }
  uint32_t stats(uint32_t c) const { return u32(c + 4); }
  uint32_t suffix(uint32_t c) const { return u32(c + 8); }
  // The embedded state covers bytes 2 to 7, the place of summFreq and stats, so those two are
  // valid only when numStats is not 1.
  static uint32_t oneState(uint32_t c) { return c + 2; }

  void restart();
  void release();
  void insertNode(uint32_t p, unsigned indx);
  uint32_t removeNode(unsigned indx);
  void splitBlock(uint32_t p, unsigned oldIndx, unsigned newIndx);
  void glueFreeBlocks();
  uint32_t allocUnitsRare(unsigned indx);
  uint32_t allocUnits(unsigned indx);
  uint32_t allocContext();
  uint32_t shrinkUnits(uint32_t p, unsigned oldNU, unsigned newNU);
  uint32_t createSuccessors(bool skip);
  void updateModel();
  void rescale();
  void nextContext();
  See* makeEscFreq(unsigned numMasked, uint32_t* escFreq);
  // A context must start above the text and end within the heap.
  bool validCtx(uint32_t c) const { return c > text_ && c <= heapEnd_ - 12; }

  uint8_t* mem_ = nullptr;
  uint32_t size_ = 0;     // model size S
  uint32_t align_ = 0;
  uint32_t heapEnd_ = 0;  // align + S
  bool started_ = false;
  int maxOrder_ = 0;

  // In rising order: end of the text, start of the units, and the two ends of the unused gap.
  uint32_t text_ = 0, unitsStart_ = 0, lo_ = 0, hi_ = 0;
  uint32_t freeList_[38] = {};
  unsigned glueCount_ = 0;

  // minCtx_ is where the symbol was found and maxCtx_ where the search began; found_ is the state
  // of the last symbol.
  uint32_t minCtx_ = 0, maxCtx_ = 0, found_ = 0;
  // orderFall_ counts how far the current context is below full order.
  int orderFall_ = 0, runLength_ = 0, initRL_ = 0;
  unsigned prevSuccess_ = 0, initEsc_ = 0, hiBitsFlag_ = 0;
  uint16_t binSumm_[128][64] = {};
  See see_[25][16] = {};
  See dummySee_ = {};
};

}  // namespace rar
