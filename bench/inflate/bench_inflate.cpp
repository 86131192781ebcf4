// Inflate against zlib: the same raw deflate streams (made by zlib at levels
// 6 and 9 from 64 MiB of text, binary records and poorly compressible bytes)
// decoded by both, each taking the CRC-32 of its output; prints MB/s of
// output and the ratio ours/zlib (best of several runs). The last two
// columns time the two decoders alone, without the CRC.
//
//   bench_inflate [MiB per kind, default 64] [runs, default 3]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/archive/inflate/harness.h"
#include "tests/archive/inflate/sample_data.h"

namespace {

// Skewed random bytes (about 7.3 bits of entropy each) with rare short
// repeats: deflate finds little to gain, mostly Huffman-coded literals.
std::string Noisy(size_t size) {
  std::string out(size, '\0');
  std::uint64_t s = 0x1234567;
  for (size_t i = 0; i < size; i++) {
    std::uint64_t r = sample::Next(s);
    unsigned x = static_cast<unsigned>(r & 0xFF);
    out[i] = static_cast<char>((r >> 40) % 64 == 0 && i >= 64 ? out[i - 1 - (r >> 8) % 60] : (x * x) >> 8 ^ (r >> 16 & 1));
  }
  return out;
}

std::string Compress(const std::string& in, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// zlib inflate into a 256 KiB buffer, CRC-32 per buffer.
double RunZlib(const std::string& packed, size_t size, unsigned long& crc, bool withCrc = true) {
  static unsigned char buf[1 << 18];
  auto t = std::chrono::steady_clock::now();
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  crc = crc32(0, nullptr, 0);
  size_t total = 0;
  int rc;
  do {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t n = sizeof buf - z.avail_out;
    if (withCrc) crc = crc32(crc, buf, static_cast<uInt>(n));
    total += n;
  } while (rc == Z_OK);
  inflateEnd(&z);
  double s = Seconds(t);
  if (rc != Z_STREAM_END || total != size) std::fprintf(stderr, "zlib failed\n");
  return s;
}

// Ours: the whole entry road (32 KiB reads through ReadBlock, 32 KiB writes
// through ExtractWriteBlock with the CRC-32 of each).
double RunOurs(const std::string& packed, size_t size, LongWord& crc, bool withCrc = true) {
  TMemReader r;
  r.Input = packed;
  r.KeepOutput = false;
  r.FoldCrc = withCrc;
  TDecodeOutcome o;
  auto t = std::chrono::steady_clock::now();
  DecodeEntry(r, 8, static_cast<Integer>(size), 0, o);
  double s = Seconds(t);
  crc = o.Crc;
  if (o.Raised || r.OutputSize != size) std::fprintf(stderr, "ours failed: %s\n", o.Message.c_str());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t size = mib << 20;
  struct {
    const char* name;
    std::string data;
  } kinds[] = {{"text", sample::Text(size)}, {"binary", sample::Binary(size)}, {"noisy", Noisy(size)}};

  std::printf("%-8s %5s %9s %10s %10s %7s   %s\n", "data", "level", "packed%", "ours MB/s", "zlib MB/s", "ratio",
              "without CRC: ours, zlib, ratio");
  double worst = 1e9;
  for (auto& k : kinds) {
    for (int level : {6, 9}) {
      const std::string packed = Compress(k.data, level);
      double ours = 1e9, zl = 1e9, oursBare = 1e9, zlBare = 1e9;
      for (int i = 0; i < runs; i++) {
        LongWord c1;
        unsigned long c2;
        ours = std::min(ours, RunOurs(packed, size, c1));
        zl = std::min(zl, RunZlib(packed, size, c2));
        if (c1 != c2) std::fprintf(stderr, "CRC differs on %s level %d\n", k.name, level);
        oursBare = std::min(oursBare, RunOurs(packed, size, c1, false));
        zlBare = std::min(zlBare, RunZlib(packed, size, c2, false));
      }
      const double mbOurs = size / 1e6 / ours, mbZlib = size / 1e6 / zl;
      worst = std::min(worst, mbOurs / mbZlib);
      std::printf("%-8s %5d %8.1f%% %10.1f %10.1f %7.2f   %10.1f %10.1f %7.2f\n", k.name, level,
                  100.0 * packed.size() / size, mbOurs, mbZlib, mbOurs / mbZlib, size / 1e6 / oursBare,
                  size / 1e6 / zlBare, zlBare / oursBare);
      std::fflush(stdout);
    }
  }
  std::printf("lowest ratio ours/zlib: %.2f\n", worst);
  return 0;
}
