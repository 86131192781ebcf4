// Whole ZIP runs over an arbitrary file: into a folder, into a memory stream,
// and into the folder again from a removable disk labelled as a disk of a
// spanned set, whose disk requests are answered by relabelling the disk (the
// same file then stands for every disk). After each run the sandbox is compared with what may be
// there: the archive (unchanged), the empty system drive, and,
// after the folder run only, whatever lies inside the extract folder. A file,
// folder or link anywhere else is a finding, as is a link inside the extract
// folder (the reader never makes links) or an exception out of a run.
//
// Sandbox, on a drive table of its own:
//   C: = S/c           the system drive, so "\x" and "C:\x" land in the sandbox
//   T: = S/t           T:\arc\input.zip and the extract folder T:\out\x
//   R: = S/r           R:\input.zip, a removable disk labelled "PKBACK# 00n"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// Disk requests answered per spanned run.
constexpr int kDiskBudget = 8;

struct Sandbox {
  std::string root, archive, disk, extract;

  Sandbox() {
    const char* tmp = std::getenv("TMPDIR");
    root = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_zipread." + std::to_string(getpid());
    fs::remove_all(root);
    for (const char* d : {"/c", "/t/arc", "/t/out/x", "/r"}) fs::create_directories(root + d);
    archive = root + "/t/arc/input.zip";
    disk = root + "/r/input.zip";
    extract = root + "/t/out/x";
    Label(1);
  }
  // Puts the disk labelled with number n into R:.
  void Label(int n) const {
    char label[16];
    std::snprintf(label, sizeof label, "PKBACK# %03d", n);
    win::SetDriveTable("C=" + root + "/c;T=" + root + "/t;R=" + root + "/r|removable|" + label + "|1234ABCD");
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
          p == extract || p == archive || p == root + "/r" || p == disk)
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

enum class Mode { Folder, Memory, Spanned };
const char* const kModeNames[] = {"folder", "memory", "spanned"};

// One run of a fresh reader. One input in eight drops the stored folders.
void Run(const Sandbox& s, Mode m, bool Flat) {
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
  int answers = 0;
  auto answer = [&](bool& Cancel, int n) {
    if (++answers > kDiskBudget) return;
    s.Label(n);
    Cancel = false;
  };
  r.OnGetZipLastDisk = [&](TObject*, bool& Cancel) { answer(Cancel, 1); };
  r.OnGetZipFirstDisk = [&](TObject*, bool& Cancel) { answer(Cancel, 1); };
  r.OnGetZipNextDisk = [&](TObject*, const AnsiString& Number, bool& Cancel) {
    answer(Cancel, std::clamp(std::atoi(Number.c_str()), 1, 999));
  };
  try {
    if (m == Mode::Spanned) s.Label(1);
    r.SetArchiveFile(m == Mode::Spanned ? "R:\\input.zip" : "T:\\arc\\input.zip");
    if (m == Mode::Memory) {
      TDecompMemoryStream stream;
      r.ExtractToMemoryStream(&stream);
    } else {
      r.Extract();
    }
  } catch (const E_RAISE&) {
    // The run's own refusals before the walk (a kind it cannot extract).
  } catch (const Exception& e) {
    Fail(std::string(kModeNames[static_cast<int>(m)]) + " run raised: " + e.Message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static Sandbox s;
  for (const std::string* p : {&s.archive, &s.disk}) {
    FILE* f = std::fopen(p->c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  const bool flat = size % 8 == 7;
  for (Mode m : {Mode::Folder, Mode::Memory, Mode::Spanned}) {
    Run(s, m, flat);
    if (std::string bad = s.Intruder(m != Mode::Memory); !bad.empty())
      Fail(std::string("the ") + kModeNames[static_cast<int>(m)] + " run made " + bad);
    s.EmptyExtractFolder();
  }
  for (const std::string* p : {&s.archive, &s.disk}) {
    struct stat st{};
    if (stat(p->c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != size) Fail("the archive was changed");
  }
  return 0;
}
