// Arbitrary bytes as a deflated entry. Byte 0 picks how the input is handed
// over (whole, or in pieces of 1 or 7 bytes); the rest is the stream.
// zlib is the control: when it decodes the stream completely, we must give
// the same bytes, or stop with "Bad block" where the data ends at a lookup
// (we ask for a whole lookup width near the end, zlib only for what it has).
#include <zlib.h>

#include <cstdlib>

#include "tests/archive/inflate/harness.h"

namespace {

constexpr size_t kMaxOutput = 1 << 17;

// zlib's verdict: true and the output when the stream ends within kMaxOutput.
bool ZlibInflate(const std::string& in, std::string& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  out.assign(kMaxOutput, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const size_t limits[] = {static_cast<size_t>(-1), 1, 7};
  QorinflateState.Reset();
  TMemReader r;
  r.Input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  r.ReadLimit = limits[data[0] % 3];
  TDecodeOutcome o;
  DecodeEntry(r, 8, static_cast<Integer>(kMaxOutput), 0, o);
  if (r.InPos > r.Input.size()) std::abort();

  std::string want;
  if (ZlibInflate(r.Input, want)) {
    // zlib reads distances only within the output, so its verdict is the same
    // as ours on streams it accepts.
    if (!o.Raised && o.Data != want) std::abort();
    if (o.Raised && (o.Errors.size() != 1 || o.Errors[0] != 25109 || want.compare(0, o.Data.size(), o.Data) != 0))
      std::abort();
  }
  return 0;
}
