// The parts of the Windows API that the system uses, over the host.
#pragma once
#include <cstdint>
#include <string>

using BOOL = int;
using UINT = unsigned int;
using HMODULE = void*;
using HINSTANCE = void*;
using FARPROC = void (*)();
using WinDWORD = std::uint32_t;

constexpr int MAX_PATH = 260;
constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;
constexpr WinDWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr WinDWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr WinDWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr WinDWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;

// Converts a CP437 string to the ANSI code page (UTF-8). dst receives a
// NUL-terminated string; src and dst may not overlap. Returns TRUE.
BOOL OemToCharA(const char* src, char* dst);
std::string OemToAnsi(const std::string& oem);
// Converts a string of the ANSI code page to CP437; characters CP437 lacks become '_'.
std::string AnsiToOem(const std::string& ansi);

// Process error mode; only stored.
UINT SetErrorMode(UINT mode);

// Library loading. "name.dll" is looked for as "libname.so" beside the program,
// then in the system library path. Returns null on failure.
HMODULE LoadLibraryA(const char* name);
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// Attributes of a file or folder, INVALID_FILE_ATTRIBUTES on failure.
WinDWORD GetFileAttributesA(const char* name);

WinDWORD GetLastError();
void SetLastError(WinDWORD code);
