// MSB-first bit input over a ByteSource, with zero look-ahead past the end.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/unrar/rar_io.h"

namespace rar {

class BitInput {
 public:
  static constexpr size_t kBuf = 1 << 16;
  static constexpr size_t kPad = 256;   // zero bytes kept after the data
  static constexpr size_t kMargin = 64; // bytes a decoding step may look at

  BitInput() : buf_(kBuf + kPad) {}
  void init(ByteSource* src) {
    src_ = src;
    pos_ = end_ = 0;
    bit_ = 0;
    eof_ = false;
    fill();
  }
  // Called before each decoding step: at least kMargin bytes readable.
  inline void ensure() {
    if (pos_ + kMargin > end_) fill();
  }
  // All packed bytes consumed (the zero padding aside).
  bool exhausted() const { return eof_ && pos_ >= end_; }
  // Near the end of the buffered bytes: the caller checks for the end, then ensure().
  inline bool low() const { return pos_ + kMargin > end_; }
  inline uint32_t peek32() const {
    uint64_t v;
    memcpy(&v, buf_.data() + pos_, 8);
    return uint32_t((__builtin_bswap64(v) << bit_) >> 32);
  }
  inline uint32_t peek16() const { return peek32() >> 16; }
  inline void skip(unsigned n) {
    bit_ += n;
    pos_ += bit_ >> 3;
    bit_ &= 7;
  }
  // n <= 24.
  inline uint32_t bits(unsigned n) {
    if (n == 0) return 0;
    uint32_t v = peek32() >> (32 - n);
    skip(n);
    return v;
  }
  uint32_t bits32() {
    uint32_t hi = bits(16);
    return hi << 16 | bits(16);
  }
  void align() {
    if (bit_) {
      bit_ = 0;
      pos_++;
    }
  }
  // Raw state, for loops that keep it in registers.
  const uint8_t* data() const { return buf_.data(); }
  size_t pos() const { return pos_; }
  unsigned bitPos() const { return bit_; }
  size_t end() const { return end_; }
  void seek(size_t pos, unsigned bit) {
    pos_ = pos;
    bit_ = bit;
  }

  inline uint8_t byte() {
    ensure();
    return buf_[pos_++];
  }

 private:
  void fill() {
    if (pos_ > end_ + kMargin) fail(RAR_BAD_DATA);  // consumed well past the end: truncated
    if (eof_) return;
    size_t keep = end_ > pos_ ? end_ - pos_ : 0;
    size_t start = pos_ < end_ ? pos_ : end_;
    size_t over = pos_ - start;  // bytes of padding already consumed
    memmove(buf_.data(), buf_.data() + start, keep);
    end_ = keep;
    pos_ = over;
    while (end_ < kBuf) {
      size_t r = src_->read(buf_.data() + end_, kBuf - end_);
      if (r == 0) {
        eof_ = true;
        break;
      }
      end_ += r;
    }
    memset(buf_.data() + end_, 0, kPad);
  }

  ByteSource* src_ = nullptr;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  unsigned bit_ = 0;
  bool eof_ = false;
};

}  // namespace rar
