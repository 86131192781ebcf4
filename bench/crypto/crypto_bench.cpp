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

// Runs one CRC-32 routine over the buffer; its result must agree with zlib's, or
// the figures mean nothing.
template <class Crc>
void RunCrc(benchmark::State& state, Crc crc) {
  const auto& buf = Buffer();
  if ((crc(buf.data(), buf.size()) ^ CRC_MASK) != ::crc32(0, buf.data(), static_cast<uInt>(buf.size()))) {
    state.SkipWithError("CRC differs from zlib");
    return;
  }
  // The result goes to DoNotOptimize as a value: its read-write form may leave
  // a variable clobbered with this compiler.
  for (auto _ : state) benchmark::DoNotOptimize(crc(buf.data(), buf.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

void BM_crc32_buf(benchmark::State& state) {
  RunCrc(state, [](const Byte* p, size_t n) {
    LongWord c = CRC_MASK;
    crc32_buf(p, static_cast<Integer>(n), c);
    return c;
  });
}
BENCHMARK(BM_crc32_buf)->Unit(benchmark::kMillisecond);

// The table path alone (slicing by 16), as on a processor without carry-less multiplication.
void BM_crc32_tables(benchmark::State& state) {
  RunCrc(state, [](const Byte* p, size_t n) { return qor_detail::Crc32Portable(p, n, CRC_MASK); });
}
BENCHMARK(BM_crc32_tables)->Unit(benchmark::kMillisecond);

void BM_zlib_crc32(benchmark::State& state) {
  const auto& buf = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0, buf.data(), static_cast<uInt>(buf.size())));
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
