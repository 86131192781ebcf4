/*
 * Changes the process error mode around LoadLibraryA, then restores it.
 */
#include "archive/Qorloadlib.h"

HMODULE MyLoadLibrary(const char* Name) {
  UINT previous = SetErrorMode(SEM_NOOPENFILEERRORBOX);
  HMODULE h = LoadLibraryA(Name);
  SetErrorMode(previous);
  return h;
}
