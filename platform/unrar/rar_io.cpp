/*
 * Supplies the CRC-32 step table, computed at compile time, and a checksum routine that hands the
 * work to zlib. The table holds the bare per-byte steps, which the older ciphers use for mixing.
 */
#include "platform/unrar/rar_io.h"

#include <zlib.h>

namespace rar {
namespace {
struct CrcTable {
  uint32_t t[256];
  constexpr CrcTable() : t() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr CrcTable kTable;
static_assert(kTable.t[1] == 0x77073096u);
}  // namespace

const uint32_t kCrcTable[256] = {
#define R(i) kTable.t[i], kTable.t[i + 1], kTable.t[i + 2], kTable.t[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
    R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112),
    R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240)
#undef R16
#undef R
};

// Plain CRC-32 (zlib's value); zlib's routine is the fast one on this machine.
uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n) {
  // zlib takes its length as a uInt, which can be narrower than size_t, so large buffers go in
  // pieces of at most 1 GiB. With n = 0 the crc comes back unchanged.
  while (n > 0) {
    uInt chunk = n > 0x40000000 ? 0x40000000 : uInt(n);
    crc = uint32_t(::crc32(crc, p, chunk));
    p += chunk;
    n -= chunk;
  }
  return crc;
}

}  // namespace rar
