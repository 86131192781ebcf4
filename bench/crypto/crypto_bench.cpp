// CRC-32 of the readers against zlib's, and traditional ZIP decryption, on one
// 64 MiB buffer.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "archive/Qorcrypt.h"
#include "archive/Qorgbls.h"

namespace {

constexpr size_t kSize = 64u << 20;

const std::vector<Byte>& Buffer() {
  static const std::vector<Byte> buf = [] {
    std::vector<Byte> b(kSize);
    std::mt19937 rng(12345);
    for (auto& x : b) x = static_cast<Byte>(rng());
    return b;
  }();
  return buf;
}

void BM_crc32_buf(benchmark::State& state) {
  const auto& buf = Buffer();
  LongWord ours = 0;
  for (auto _ : state) {
    ours = CRC_MASK;
    crc32_buf(buf.data(), static_cast<Integer>(buf.size()), ours);
    benchmark::DoNotOptimize(ours);
  }
  // Both sides must agree, or the figures mean nothing.
  if ((ours ^ CRC_MASK) != ::crc32(0, buf.data(), static_cast<uInt>(buf.size()))) state.SkipWithError("CRC differs from zlib");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_crc32_buf)->Unit(benchmark::kMillisecond);

// The table path alone (slicing by 16), as on a processor without carry-less multiplication.
void BM_crc32_tables(benchmark::State& state) {
  const auto& buf = Buffer();
  LongWord ours = 0;
  for (auto _ : state) {
    ours = qor_detail::Crc32Portable(buf.data(), buf.size(), CRC_MASK);
    benchmark::DoNotOptimize(ours);
  }
  if ((ours ^ CRC_MASK) != ::crc32(0, buf.data(), static_cast<uInt>(buf.size()))) state.SkipWithError("CRC differs from zlib");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_crc32_tables)->Unit(benchmark::kMillisecond);

void BM_zlib_crc32(benchmark::State& state) {
  const auto& buf = Buffer();
  for (auto _ : state) {
    uLong c = ::crc32(0, buf.data(), static_cast<uInt>(buf.size()));
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_zlib_crc32)->Unit(benchmark::kMillisecond);

void BM_decrypt_buf(benchmark::State& state) {
  std::vector<Byte> work = Buffer();
  seed_keys("benchmark password");
  for (auto _ : state) {
    decrypt_buf(work.data(), static_cast<Integer>(work.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(work.size()));
}
BENCHMARK(BM_decrypt_buf)->Unit(benchmark::kMillisecond);

}  // namespace
