// Arbitrary bytes as a shrunk, reduced or imploded entry. Byte 0 picks the
// method (1 to 6, bits 0-2), for implode the window and tree count (bits 4
// and 5) and one-byte reads (bit 7); bytes 1 and 2
// the unpacked size (up to 64 KiB); the rest is the compressed data.
#include <cstdlib>

#include "tests/archive/inflate/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const LongWord method = 1 + (data[0] & 7) % 6;
  const Word flags = static_cast<Word>((data[0] >> 3) & 6);  // bits 1 and 2: 8K window, three trees
  const Integer unpacked = data[1] | (data[2] << 8);
  QorinflateState.Reset();
  TMemReader r;
  r.Input.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
  r.ReadLimit = (data[0] & 0x80) ? 1 : static_cast<size_t>(-1);
  TDecodeOutcome o;
  DecodeEntry(r, method, unpacked, flags, o);
  if (r.InPos > r.Input.size()) std::abort();
  // A match is copied whole, so the output may pass the unpacked size by one match.
  if (method >= 2 && o.Data.size() > static_cast<size_t>(unpacked) + 400) std::abort();
  return 0;
}
