// What the RAR and ACE drivers share: little-endian fields, bounded name
// copies and the data callback.
#pragma once
#include <cstring>
#include <exception>

#include "archive/Qorbase.h"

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
