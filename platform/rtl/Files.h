// Untyped files of one-byte records, as the run-time library's file slots.
// Every failure raises EInOutError with the operating-system error code.
#pragma once
#include "platform/rtl/SysUtils.h"

// Open mode of Reset: 0 read only, 1 write only, 2 read and write.
extern Byte FileMode;

struct File {
  int Handle = -1;
  AnsiString Name;
  bool IsOpen() const { return Handle >= 0; }
};

void AssignFile(File& f, const AnsiString& name);
void Reset(File& f);    // open an existing file by FileMode, positioned at 0
void Rewrite(File& f);  // create or truncate, for reading and writing
void BlockRead(File& f, void* buf, Integer count, Integer& result);
void BlockRead(File& f, void* buf, Integer count);  // short read raises
void BlockWrite(File& f, const void* buf, Integer count, Integer& result);
void BlockWrite(File& f, const void* buf, Integer count);
void Seek(File& f, Int64 pos);
Int64 FilePos(File& f);
Int64 FileSize(File& f);
bool Eof(File& f);
void CloseFile(File& f);
// Sets the modification time of an open file to a DOS date-time; 0 on success.
// An invalid DOS date-time fails and leaves the time as it is.
Integer FileSetDate(File& f, Integer dosDate);
// Closes without raising; true on success.
bool TryCloseFile(File& f);
