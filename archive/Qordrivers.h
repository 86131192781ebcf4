// What the RAR and ACE drivers share: the binding, the steps of an entry, the
// password loop, the run and the data callback; little-endian fields and
// bounded name copies.
#pragma once
#include <cstring>
#include <exception>

#include "archive/Qorbase.h"
#include "archive/Qorloadlib.h"

namespace qor_drivers {

inline LongWord Get32(const Byte* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<LongWord>(p[3]) << 24; }
inline Word Get16(const Byte* p) { return static_cast<Word>(p[0] | p[1] << 8); }
inline void Put32(Byte* p, LongWord v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<Byte>(v >> (8 * i));
}

// Copies S with its zero into a buffer of Size bytes; false when it does not fit.
inline bool CopyName(char* Dest, size_t Size, const AnsiString& S) {
  if (S.size() + 1 > Size || S.find('\0') != AnsiString::npos) return false;
  std::memcpy(Dest, S.c_str(), S.size() + 1);
  return true;
}

// ---- Binding ----

template <class F>
bool ResolveEntry(HMODULE Module, F& Target, const char* Name) {
  FARPROC p = GetProcAddress(Module, Name);
  if (!p) return false;
  Target = reinterpret_cast<F>(p);
  return true;
}

// Loads the library Name and resolves its entries (Resolve(module): all of
// them found); null, with the library freed, when either fails.
template <class F>
HMODULE LoadDecoderLibrary(const char* Name, F&& Resolve) {
  HMODULE m = MyLoadLibrary(Name);
  if (m && !Resolve(m)) {
    FreeLibrary(m);
    m = nullptr;
  }
  return m;
}

// ---- The steps of an entry ----

template <class D>
AnsiString StoredName(const D& c) {
  return AnsiString(c.HeaderData.FileName, strnlen(c.HeaderData.FileName, sizeof c.HeaderData.FileName));
}

// Target name and DoOnBegin of the current entry.
template <class D>
void BeginEntry(D& c, const AnsiString& Name, bool& TargetExists) {
  Crc32Val = CRC_MASK;
  // The stored name: SetFilename converts it from the OEM code page itself.
  c.SetFilename(StoredName(c));
  AnsiString fn = Name;
  c.DoOnBegin(fn, c.ConvertDate(c.HeaderData.FileTime), TargetExists);
}

// With file output, the folder of the target.
template <class D>
void MakeTargetFolder(D& c) {
  if (c.AccessMethod == faFile && !DirExists(ExtractFileDir(c.OutFileName))) ForceDirectories(ExtractFileDir(c.OutFileName));
}

// Reports the verdict OK on the entry FN; returns it.
template <class D>
bool ReportVerdict(D& c, const AnsiString& FN, bool OK) {
  if (c.OnEnd) c.OnEnd(&c, c.AccessMethod == faFile ? c.OutFileName : FN, OK);
  else if (!OK) c.RaiseErrorStr(c.OutFileName, "", "0", 25151);
  return OK;
}

// The password loop of an encrypted entry. Attempt(Last, Stop) tries the
// password set and returns the library's result, with Stop set when the
// verdict on it was false; Failed(R) handles a failed attempt and returns
// false when the loop is to end at once.
template <class D, class A, class F>
bool PasswordLoop(D& c, const AnsiString& Name, A&& Attempt, F&& Failed) {
  bool result = c.OnGetPassword && c.PasswordAttempts > 0;
  if (!result) return false;
  // Every attempt begins the entry again; it counts once, so that the walk's
  // early stop does not take the attempts for further entries.
  struct CountOnce {
    D& c;
    const Integer start;
    ~CountOnce() {
      if (c.BegunCount > start + 1) c.BegunCount = start + 1;
    }
  } countOnce{c, c.BegunCount};
  try {
    Integer attempts = 0;
    while (attempts < c.PasswordAttempts) {
      if (c.Password.empty()) {
        result = true;
        c.OnGetPassword(&c, Name, c.Password, result);
        if (!result) return false;
        // An empty answer is asked again, not counted.
        if (c.Password.empty()) {
          result = false;
          continue;
        }
      }
      ++attempts;
      bool stop = false;
      const Integer r = Attempt(attempts == c.PasswordAttempts, stop);
      if (stop) return result;
      if (r != 0) {
        if (!Failed(r)) return result;
        result = false;
      }
      if (c.BegunCount >= c.SelectedCount) return result;
      if (result) return true;
    }
    return result;
  } catch (...) {
    return false;
  }
}

// The run of a driver's ExtractIT: the library's absence reported as Missing,
// the volume name buffer, the component the callbacks reach.
template <class D>
void RunExtraction(D& c, bool Available, Integer Missing, D*& Active, bool& Running) {
  try {
    if (!Available) c.RaiseError(&E_RAISE::Raise, c.WorkingArchiveName, "", "0", Missing);
    c.VolumeNameBuffer = new char[256]();
    Active = &c;
    Running = true;
    TryFinally([&] { c.ExtractFile(c.WorkingArchiveName.c_str(), c.AccessMethod != faFile ? 1 : 0); },
               [&] {
                 Running = false;
                 delete[] c.VolumeNameBuffer;
                 c.VolumeNameBuffer = nullptr;
               });
  } catch (...) {
  }
}

// The data callback of both drivers on the component whose run started last:
// progress over the selection and, unless the library writes the files
// itself, the data into the output. An exception is kept for the driver to
// raise once the library has returned; the library is told to stop.
template <class TDriver>
int ProcessData(TDriver* c, unsigned char* Addr, int Size) {
  if (!c) return 0;
  try {
    if (c->BytesLeft <= 0) {
      c->ProgressSink(0, 0);
      c->ProgressTotal = c->PendingBytes;
      c->BytesLeft = c->PendingBytes;
    }
    if (c->Operation == 0) {
      c->BytesLeft -= Size;
      c->DoBranchProgress(0, 0, c->ProgressTotal);
      return 1;
    }
    if (ActiveArchiveComponent && ActiveArchiveComponent->Cancel) return 0;
    c->EntryBytesLeft -= Size;
    c->BytesLeft -= Size;
    c->PendingBytes -= Size;
    const Integer u = static_cast<Integer>(c->HeaderData.UnpSize);
    c->DoBranchProgress(u - c->EntryBytesLeft, u, c->ProgressTotal);
    if (c->AccessMethod != faFile) {
      File none;
      c->ExtractWriteBlock(none, nullptr, Addr, false, 32, Size, dtData);
    }
    return 1;
  } catch (...) {
    if (!c->CallbackError) c->CallbackError = std::current_exception();
    return 0;
  }
}

// Raises what a callback kept, once the library call has returned.
inline void RaiseKept(std::exception_ptr& Kept) {
  if (Kept) {
    std::exception_ptr e = Kept;
    Kept = nullptr;
    std::rethrow_exception(e);
  }
}

}  // namespace qor_drivers
