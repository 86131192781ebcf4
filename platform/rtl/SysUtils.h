// Run-time routines of the class library: exceptions, strings, files, dates.
#pragma once
#include <exception>
#include <string>
#include "platform/rtl/Types.h"

// Root of the class library's exceptions.
class Exception : public std::exception {
public:
  explicit Exception(AnsiString msg) : Message(std::move(msg)) {}
  const char* what() const noexcept override { return Message.c_str(); }
  AnsiString Message;
};

class EInOutError : public Exception {
public:
  EInOutError(AnsiString msg, int code) : Exception(std::move(msg)), ErrorCode(code) {}
  int ErrorCode;
};
class EConvertError : public Exception { public: using Exception::Exception; };
class EListError : public Exception { public: using Exception::Exception; };
class EOutOfMemory : public Exception { public: using Exception::Exception; };

// printf-style formatting into an AnsiString.
AnsiString Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Strings.
AnsiString UpperCase(const AnsiString& s);  // ASCII letters only
AnsiString LowerCase(const AnsiString& s);
AnsiString Trim(const AnsiString& s);
AnsiString IntToStr(Int64 v);
AnsiString IntToHex(Int64 v, int digits);
// Leading blanks, optional sign, decimal digits or hex digits after "$", "x", "X"
// or "0x"; anything else raises EConvertError.
Integer StrToInt(const AnsiString& s);
Integer StrToIntDef(const AnsiString& s, Integer def);
// 1-based index of the last character of s that is in delims; 0 when none.
int LastDelimiter(const AnsiString& delims, const AnsiString& s);
AnsiString ExtractFilePath(const AnsiString& name);  // up to and including the last '\' or ':'
AnsiString ExtractFileDir(const AnsiString& name);   // the same without a trailing '\' unless a root
AnsiString ExtractFileName(const AnsiString& name);
AnsiString ExtractFileExt(const AnsiString& name);
AnsiString ExtractFileDrive(const AnsiString& name);
AnsiString IncludeTrailingBackslash(const AnsiString& s);

// File system, on Windows-style paths.
constexpr Integer faReadOnly = 0x01;
constexpr Integer faHidden = 0x02;
constexpr Integer faSysFile = 0x04;
constexpr Integer faVolumeID = 0x08;
constexpr Integer faDirectory = 0x10;
constexpr Integer faArchive = 0x20;
constexpr Integer faAnyFile = 0x3F;

bool FileExists(const AnsiString& name);  // true for files only
bool DirectoryExists(const AnsiString& name);
bool CreateDir(const AnsiString& name);
bool RemoveDir(const AnsiString& name);
bool DeleteFile(const AnsiString& name);
bool RenameFile(const AnsiString& from, const AnsiString& to);
Integer FileGetAttr(const AnsiString& name);  // -1 on failure
Integer FileSetAttr(const AnsiString& name, Integer attr);  // 0 on success, else an error code
Integer FileAge(const AnsiString& name);  // DOS date-time of the modification time; -1 on failure or outside 1980..2107
Integer FileSetDate(const AnsiString& name, Integer dosDate);  // 0 on success; fails for an invalid DOS date-time
AnsiString GetCurrentDir();
bool SetCurrentDir(const AnsiString& dir);
AnsiString ExpandFileName(const AnsiString& name);

struct TSearchRec {
  Integer Time = 0;  // DOS date-time
  Int64 Size = 0;
  Integer Attr = 0;
  AnsiString Name;
  Integer ExcludeAttr = 0;
  void* FindHandle = nullptr;
};
// Case-insensitive search of one folder for names matching the pattern ('*', '?').
// Directories are returned only when attr includes faDirectory. 0 on success.
Integer FindFirst(const AnsiString& path, Integer attr, TSearchRec& f);
Integer FindNext(TSearchRec& f);
void FindClose(TSearchRec& f);

// Dates. TDateTime counts days since 1899-12-30; the fraction is the time of day.
bool IsLeapYear(Word year);
Word DaysInMonth(Word year, Word month);
bool TryEncodeDate(Word y, Word m, Word d, TDateTime& out);
bool TryEncodeTime(Word h, Word mi, Word s, Word ms, TDateTime& out);
TDateTime EncodeDate(Word y, Word m, Word d);  // EConvertError on a bad date
TDateTime EncodeTime(Word h, Word mi, Word s, Word ms);
void DecodeDate(TDateTime dt, Word& y, Word& m, Word& d);
void DecodeTime(TDateTime dt, Word& h, Word& mi, Word& s, Word& ms);
TDateTime Now();
Integer DateTimeToFileDate(TDateTime dt);  // 0 for a year outside 1980..2107
TDateTime FileDateToDateTime(Integer dosDate);
// Seconds since 1970 of a DOS date-time in local time.
Int64 FileDateToUnixTime(Integer dosDate);
// The same; false for a DOS date-time that names no real moment (month 13, day 0,
// 60 seconds...), which sets no file date.
bool TryFileDateToUnixTime(Integer dosDate, Int64& unixTime);

// Milliseconds since the system started.
DWORD GetTickCount();

// Text of an operating-system error code.
AnsiString SysErrorMessage(int code);

// Translation between Windows-style paths and host paths, installed by the
// Windows layer. Without it, names are used as they are.
using TPathMapper = std::string (*)(const std::string&);
void SetPathMapping(TPathMapper toHost, TPathMapper toWindows);
std::string HostPathOf(const AnsiString& name);
AnsiString WindowsPathOf(const std::string& hostPath);
