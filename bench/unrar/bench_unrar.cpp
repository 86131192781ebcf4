// Decoding speed of the RAR library against bsdtar (libarchive) on the same archives.
//
// Library/...: the library in this process, every entry tested.
// Process/ours/... and Process/bsdtar/...: whole processes, started and waited for,
// each decoding every entry once (this program re-invoked with --test, and
// "bsdtar -xOf archive" with its output to /dev/null).
// Bytes per second count unpacked output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/unrar/unrar.h"

extern char** environ;

namespace {

const char* const kArchives[] = {
    "la-test_read_format_rar_filter.rar",        // LZ with E8/E8E9 filters, largest LZ output
    "sc-Rar.rar",                                // LZ
    "la-test_read_format_rar_compress_best.rar",  // PPMd
    "sc-Rar15.rar",                              // unpack version 15
    "sc-Rar2.rar",                               // unpack version 20
};

std::string selfPath;
uint64_t g_bytes = 0;
int countProc(unsigned char*, int size) {
  g_bytes += uint64_t(size);
  return 1;
}

std::string fixture(const char* n) { return std::string(TEST_FIXTURES_DIR) + "/rar/" + n; }

std::string winPath(const std::string& host) {
  std::string w = "C:" + std::filesystem::absolute(host).string();
  for (char& c : w)
    if (c == '/') c = '\\';
  return w;
}

// Tests every entry; returns the unpacked bytes, or -1 on any failure.
int64_t testArchive(const std::string& host) {
  std::string w = winPath(host);
  TRarOpenRecord r = {};
  r.ArcName = w.data();
  r.OpenMode = RAR_OM_EXTRACT;
  void* h = RAROpenArchive(&r);
  if (!h) return -1;
  RARSetProcessDataProc(h, countProc);
  g_bytes = 0;
  TRarHeaderRecord hd = {};
  int ok = 0;
  while (RARReadHeader(h, &hd) == 0)
    if (RARProcessFile(h, RAR_TEST, nullptr, nullptr) != 0) ok = -1;
  RARCloseArchive(h);
  return ok ? -1 : int64_t(g_bytes);
}

int runProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_Library(benchmark::State& state, const char* name) {
  std::string path = fixture(name);
  int64_t bytes = testArchive(path);
  if (bytes < 0) {
    state.SkipWithError("archive missing or failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(testArchive(path));
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_Process(benchmark::State& state, const char* name, bool bsdtar) {
  std::string path = fixture(name);
  int64_t bytes = testArchive(path);
  if (bytes < 0) {
    state.SkipWithError("archive missing or failed");
    return;
  }
  std::vector<std::string> args = bsdtar ? std::vector<std::string>{"bsdtar", "-xOf", path}
                                         : std::vector<std::string>{selfPath, "--test", path};
  if (runProcess(args) != 0) {
    state.SkipWithError("the program failed on this archive");
    return;
  }
  for (auto _ : state) runProcess(args);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

}  // namespace

int main(int argc, char** argv) {
  selfPath = std::filesystem::canonical("/proc/self/exe").string();
  if (argc == 3 && strcmp(argv[1], "--test") == 0) return testArchive(argv[2]) < 0 ? 1 : 0;
  for (const char* a : kArchives) {
    benchmark::RegisterBenchmark((std::string("Library/") + a).c_str(), BM_Library, a);
    benchmark::RegisterBenchmark((std::string("Process/ours/") + a).c_str(), BM_Process, a, false)->UseRealTime();
    benchmark::RegisterBenchmark((std::string("Process/bsdtar/") + a).c_str(), BM_Process, a, true)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
