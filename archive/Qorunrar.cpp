/*
 * Extracts or tests RAR volumes through a decoder library bound at run time. GetTotalSize first
 * walks the headers itself, counting the selected entries and rewriting the attribute fields of
 * those made on Unix. ExtractFile then lets the library read the changed volume, with callbacks
 * reaching the run through ActiveUnRAR. Each rewrite goes to the journal first, then to memory,
 * then to the volume, so that order must be kept. ResetUnixAttribute undoes the rewrite at a
 * volume change and at the end of a run, and one process-wide guard does so on other exits.
 */
#include "archive/Qorunrar.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/Err_msgs.h"
#include "archive/Qordrivers.h"
#include "archive/Qorloadlib.h"

bool IsUNRARDLLAvailable = false;
TUnRAR* ActiveUnRAR = nullptr;

namespace {

using qor_drivers::CopyName;
using qor_drivers::Get16;
using qor_drivers::Get32;
using qor_drivers::Put32;

// ---- The rewritten volume: saved fields, journal, restore on every way out ----
//
// While a volume holds rewritten attribute fields, the guard keeps the volume
// open, the saved values in memory and in a journal file (written before each
// field is changed). The values are written back when the driver restores the
// volume, while an OnError or OnNextVolume handler runs, from the exit
// handlers, from the handlers of the signals that end the process, and, after
// a process that was killed, by the next run that replays the journal.

#pragma pack(push, 1)
struct JournalHead {
  // Packing fixes the layout on disk: the head takes 8 + 16 + 24 + 4 = 52 bytes, so the first
  // record starts at 52 + PathLen. A change of layout needs a new magic, or old journals would be
  // misread.
  char Magic[8];
  std::uint64_t Dev, Ino;
  std::int64_t Size, MtimeSec, MtimeNsec;
  std::uint32_t PathLen;  // the volume's host path follows
};
// Records of 16 bytes, appended until the volume is restored. Offset counts from the start of the
// volume and points at the four-byte field itself, not at its header.
struct JournalRec {
  std::uint64_t Offset;
  std::uint32_t Original, Rewritten;
};
#pragma pack(pop)
constexpr char kJournalMagic[8] = {'Q', 'O', 'R', 'R', 'A', 'R', 'J', '1'};

// A signal's position in this list is also its index in Guard::Old and Guard::Installed.
const int kGuardedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
                               SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS};
constexpr int kSignalCount = sizeof kGuardedSignals / sizeof kGuardedSignals[0];

struct Guard {
  bool Active = false;
  // A forked child inherits a copy of the guard. Comparing this with getpid() keeps the child from
  // restoring the volume or deleting the journal under its parent.
  pid_t Owner = 0;
  int Fd = -1;         // the volume
  int JournalFd = -1;  // the journal, locked while the volume is rewritten
  // A fixed array, so a signal handler can unlink the journal without allocating memory.
  char JournalPath[4096] = {};
  timespec Mtime{};
  std::vector<JournalRec> Recs;
  // Set before rewritten values go into the file and cleared only after the originals are back, so
  // an interruption in between still leads to a restore.
  volatile sig_atomic_t Applied = 0;  // the file may hold rewritten values
  // Counts nested SuspendRewrite objects; only the outermost one restores and rewrites.
  int SuspendDepth = 0;
  bool ResumeApplied = false;
  struct sigaction Old[kSignalCount] = {};
  bool Installed[kSignalCount] = {};
  // Counted up for each journal, so one process doesn't reuse a name.
  unsigned Sequence = 0;
};
// The pointer itself is volatile because signal handlers read it.
Guard* volatile gGuard = nullptr;
// A plain pointer needs no constructor, so the folder can be used while other static objects are
// still being set up or torn down.
std::string* gJournalDir = nullptr;

// Uses pwrite, which takes its own offset and may be called in a signal handler. Recs must not
// change while this runs, which is why RecordField and EndGuard block signals around their
// changes.
void WriteValues(Guard& g, bool Originals) {
  for (const JournalRec& r : g.Recs) {
    Byte b[4];
    Put32(b, Originals ? r.Original : r.Rewritten);
    ssize_t n = pwrite(g.Fd, b, 4, static_cast<off_t>(r.Offset));
    (void)n;
  }
}

// UTIME_OMIT leaves the access time alone; only the modification time, which the rewrites moved,
// is set.
void PutBackMtime(int Fd, const timespec& Mtime) {
  timespec ts[2] = {{0, UTIME_OMIT}, Mtime};
  futimens(Fd, ts);
}

// Gives the volume its own fields and date back. Safe in a signal handler.
void RestoreNow(Guard& g) {
  // With Applied clear there is nothing to undo, so repeated calls from several exit paths do no
  // harm.
  if (!g.Active || g.Owner != getpid() || !g.Applied) return;
  WriteValues(g, true);
  PutBackMtime(g.Fd, g.Mtime);
  g.Applied = 0;
}

// Ends the guard of a restored volume. Safe in a signal handler.
void CloseGuard(Guard& g) {
  if (!g.Active || g.Owner != getpid()) return;
  // The restore comes before the unlink: a process killed between the two leaves a journal that
  // the next run can still replay. The reverse order could lose the only copy of the originals.
  RestoreNow(g);
  unlink(g.JournalPath);
  close(g.JournalFd);
  close(g.Fd);
  g.JournalFd = g.Fd = -1;
  g.Active = false;
}

// Keeps the handler from seeing a half-changed guard. The five signals that report a fault of the
// running code are left out, because blocking them would not hold back a real fault but end the
// process without the handler.
class SignalBlock {
public:
  SignalBlock() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : kGuardedSignals)
      if (sig != SIGSEGV && sig != SIGBUS && sig != SIGILL && sig != SIGFPE && sig != SIGTRAP) sigaddset(&s, sig);
    pthread_sigmask(SIG_BLOCK, &s, &FOld);
  }
  // Puts the earlier mask back instead of unblocking, so blocks can nest. A signal that arrived
  // meanwhile is delivered here.
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &FOld, nullptr); }

private:
  sigset_t FOld;
};

// Restores the volume first, then hands the signal to whatever was installed before. If that
// handler returns, the rewritten values go back in so the library can read on; a default action
// ends the process with the volume already restored.
void OnGuardedSignal(int Sig, siginfo_t* Info, void* Context) {
  const int savedErrno = errno;
  Guard* g = gGuard;
  int i = 0;
  while (i < kSignalCount && kGuardedSignals[i] != Sig) ++i;
  if (!g || i == kSignalCount) return;
  // Read before RestoreNow, which clears Applied.
  const bool wasApplied = g->Active && g->Applied;
  RestoreNow(*g);
  const struct sigaction& old = g->Old[i];
  if (old.sa_flags & SA_SIGINFO) {
    if (old.sa_sigaction) old.sa_sigaction(Sig, Info, Context);
  }
  else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(Sig);
  }
  else {
    // The default action ends the process: leave no journal behind.
    CloseGuard(*g);
    // The signal is blocked while its own handler runs, so raise would only leave it pending.
    // Default action first, then unblocking, then raise makes the process end by the signal
    // itself, as its parent expects to see.
    signal(Sig, SIG_DFL);
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, Sig);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    raise(Sig);
    return;
  }
  // The program's own handler let the process go on.
  if (wasApplied && g->Active) {
    // Set before the writes, so another signal arriving among them restores the volume again.
    g->Applied = 1;
    WriteValues(*g, false);
  }
  // The interrupted code may be about to read errno, which the calls above can change.
  errno = savedErrno;
}

void InstallSignalHandlers(Guard& g) {
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction cur{};
    if (sigaction(kGuardedSignals[i], nullptr, &cur) != 0) continue;
    // An ignored signal can't end the process, so it stays ignored.
    if (!(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_IGN) continue;
    // Saving our own handler as the old one would make it call itself without end.
    if ((cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == OnGuardedSignal) continue;
    struct sigaction mine{};
    mine.sa_sigaction = OnGuardedSignal;
    // SA_ONSTACK lets the handler run on an alternate stack, where one is set, after a stack
    // overflow. SA_RESTART spares the rest of the program most interrupted calls.
    mine.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&mine.sa_mask);
    // Stored before the handler goes in, since the signal may arrive right after sigaction
    // returns.
    g.Old[i] = cur;
    g.Installed[i] = sigaction(kGuardedSignals[i], &mine, nullptr) == 0;
  }
}

// Gives a signal back only while our handler is still the current one; a handler that the program
// installed later stays in place.
void RemoveSignalHandlers(Guard& g) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (!g.Installed[i]) continue;
    struct sigaction cur{};
    if (sigaction(kGuardedSignals[i], nullptr, &cur) == 0 && (cur.sa_flags & SA_SIGINFO) &&
        cur.sa_sigaction == OnGuardedSignal)
      sigaction(kGuardedSignals[i], &g.Old[i], nullptr);
    g.Installed[i] = false;
  }
}

void GuardAtExit() {
  if (Guard* g = gGuard) CloseGuard(*g);
}

// Creates the guard on first use and registers the exit handlers once with it. Both registrations
// are needed, as quick_exit doesn't run atexit handlers. The object stays allocated, so late
// handlers still find it.
Guard& TheGuard() {
  if (!gGuard) {
    gGuard = new Guard;
    atexit(GuardAtExit);
    at_quick_exit(GuardAtExit);
  }
  return *gGuard;
}

// Creates missing parents first: for /a/b/c with only /a present it makes /a/b, then /a/b/c. The
// test slash > 0 ends the recursion below the root, and EEXIST covers another process making the
// same folder meanwhile.
bool MakeDirs(const std::string& Dir) {
  if (Dir.empty()) return false;
  struct stat st{};
  if (stat(Dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = Dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(Dir.substr(0, slash))) return false;
  return mkdir(Dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// A folder only this user can write to: journals elsewhere could be planted.
bool PrivateDir(const std::string& Dir) {
  struct stat st{};
  // lstat rejects a symbolic link even when it points to a good folder. The mask 022 refuses write
  // access for group and others: 0755 passes, 0775 does not.
  return lstat(Dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & 022);
}

// Relative values are passed over, since they would depend on the current folder. With neither
// variable usable the result is empty, which MakeDirs refuses, so BeginGuard moves on to its next
// folder.
std::string DefaultJournalDir() {
  const char* s = getenv("XDG_STATE_HOME");
  if (s && *s == '/') return std::string(s) + "/installer";
  const char* h = getenv("HOME");
  if (h && *h == '/') return std::string(h) + "/.local/state/installer";
  return {};
}

bool WriteAll(int Fd, const void* Buf, size_t Count) {
  const char* p = static_cast<const char*>(Buf);
  while (Count > 0) {
    ssize_t n = write(Fd, p, Count);
    // An interrupted write is tried again, and a short one goes on from where it stopped. Other
    // failures, and a write of nothing, give up.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    Count -= static_cast<size_t>(n);
  }
  return true;
}

// Creates the locked journal of the volume open as g.Fd in Dir.
bool CreateJournal(Guard& g, const std::string& Dir, const std::string& HostPath, const struct stat& St) {
  if (!MakeDirs(Dir) || !PrivateDir(Dir)) return false;
  const std::string base = Dir + "/rar-" + std::to_string(getpid()) + "-" + std::to_string(++g.Sequence);
  const std::string tmp = base + ".tmp", final = base + ".jnl";
  // The path and its closing zero must fit the fixed array, so at most 4095 characters pass.
  if (final.size() + 1 > sizeof g.JournalPath) return false;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  JournalHead h{};
  std::memcpy(h.Magic, kJournalMagic, sizeof h.Magic);
  h.Dev = St.st_dev;
  h.Ino = St.st_ino;
  h.Size = St.st_size;
  h.MtimeSec = St.st_mtim.tv_sec;
  h.MtimeNsec = St.st_mtim.tv_nsec;
  h.PathLen = static_cast<std::uint32_t>(HostPath.size());
  // Lock and full head come before the rename, so a .jnl file is complete and locked from the
  // moment it appears. The lock belongs to the open file and survives the rename.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !WriteAll(fd, &h, sizeof h) || !WriteAll(fd, HostPath.data(), HostPath.size()) ||
      rename(tmp.c_str(), final.c_str()) != 0) {
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  g.JournalFd = fd;
  std::memcpy(g.JournalPath, final.c_str(), final.size() + 1);
  return true;
}

void EndGuard();

// Starts guarding the volume at HostPath; false when it cannot be guarded.
bool BeginGuard(const std::string& HostPath) {
  // On success the guard holds its own descriptor, apart from the File that the walk uses, so it
  // can restore the volume whatever state that File is in.
  Guard& g = TheGuard();
  if (g.Active) EndGuard();
  int fd = open(HostPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  g.Fd = fd;
  // Taken before the first rewrite, so it is still the volume's own date.
  g.Mtime = st.st_mtim;
  g.Recs.clear();
  g.Applied = 0;
  g.SuspendDepth = 0;
  g.ResumeApplied = false;
  std::vector<std::string> dirs = {Qorunrar::JournalDir()};
  // The temporary folder is a second choice only when no folder was set explicitly. ReplayJournals
  // builds the same list; the two must agree, or journals would be left unfound.
  if (!gJournalDir || gJournalDir->empty()) {
    const char* t = getenv("TMPDIR");
    dirs.push_back(std::string(t && *t == '/' ? t : "/tmp") + "/installer-" + std::to_string(getuid()));
  }
  bool ok = false;
  for (const std::string& d : dirs)
    if ((ok = CreateJournal(g, d, HostPath, st))) break;
  if (!ok) {
    close(fd);
    g.Fd = -1;
    return false;
  }
  g.Owner = getpid();
  {
    // Active and the handlers change together, so no blocked signal can find the guard active with
    // its handlers only partly installed.
    SignalBlock b;
    g.Active = true;
    InstallSignalHandlers(g);
  }
  return true;
}

// Notes a field before it is rewritten; false when the journal cannot take it.
bool RecordField(std::uint64_t Offset, LongWord Original, LongWord Rewritten) {
  Guard* g = gGuard;
  if (!g || !g->Active) return false;
  JournalRec r{Offset, Original, Rewritten};
  // On failure nothing is added in memory and the caller must not touch the field.
  if (!WriteAll(g->JournalFd, &r, sizeof r)) return false;
  SignalBlock b;
  g->Recs.push_back(r);
  // Set although the caller has yet to write the field: restoring an unchanged field only writes
  // the value it already holds.
  g->Applied = 1;
  return true;
}

void EndGuard() {
  Guard* g = gGuard;
  if (!g || !g->Active) return;
  SignalBlock b;
  // Closing restores the volume, so it comes before the handlers are removed and the records
  // cleared, both of which it may still depend on.
  CloseGuard(*g);
  RemoveSignalHandlers(*g);
  g->Recs.clear();
}

// Writes the saved fields back while a handler that may end the process runs.
class SuspendRewrite {
public:
  SuspendRewrite() {
    Guard* g = gGuard;
    if (!g || !g->Active) return;
    FGuard = g;
    SignalBlock b;
    // Only the first level notes whether the fields were rewritten; a nested one would find them
    // already restored and note the wrong state.
    if (g->SuspendDepth++ == 0) {
      g->ResumeApplied = g->Applied;
      RestoreNow(*g);
    }
  }
  ~SuspendRewrite() {
    Guard* g = FGuard;
    if (!g) return;
    SignalBlock b;
    // Runs on a normal return and while an exception unwinds. Nothing is rewritten when the guard
    // was closed meanwhile.
    if (--g->SuspendDepth == 0 && g->ResumeApplied && g->Active) {
      g->Applied = 1;
      WriteValues(*g, false);
    }
  }
  SuspendRewrite(const SuspendRewrite&) = delete;
  SuspendRewrite& operator=(const SuspendRewrite&) = delete;

private:
  Guard* FGuard = nullptr;
};

// Replays one journal; false when it has to stay for a later run.
bool ReplayJournal(int Jfd) {
  JournalHead h{};
  // An unreadable or foreign head can't be replayed in a later run either, so true lets the caller
  // delete the file.
  if (pread(Jfd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || std::memcmp(h.Magic, kJournalMagic, 8) != 0 ||
      h.PathLen == 0 || h.PathLen > 4096)
    return true;
  std::string path(h.PathLen, '\0');
  if (pread(Jfd, path.data(), h.PathLen, sizeof h) != static_cast<ssize_t>(h.PathLen)) return true;
  std::vector<JournalRec> recs;
  off_t at = static_cast<off_t>(sizeof h + h.PathLen);
  JournalRec r;
  // A record cut short ends the loop. Its field still has its old value, since the volume is
  // changed only after the whole record is written.
  while (pread(Jfd, &r, sizeof r, at) == static_cast<ssize_t>(sizeof r)) {
    recs.push_back(r);
    at += sizeof r;
  }
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  // A volume that no longer exists needs no restoring. Other failures, such as missing access, may
  // pass, so the journal stays.
  if (fd < 0) return errno == ENOENT;
  struct stat st{};
  // Device, inode and size must match, so a different file now under the same path is left alone.
  // The size is a fair test because rewrites replace four bytes in place.
  if (fstat(fd, &st) == 0 && st.st_dev == h.Dev && st.st_ino == h.Ino && st.st_size == h.Size && !recs.empty()) {
    for (const JournalRec& x : recs) {
      Byte cur[4], want[4];
      if (pread(fd, cur, 4, static_cast<off_t>(x.Offset)) != 4) continue;
      Put32(want, x.Original);
      // Only a field that still holds the rewritten value is put back. With original 0x81A4 and
      // rewritten 0x20, a field reading 0x20 becomes 0x81A4 again, while any other value stays.
      if (Get32(cur) == x.Rewritten && pwrite(fd, want, 4, static_cast<off_t>(x.Offset)) != 4) {
        close(fd);
        return false;
      }
    }
    PutBackMtime(fd, timespec{static_cast<time_t>(h.MtimeSec), static_cast<long>(h.MtimeNsec)});
  }
  close(fd);
  return true;
}

// Opens Name as F for reading and writing; false when it cannot be.
bool OpenReadWrite(File& F, const AnsiString& Name) {
  // FileMode is global and decides how Reset opens a file, so it is put back on success and on
  // failure alike.
  const Byte saved = FileMode;
  FileMode = 2;
  bool ok = true;
  try {
    AssignFile(F, Name);
    Reset(F);
  } catch (const Exception&) {
    ok = false;
  }
  FileMode = saved;
  return ok;
}

// ---- Fallback routines for a missing library ----
void* FallbackOpen(TRarOpenRecord*) { return reinterpret_cast<void*>(static_cast<intptr_t>(15)); }
int FallbackClose(void*) { return 0; }
// ExtractFile's loop ends on 12 unless the current header names host system 3.
int FallbackReadHeader(void*, TRarHeaderRecord*) { return 12; }
int FallbackProcessFile(void*, int, char*, char*) { return 13; }
void FallbackSetChangeVolProc(void*, RARChangeVolProc) {}
void FallbackSetProcessDataProc(void*, RARProcessDataProc) {}
void FallbackSetPassword(void*, char*) {}

HMODULE gModule = nullptr;
bool gRunning = false;  // a run is under way, maybe inside the library

// Keeps the entry pointers callable at all times. It also replaces entries already resolved from a
// library that turned out to lack a later one.
void UseFallbacks() {
  Qorunrar::RAROpenArchive = FallbackOpen;
  Qorunrar::RARCloseArchive = FallbackClose;
  Qorunrar::RARReadHeader = FallbackReadHeader;
  Qorunrar::RARProcessFile = FallbackProcessFile;
  Qorunrar::RARSetChangeVolProc = FallbackSetChangeVolProc;
  Qorunrar::RARSetProcessDataProc = FallbackSetProcessDataProc;
  Qorunrar::RARSetPassword = FallbackSetPassword;
  IsUNRARDLLAvailable = false;
}

// Unit initialization and finalization.
struct UnitState {
  UnitState() {
    // Volumes left rewritten by an ended process are restored at program start, before a library
    // is bound.
    Qorunrar::ReplayJournals();
    Qorunrar::BindLibrary("unrar.dll");
  }
  ~UnitState() {
    // An exit from inside a run may leave the library's code on the stack.
    if (!gRunning) Qorunrar::UnbindLibrary();
  }
} gUnit;

}  // namespace

namespace Qorunrar {

// These start from constant addresses, so they are set before any constructor runs. That matters
// because gUnit, defined above them, binds the library in its constructor, and a later initializer
// would overwrite the bound entries.
decltype(&::RAROpenArchive) RAROpenArchive = FallbackOpen;
decltype(&::RARCloseArchive) RARCloseArchive = FallbackClose;
decltype(&::RARReadHeader) RARReadHeader = FallbackReadHeader;
decltype(&::RARProcessFile) RARProcessFile = FallbackProcessFile;
decltype(&::RARSetChangeVolProc) RARSetChangeVolProc = FallbackSetChangeVolProc;
decltype(&::RARSetProcessDataProc) RARSetProcessDataProc = FallbackSetProcessDataProc;
decltype(&::RARSetPassword) RARSetPassword = FallbackSetPassword;

void BindLibrary(const char* Name) {
  UnbindLibrary();
  gModule = qor_drivers::LoadDecoderLibrary(Name, [](HMODULE m) {
    using qor_drivers::ResolveEntry;
    // Stops at the first entry that can't be resolved; the pointers set until then are replaced by
    // UseFallbacks below.
    return ResolveEntry(m, RAROpenArchive, "RAROpenArchive") && ResolveEntry(m, RARCloseArchive, "RARCloseArchive") &&
           ResolveEntry(m, RARReadHeader, "RARReadHeader") && ResolveEntry(m, RARProcessFile, "RARProcessFile") &&
           ResolveEntry(m, RARSetChangeVolProc, "RARSetChangeVolProc") &&
           ResolveEntry(m, RARSetProcessDataProc, "RARSetProcessDataProc") &&
           ResolveEntry(m, RARSetPassword, "RARSetPassword");
  });
  if (gModule) IsUNRARDLLAvailable = true;
  else UseFallbacks();
}

// Also works with no library held. Callers must not be inside a library call, as its code goes
// away here.
void UnbindLibrary() {
  if (gModule) FreeLibrary(gModule);
  gModule = nullptr;
  UseFallbacks();
}

// Takes effect at the next guard or replay; a journal already open keeps its path.
void SetJournalDir(const std::string& HostDir) {
  if (!gJournalDir) gJournalDir = new std::string;
  *gJournalDir = HostDir;
}

std::string JournalDir() {
  if (gJournalDir && !gJournalDir->empty()) return *gJournalDir;
  return DefaultJournalDir();
}

int ReplayJournals() {
  std::vector<std::string> dirs = {JournalDir()};
  if (!gJournalDir || gJournalDir->empty()) {
    const char* t = getenv("TMPDIR");
    dirs.push_back(std::string(t && *t == '/' ? t : "/tmp") + "/installer-" + std::to_string(getuid()));
  }
  int replayed = 0;
  for (const std::string& dir : dirs) {
    if (dir.empty() || !PrivateDir(dir)) continue;
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    // Names are gathered first, so deleting files doesn't disturb the folder listing.
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(0, 4, "rar-") == 0 &&
          (n.compare(n.size() - 4, 4, ".jnl") == 0 || n.compare(n.size() - 4, 4, ".tmp") == 0))
        names.push_back(n);
    }
    closedir(d);
    for (const std::string& n : names) {
      const std::string path = dir + "/" + n;
      // O_NOFOLLOW refuses a symbolic link in place of a journal.
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      struct stat st{};
      // A journal that its process still holds is in use.
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // A .tmp file never got as far as an active guard, so its volume was not changed and it is
        // deleted without a replay or a count. The lock test above also passes over this process's
        // own live journal, because flock locks belong to the open file and not to the process.
        const bool journal = n.compare(n.size() - 4, 4, ".jnl") == 0;
        if (!journal || ReplayJournal(fd)) {
          unlink(path.c_str());
          if (journal) ++replayed;
        }
      }
      close(fd);
    }
  }
  return replayed;
}

// ---- Callbacks ----

int ProcessDataProc(unsigned char* Addr, int Size) { return qor_drivers::ProcessData(ActiveUnRAR, Addr, Size); }

// Returns 1 to go on with the volume named in ArcName and 0 to stop. Without an OnNextVolume
// handler the answer is 0.
int ChangeVolProc(char* ArcName, int Mode) {
  TUnRAR* c = ActiveUnRAR;
  if (!c) return 0;
  int result = 0;
  try {
    if (c->OnNextVolume) {
      AnsiString name(ArcName, strnlen(ArcName, RAR_VOLNAME_SIZE));
      bool accepted;
      {
        // The inner scope ends the suspension as soon as the handler has answered, before the old
        // volume is restored for good below.
        SuspendRewrite s;
        accepted = c->GetNextVolume(name, c->VolumeNumber);
      }
      // Both buffers must hold the answer with its zero.
      if (accepted && name.size() < 256 && CopyName(ArcName, RAR_VOLNAME_SIZE, name)) result = 1;
    }
    if (result == 1) {
      // Must come before the next line: it finds the old volume by VolumeNameBuffer, which is then
      // overwritten with the new name.
      c->ResetUnixAttribute();
      CopyName(c->VolumeNameBuffer, 256, ArcName);
      c->WorkingArchiveName = ArcName;
      // Walks the new volume, adding its entries to the counts and rewriting its fields before
      // they are read.
      if (Mode == 1) c->GetTotalSize(c->WorkingArchiveName);
    }
  } catch (...) {
    // An exception must not pass through the library's frames. The first one is kept, and
    // ReadHeader or ProcessFile raises it once the library has returned.
    if (!c->CallbackError) c->CallbackError = std::current_exception();
    result = 0;
  }
  return result;
}

}  // namespace Qorunrar

using namespace Qorunrar;

// ---- TUnRAR ----

TUnRAR::TUnRAR(TComponent* AOwner) : TUnBase(AOwner) { SavedUnixAttrs = new TList; }

TUnRAR::~TUnRAR() {
  if (SavedUnixAttrs) {
    // The list holds untyped pointers, so each entry is cast back and deleted before the list
    // goes.
    for (int i = 0; i < SavedUnixAttrs->Count(); ++i) delete static_cast<TSavedUnixAttr*>(SavedUnixAttrs->Get(i));
    delete SavedUnixAttrs;
  }
  if (ActiveUnRAR == this) ActiveUnRAR = nullptr;
}

void TUnRAR::RaiseError(TExceptClass ExceptionClass, const AnsiString& FN, const AnsiString& MsgEx,
                        const AnsiString& VolumeID, Integer ECode) {
  // If the base method throws, this object's destructor rewrites the fields during unwinding;
  // ExtractFile's cleanup then restores them for good.
  SuspendRewrite s;
  TUnBase::RaiseError(ExceptionClass, FN, MsgEx, VolumeID, ECode);
}

void TUnRAR::RaiseErrorStr(const AnsiString& FN, const AnsiString& MsgEx, const AnsiString& VolumeID, Integer ECode) {
  SuspendRewrite s;
  TUnBase::RaiseErrorStr(FN, MsgEx, VolumeID, ECode);
}

void TUnRAR::ExtractIT(File&, File&) { qor_drivers::RunExtraction(*this, IsUNRARDLLAvailable, 25258, ActiveUnRAR, gRunning); }

Integer TUnRAR::ReadHeader(void* Handle) {
  Integer r = Qorunrar::RARReadHeader(Handle, &HeaderData);
  qor_drivers::RaiseKept(CallbackError);
  return r;
}

Integer TUnRAR::ProcessFile(void* Handle, Integer Op) {
  // The library takes writable char pointers, so it gets local copies and not the buffer of
  // OutFileName.
  AnsiString folder = ExtractFilePath(OutFileName), name = OutFileName;
  Integer r = Qorunrar::RARProcessFile(Handle, Op, folder.data(), name.data());
  qor_drivers::RaiseKept(CallbackError);
  return r;
}

// Either the Unix directory bit or the DOS one counts. A Unix file of mode 0x81B4 has 0x10 set by
// a mere permission bit, which is one reason its field is rewritten to 0x20 before the library
// reads it.
bool TUnRAR::IsDirectory() const { return (HeaderData.FileAttr & 0x4000) || (HeaderData.FileAttr & 0x10); }

// The target's folder, and an existing target given the archive attribute
// alone, removed when RemoveExisting.
void TUnRAR::PrepareTarget(Integer Op, bool RemoveExisting) {
  qor_drivers::MakeTargetFolder(*this);
  // A result of 0 from FileSetAttr shows that the target exists.
  if (Op == 2 && FileSetAttr(OutFileName, 0x20) == 0 && RemoveExisting) DeleteFile(OutFileName);
}

// Runs one archive from walk to cleanup. E_RAISE ends the run quietly here, its error having gone
// through RaiseError; other exceptions reach the caller after the cleanup.
void TUnRAR::ExtractFile(const char* ArcName, Integer Test) {
  try {
    if (!CopyName(VolumeNameBuffer, 256, ArcName)) RaiseError(&E_RAISE::Raise, ArcName, "", "0", 25243);
    PendingBytes = 0;
    BytesLeft = 0;
    // Has to precede the walk: on a volume still rewritten by an ended process, the walk would
    // save the rewritten values as if they were the originals.
    ReplayJournals();
    void* handle = nullptr;
    bool opened = false;
    TryFinally(
        [&] {
          // The walk comes before the library opens the volume, so the library reads the fields
          // already rewritten.
          GetTotalSize(ArcName);
          std::string name = ArcName;
          TRarOpenRecord rec{};
          rec.ArcName = name.data();
          rec.OpenMode = 1;
          rec.CmtBuf = nullptr;
          rec.CmtBufSize = 0;
          handle = Qorunrar::RAROpenArchive(&rec);
          if (rec.OpenResult != 0) RaiseError(&E_RAISE::Raise, ArcName, "", "0", OutProcessFileError(rec.OpenResult));
          opened = true;
          Qorunrar::RARSetProcessDataProc(handle, Qorunrar::ProcessDataProc);
          Qorunrar::RARSetChangeVolProc(handle, Qorunrar::ChangeVolProc);
          HeaderData.CmtBuf = nullptr;
          HeaderData.CmtBufSize = 0;
          Integer r = ReadHeader(handle);
          // UnixToWinAttr changes the attribute field but not the header's checksum, so the
          // library may report 12 for such a header. Host system 3 marks these entries, and the
          // loop goes on with them.
          while (r == 0 || (r == 12 && HeaderData.HostOS == 3)) {
            if (Cancel) break;
            Operation = Test ? 1 : 2;
            EntryBytesLeft = static_cast<Integer>(HeaderData.UnpSize);
            const AnsiString name = DoOemToChar(qor_drivers::StoredName(*this));
            // This flag marks an encrypted entry, which GetPW handles whole, including the
            // wildcard and overwrite checks made below for the others.
            if (HeaderData.Flags & 0x0004) {
              if (!GetPW(handle, Operation)) {
                FileSpec().Clear();
                RaiseErrorStr(name, "", "0", 26517);
                break;
              }
            }
            else if (IsDirectory() || !CheckWildCard(name, false)) {
              // A skipped entry still has to be processed with operation 0, since that is what
              // moves the library on to the next header.
              Operation = 0;
              ProcessFile(handle, 0);
            }
            else {
              bool exists = false;
              qor_drivers::BeginEntry(*this, name, exists);
              if (exists && OverwriteMode == omSkip) {
                Operation = 0;
                ProcessFile(handle, 0);
              }
              else {
                PrepareTarget(Operation, false);
                Integer r2 = ProcessFile(handle, Operation);
                if (!DoOnEnd(name, r2)) break;
              }
            }
            r = ReadHeader(handle);
            // Stops early once as many entries have begun as the walk counted. The first test
            // keeps a count of 0 from ending the loop at its first entry.
            if (BegunCount > 0 && BegunCount >= SelectedCount) break;
          }
        },
        [&] {
          // The library lets go of the volume before its fields are restored, and a kept exception
          // is dropped so that it can't surface in the next run.
          if (opened) Qorunrar::RARCloseArchive(handle);
          CallbackError = nullptr;
          ResetUnixAttribute();
        });
  } catch (const E_RAISE&) {
  }
}

bool TUnRAR::GetPW(void* Handle, Integer Op) {
  const AnsiString name = DoOemToChar(qor_drivers::StoredName(*this));
  // One try with the current password. It returns the library's code and sets stop when the run
  // should not go on.
  auto attempt = [&](bool last, bool& stop) -> Integer {
    std::string pw = Password;
    Qorunrar::RARSetPassword(Handle, pw.data());
    if (IsDirectory() || !CheckWildCard(name, true)) {
      Operation = 0;
      return ProcessFile(Handle, 0);
    }
    bool exists = false;
    qor_drivers::BeginEntry(*this, name, exists);
    if (exists && OverwriteMode == omSkip) {
      Operation = 0;
      return ProcessFile(Handle, 0);
    }
    Operation = static_cast<Byte>(Op);
    // Unlike the unencrypted path, this removes an existing target, so output from a failed
    // attempt doesn't linger into the next.
    PrepareTarget(Op, true);
    const Integer r = ProcessFile(Handle, Op);
    // A failure before the last attempt is not reported, as another password may still succeed.
    if ((r == 0 || last) && !DoOnEnd(name, r)) stop = true;
    return r;
  };
  // Each further attempt processes the same entry again with the next password.
  return qor_drivers::PasswordLoop(*this, name, attempt, [&](Integer) {
    Password.clear();
    return true;
  });
}

bool TUnRAR::DoOnEnd(const AnsiString& FN, Integer Result) {
  // A matching checksum counts as success even when the library returned an error code. Crc32Val
  // has not had its final inversion, so the header's value is masked to compare with it.
  return qor_drivers::ReportVerdict(*this, FN, Result == 0 || (CRC_MASK ^ HeaderData.FileCRC) == Crc32Val);
}

// Turns library codes into message numbers; unlisted codes give 0. Code 22 shares 26517 with the
// message ExtractFile gives when GetPW fails.
Integer TUnRAR::OutProcessFileError(Integer Code) {
  switch (Code) {
    case 10: return 25158;
    case 11: return 25253;
    case 12: return 25108;
    case 13:
    case 14: return 25242;
    case 15: return 25235;
    case 16: return 25136;
    case 17: return 25137;
    case 18: return 25236;
    case 19: return 25136;
    case 21: return 25135;
    case 22: return 26517;
    default: return 0;
  }
}

// ---- The header walk ----

void TUnRAR::GetTotalSize(const AnsiString& ArcName) {
  // Only these two totals start again for each volume; SelectedCount, PendingBytes and NewestDate
  // carry on across volumes.
  PackedTotal = 0;
  UnpackedTotal = 0;
  File f;
  if (!OpenArchive(f, ArcName)) RaiseError(&E_RAISE::Raise, WorkingArchiveName, "", "0", 25235);
  // The volume has just been opened afresh, so the first Unix entry must reopen it for writing and
  // start a guard.
  VolumeOpenMode = 0;
  TryFinally(
      [&] {
        // The marker of a later volume starts the file, even behind a self-extractor.
        FWalkStart = ArcName == FArchiveFile ? ArcStartOffset - 1 : 0;
        const Int64 size = FileSize(f);
        // Offsets are kept as Integer, so a larger volume is walked only up to 0x7FFFFFFF.
        FWalkLimit = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<Integer>(size);
        for (bool got = GetFirstHeader(f); got; got = GetNextHeader(f)) {
          UnixToWinAttr(f);
          // An entry continued from the previous volume was counted there. Its field has still
          // been rewritten above, because the library reads this header too.
          if (Get16(FBlock + 3) & 0x0001) continue;
          const Integer packed = static_cast<Integer>(Get32(FBlock + 7));
          const Integer unpacked = static_cast<Integer>(Get32(FBlock + 11));
          const LongWord time = Get32(FBlock + 20);
          ++SelectedCount;
          PendingBytes += unpacked;
          PackedTotal += packed;
          UnpackedTotal += unpacked;
          if (time > static_cast<LongWord>(NewestDate)) NewestDate = static_cast<Integer>(time);
        }
      },
      [&] { TryCloseFile(f); });
}

bool TUnRAR::GetFirstHeader(File& F) {
  // Skips the 7-byte marker and reads the 13-byte main header, which puts the next block at 20. A
  // header size of 15 adds the 2 bytes not read and gives 22.
  NextBlock = FWalkStart + 7;
  Seek(F, NextBlock);
  Byte main[13];
  Integer n = 0;
  BlockRead(F, main, sizeof main, n);
  NextBlock += n;
  if (n < 13) RaiseError(&E_RAISE::Raise, WorkingArchiveName, "", "0", 25236);
  const Word hs = Get16(main + 5);
  if (hs > 13) NextBlock += hs - 13;
  return GetNextHeader(F);
}

// Returns true with FBlock, FWalkName and BlockStart describing a selected file, and NextBlock
// already past its data. Directories and unselected names are passed over here.
bool TUnRAR::GetNextHeader(File& F) {
  try {
    while (NextBlock < FWalkLimit) {
      BlockStart = NextBlock;
      Seek(F, BlockStart);
      // Clearing the block makes a short read at the end show zero flags and size, which stops the
      // walk below instead of reusing the previous header.
      std::memset(FBlock, 0, sizeof FBlock);
      Integer n = 0;
      BlockRead(F, FBlock, sizeof FBlock, n);
      const Word flags = Get16(FBlock + 3), hs = Get16(FBlock + 5);
      if (!(flags & 0x8000) || hs == 0) {
        NextBlock = FWalkLimit;
        return false;
      }
      const Int64 dataSize = Get32(FBlock + 7);
      Int64 next;
      if ((flags & 0x4000) || FBlock[2] != 0x74) {
        next = BlockStart + Int64(hs) + dataSize;
      }
      else {
        const Word nameSize = Get16(FBlock + 26);
        FWalkName.assign(nameSize, '\0');
        Integer got = 0;
        Seek(F, BlockStart + 32);
        BlockRead(F, FWalkName.data(), nameSize, got);
        FWalkName.resize(static_cast<size_t>(got));
        // A Unicode name field holds the plain name, a zero and encoded data.
        FWalkName.resize(std::min(FWalkName.size(), FWalkName.find('\0')));
        // The name follows 32 fixed bytes. At BlockStart 20, with header size 45, a name of 13 and
        // 1000 bytes of data, the next block is at 20 + 45 + 1000 = 1065.
        next = BlockStart + std::max<Int64>(hs, 32 + Int64(nameSize)) + dataSize;
      }
      // Computed in 64 bits and capped, so a huge size ends the walk and can't overflow Integer.
      NextBlock = next < FWalkLimit ? static_cast<Integer>(next) : FWalkLimit;
      if (FBlock[2] != 0x74 || (flags & 0x4000)) continue;
      const LongWord attr = Get32(FBlock + 28);
      // Gives the same value UnixToWinAttr would write, without changing the file, so directories
      // are recognised before any rewrite.
      const LongWord derived = FBlock[15] == 3 ? ((attr & 0x4000) ? 0x10 : 0x20) : attr;
      if (!(derived & 0x10) && CheckWildCard(FWalkName, true)) return true;
    }
  } catch (const EInOutError&) {
  }
  // A read error ends the walk just as the end of the volume does.
  return false;
}

// ---- Attribute fields of archives made on Unix ----

void TUnRAR::UnixToWinAttr(File& F) {
  if (FBlock[15] != 3) return;
  const AnsiString volume(VolumeNameBuffer);
  // This may close and reopen F, which loses its position; the walk seeks before each read and
  // doesn't depend on it.
  if (!ReopenForWriteAccess(F, volume)) RaiseError(&E_RAISE::Raise, volume, "", "0", 25136);
  const LongWord saved = Get32(FBlock + 28);
  // A regular file with mode 0x81A4 lacks the bit 0x4000 and becomes 0x20.
  const LongWord value = (saved & 0x4000) ? 0x10 : 0x20;
  // The journal holds the value before the file changes.
  if (!RecordField(static_cast<std::uint64_t>(BlockStart) + 28, saved, value))
    RaiseError(&E_RAISE::Raise, volume, "", "0", 25136);
  // A second record beside the guard's: ResetUnixAttribute works from this list, the signal and
  // exit handlers from the guard's.
  SavedUnixAttrs->Add(new TSavedUnixAttr{BlockStart, saved});
  Byte b[4];
  Put32(b, value);
  Seek(F, BlockStart + 28);
  BlockWrite(F, b, 4);
}

// Writes to the header at BlockStart, so the caller has to set that first.
void TUnRAR::WinToUnixAttr(File& F, LongWord Value) {
  Byte b[4];
  Put32(b, Value);
  Seek(F, BlockStart + 28);
  BlockWrite(F, b, 4);
}

bool TUnRAR::ReopenForWriteAccess(File& F, const AnsiString& Name) {
  if (VolumeOpenMode == 2) return true;
  // On failure F is left closed and VolumeOpenMode unchanged, so no field is written without a
  // guard.
  CloseFile(F);
  if (!OpenReadWrite(F, Name)) return false;
  if (!BeginGuard(HostPathOf(Name))) {
    CloseFile(F);
    return false;
  }
  VolumeOpenMode = 2;
  return true;
}

void TUnRAR::ResetUnixAttribute() {
  // Makes a second call harmless, as after a volume change in which nothing was rewritten.
  if (VolumeOpenMode != 2) return;
  const AnsiString volume(VolumeNameBuffer);
  File f;
  TryFinally(
      [&] {
        if (!OpenReadWrite(f, volume)) RaiseError(&E_RAISE::Raise, volume, "", "0", 25235);
        // Each saved value goes back to the header it was taken from.
        for (int i = 0; i < SavedUnixAttrs->Count(); ++i) {
          const auto* s = static_cast<const TSavedUnixAttr*>(SavedUnixAttrs->Get(i));
          BlockStart = s->BlockStart;
          WinToUnixAttr(f, s->Value);
        }
      },
      [&] {
        TryCloseFile(f);
        // Comes after the File is closed, because the guard sets the modification time back and a
        // later write would move it again. It also restores the fields through its own descriptor
        // when reopening the volume failed.
        EndGuard();
        for (int i = 0; i < SavedUnixAttrs->Count(); ++i) delete static_cast<TSavedUnixAttr*>(SavedUnixAttrs->Get(i));
        SavedUnixAttrs->Clear();
        VolumeOpenMode = 0;
      });
}
