// CRC, bit reader and Huffman tables.
#include <zlib.h>

#include <cstring>

#include "platform/unace/acecore.h"
#include "platform/unace/unace.h"

namespace ace {

// Supplies the bit-level tools under the ACE decoders: updating the CRC register, cutting packed
// bytes into bits, and building the tables that turn bits into symbols. Fill draws 32-bit words
// from NextWord, which refills its buffer from the ByteSource; ReadTable decodes code widths from
// those bits and hands them to Build. BitReader holds the stream position, so tables and symbols
// must be read in the order they were packed.
static_assert(Huffman::kDamaged == ACE_ERR_CRC);

void Fail(int code) { throw Failure{code}; }

// zlib's CRC-32 is the same register, inverted on the way in and out.
uint32_t CrcUpdate(uint32_t crc, const uint8_t* data, size_t size) {
  while (size > 0) {
    // zlib takes the length as uInt, so larger input goes in pieces of at most 1 GiB. Size 0
    // returns crc unchanged.
    uInt n = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
    crc = ~static_cast<uint32_t>(crc32(~crc, data, n));
    data += n;
    size -= n;
  }
  return crc;
}

// Past the end of the data zero words are supplied; a few are normal for
// the last lookups, more mean the data is truncated.
uint32_t BitReader::NextWord() {
  if (len_ - pos_ >= 4) {
    const uint8_t* p = buf_.data() + pos_;
    pos_ += 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  if (!eof_) {
    size_t rest = len_ - pos_;
    // The 0 to 3 unread bytes move to the front so that the next word continues across the refill.
    std::memmove(buf_.data(), buf_.data() + pos_, rest);
    pos_ = 0;
    len_ = rest;
    while (len_ < buf_.size()) {
      size_t got = src_.Read(buf_.data() + len_, buf_.size() - len_);
      len_ += got;
      taken_ += got;
      if (got == 0) {
        eof_ = true;
        break;
      }
    }
  }
  size_t rest = len_ - pos_;
  if (rest == 0) {
    if (++zeroWords_ > 3) Fail(ACE_ERR_READ);
    return 0;
  }
  uint8_t w[4] = {0, 0, 0, 0};
  size_t n = rest < 4 ? rest : 4;
  std::memcpy(w, buf_.data() + pos_, n);
  pos_ += n;
  return uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
}

void BitReader::Fill() {
  while (count_ <= 32) {
    // The new word goes just below the valid bits: with count_ 10 it is shifted by 22, fills bits
    // 53 to 22 and leaves count_ at 42.
    bits_ |= uint64_t(NextWord()) << (32 - count_);
    count_ += 32;
  }
}

namespace {

// Quicksort into descending order of key; the order it leaves among equal
// keys defines the codes, so it must stay exactly as it is.
void SortDesc(int* key, int* sym, int lo, int hi) {
  int i = lo, j = hi;
  int pivot = key[hi];
  do {
    while (key[i] > pivot) ++i;
    while (key[j] < pivot) --j;
    if (i <= j) {
      std::swap(key[i], key[j]);
      std::swap(sym[i], sym[j]);
      ++i;
      --j;
    }
  } while (i < j);
  if (lo < j) {
    if (lo < j - 1) {
      SortDesc(key, sym, lo, j);
    } else if (key[lo] < key[j]) {
      std::swap(key[lo], key[j]);
      std::swap(sym[lo], sym[j]);
    }
  }
  if (hi > i) {
    if (i < hi - 1) {
      SortDesc(key, sym, i, hi);
    } else if (key[i] < key[hi]) {
      std::swap(key[i], key[hi]);
      std::swap(sym[i], sym[hi]);
    }
  }
}

}  // namespace

bool Huffman::Build(const uint8_t* widths, int n, int maxWidth) {
  if (n < 1 || n > 512) return false;
  int key[512], sym[512];
  for (int i = 0; i < n; ++i) {
    key[i] = widths[i];
    sym[i] = i;
  }
  if (n > 1) SortDesc(key, sym, 0, n - 1);
  width_.assign(widths, widths + n);
  max_ = maxWidth;
  int used = 0;
  while (used < n && key[used] != 0) ++used;
  if (used < 2) {
    width_[sym[0]] = 1;
    if (used == 0) used = 1;
  }
  const uint32_t size = 1u << maxWidth;
  table_.assign(size, kInvalid);
  uint32_t pos = 0;
  // Shorter codes take the lower entries, each a span of 2^(maxWidth - w): for maxWidth 3 and
  // widths 1, 2, 2 the spans are 0-3, 4-5 and 6-7. Entries left over stay kInvalid, on which
  // Decode fails.
  for (int k = used - 1; k >= 0 && pos < size; --k) {
    int w = key[k];
    if (w > maxWidth) return false;
    uint32_t span = 1u << (maxWidth - w);
    if (pos + span > size) return false;
    for (uint32_t e = 0; e < span; ++e) table_[pos + e] = static_cast<uint16_t>(sym[k]);
    pos += span;
  }
  return true;
}

void ReadTable(BitReader& br, int maxWidth, int lastIndex, Huffman& out) {
  int count = static_cast<int>(br.Get(9)) + 1;
  if (count > lastIndex + 1) count = lastIndex + 1;
  int lower = static_cast<int>(br.Get(4));
  int upper = static_cast<int>(br.Get(4));
  uint8_t pw[16];
  for (int i = 0; i <= upper; ++i) pw[i] = static_cast<uint8_t>(br.Get(3));
  Huffman widthTable;
  if (!widthTable.Build(pw, upper + 1, 7)) Fail(ACE_ERR_CRC);
  uint8_t x[512];
  int i = 0;
  while (i < count) {
    int c = widthTable.Decode(br);
    // Values below upper are data; upper itself stands for 4 to 19 zeros, cut off at count.
    if (c < upper) {
      x[i++] = static_cast<uint8_t>(c);
    } else {
      int run = static_cast<int>(br.Get(4)) + 4;
      while (run-- > 0 && i < count) x[i++] = 0;
    }
  }
  if (upper > 0) {
    // Values are sent as differences modulo upper: with upper 5, 3 then 4 becomes 3 then 2. With
    // lower 2 these end as widths 5 and 4, while 0 still means unused.
    for (int k = 1; k < count; ++k) x[k] = static_cast<uint8_t>((x[k] + x[k - 1]) % upper);
  }
  for (int k = 0; k < count; ++k) {
    if (x[k] != 0) x[k] = static_cast<uint8_t>(x[k] + lower);
  }
  if (!out.Build(x, count, maxWidth)) Fail(ACE_ERR_CRC);
}

}  // namespace ace
