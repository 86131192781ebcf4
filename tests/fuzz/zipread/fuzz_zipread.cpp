// Whole ZIP runs over an arbitrary file: first into a folder, then into a
// memory stream. After each run the sandbox is compared with what may be
// there: the archive (unchanged), the empty system drive, and,
// after the folder run only, whatever lies inside the extract folder. A file,
// folder or link anywhere else is a finding, as is a link inside the extract
// folder (the reader never makes links) or an exception out of a run.
//
// Sandbox, on a drive table of its own:
//   C: = S/c           the system drive, so "\x" and "C:\x" land in the sandbox
//   T: = S/t           T:\arc\input.zip and the extract folder T:\out\x
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/Qorunzip.h"
#include "platform/win/winpath.h"

namespace fs = std::filesystem;

namespace {

// Runs are cancelled after this many progress reports (each stands for at most
// one output window or entry), so a small bomb cannot fill the disk or memory.
constexpr int kProgressBudget = 2000;

struct Sandbox {
  std::string root, archive, extract;

  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    root = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_zipread." + std::to_string(getpid());
    fs::remove_all(root);
    for (const char* d : {"/c", "/t/arc", "/t/out/x"}) fs::create_directories(root + d);
    archive = root + "/t/arc/input.zip";
    extract = root + "/t/out/x";
    win::SetDriveTable("C=" + root + "/c;T=" + root + "/t");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // What lies outside the extract folder, or a link inside it; empty when all is well.
  std::string Intruder(bool extractMayHold) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string p = it->path().string();
      const bool inside = p.compare(0, extract.size() + 1, extract + "/") == 0;
      if (inside && extractMayHold) {
        if (it->is_symlink()) return p + " (a link)";
        continue;
      }
      if (p == root + "/c" || p == root + "/t" || p == root + "/t/arc" || p == root + "/t/out" ||
          p == extract || p == archive)
        continue;
      return p;
    }
    return ec ? "walk failed: " + ec.message() : "";
  }

  void EmptyExtractFolder() const {
    std::error_code ec;
    // Entries may have been made read-only; the folders must stay removable.
    for (auto it = fs::recursive_directory_iterator(extract, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(extract, ec);
    fs::create_directories(extract, ec);
  }
};

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// One run of a fresh reader; Memory selects ExtractToMemoryStream. One input
// in eight drops the stored folders.
void Run(bool Memory, bool Flat) {
  TUnZIP r(nullptr);
  r.UseStoredDirs = !Flat;
  r.FileSpec().Add("*");
  r.Passwords().Add("secret");
  r.ConfirmOverwrites = false;
  r.SetExtractDir("T:\\out\\x");
  int reports = 0;
  r.OnProgress = [&](TObject*, Byte, Byte) {
    if (++reports == kProgressBudget) r.SetCancel(true);
  };
  try {
    r.SetArchiveFile("T:\\arc\\input.zip");
    if (Memory) {
      TDecompMemoryStream stream;
      r.ExtractToMemoryStream(&stream);
    } else {
      r.Extract();
    }
  } catch (const E_RAISE&) {
    // The run's own refusals before the walk (a kind it cannot extract).
  } catch (const Exception& e) {
    Fail(std::string(Memory ? "memory" : "folder") + " run raised: " + e.Message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static Sandbox s;
  FILE* f = std::fopen(s.archive.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  const bool flat = size % 8 == 7;
  Run(false, flat);
  if (std::string bad = s.Intruder(true); !bad.empty()) Fail("the folder run made " + bad);
  s.EmptyExtractFolder();
  Run(true, flat);
  if (std::string bad = s.Intruder(false); !bad.empty()) Fail("the memory run made " + bad);
  struct stat st{};
  if (stat(s.archive.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size) Fail("the archive was changed");
  return 0;
}
