// WildCard on its worst cases, side by side with the plain recursive rule.
#include <benchmark/benchmark.h>

#include <string>

#include "archive/Qorgbls.h"
#include "tests/archive/wildcard_reference.h"

namespace {

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// "*a*a...*ab" against "aa...a": every star tries every start and nothing matches.
std::string Alternating(int stars) { return Repeat("*a", stars) + "b"; }
std::string Name(int stars) { return std::string(static_cast<size_t>(2 * stars), 'a'); }

bool Recursive(const std::string& p, const std::string& n) { return wildcard_reference::RefWildCard(p, n, false, 1 << 20); }

void BM_Alternating_Matcher(benchmark::State& state) {
  const int stars = static_cast<int>(state.range(0));
  const std::string p = Alternating(stars), n = Name(stars);
  for (auto _ : state) benchmark::DoNotOptimize(WildCard(p, n, false));
  if (WildCard(p, n, false) != Recursive(Alternating(4), Name(4))) state.SkipWithError("results differ");
}
void BM_Alternating_Recursive(benchmark::State& state) {
  const int stars = static_cast<int>(state.range(0));
  const std::string p = Alternating(stars), n = Name(stars);
  for (auto _ : state) benchmark::DoNotOptimize(Recursive(p, n));
}
BENCHMARK(BM_Alternating_Matcher)->Arg(6)->Arg(8)->Arg(10)->Arg(12)->Arg(127)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Alternating_Recursive)->Arg(6)->Arg(8)->Arg(10)->Arg(12)->Unit(benchmark::kMicrosecond);

// A hostile stored name full of wildcards against an ordinary pattern.
void BM_HostileName(benchmark::State& state) {
  const std::string n = Repeat("*a.", 84) + "x";  // 253 characters
  bool r = false;
  for (auto _ : state) benchmark::DoNotOptimize(r = WildCard("*.mod", n, false));
  if (r != false) state.SkipWithError("unexpected match");
}
BENCHMARK(BM_HostileName)->Unit(benchmark::kMicrosecond);

// Many stars in a row: the plain rule recurses once per star.
void BM_StarRun_Matcher(benchmark::State& state) {
  const std::string p = std::string(static_cast<size_t>(state.range(0)), '*') + "b";
  for (auto _ : state) benchmark::DoNotOptimize(WildCard(p, "aaaaaaaaaaaaaaaa", false));
}
void BM_StarRun_Recursive(benchmark::State& state) {
  const std::string p = std::string(static_cast<size_t>(state.range(0)), '*') + "b";
  for (auto _ : state) benchmark::DoNotOptimize(Recursive(p, "aaaaaaaaaaaaaaaa"));
}
BENCHMARK(BM_StarRun_Matcher)->Arg(4)->Arg(6)->Arg(8)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StarRun_Recursive)->Arg(4)->Arg(6)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
