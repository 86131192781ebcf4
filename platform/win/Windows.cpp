/*
 * Stands in for a handful of Windows calls on a POSIX host: code-page conversion, shared-library
 * loading, file attributes and the last-error value. Text passes between CP437 and UTF-8 through
 * one 128-entry table, read forwards in one direction and searched in the other. Library handles
 * come from dlopen, or from the data-module loader, so the calls taking a handle first ask
 * win::IsDataModule which kind they hold.
 */
#include "platform/win/Windows.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/rtl/SysUtils.h"
#include "platform/win/peimage.h"
#include "platform/win/winpath.h"

namespace {

// CP437 code points of the bytes 0x80..0xFF.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Three bytes are the longest form needed, since the table holds no code point above 0xFFFF. For
// example, 0x00FC becomes C3 BC.
void PutUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

UINT gErrorMode = 0;
thread_local WinDWORD gLastError = 0;

std::string ProgramDir() {
  char buf[4096];
  // readlink adds no terminator, so one byte of the buffer is kept back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string p(buf);
  size_t s = p.rfind('/');
  // A program directly under the root keeps the slash itself: "/app" gives "/", not an empty
  // string.
  return s == std::string::npos ? "." : p.substr(0, s == 0 ? 1 : s);
}

}  // namespace

std::string OemToAnsi(const std::string& oem) {
  std::string out;
  out.reserve(oem.size());
  for (unsigned char c : oem) {
    if (c < 0x80) out += static_cast<char>(c);
    else PutUtf8(out, kCp437High[c - 0x80]);
  }
  return out;
}

std::string AnsiToOem(const std::string& ansi) {
  std::string out;
  size_t i = 0;
  while (i < ansi.size()) {
    unsigned char c = static_cast<unsigned char>(ansi[i]);
    char32_t cp;
    size_t len;
    // Each branch checks that the whole sequence is present before reading it. 0x110000 lies
    // beyond Unicode and so matches no table entry: a four-byte character yields one '_', and a
    // stray or cut-off byte yields one '_' of its own.
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0 && i + 1 < ansi.size()) { cp = ((c & 0x1Fu) << 6) | (ansi[i + 1] & 0x3Fu); len = 2; }
    else if ((c & 0xF0) == 0xE0 && i + 2 < ansi.size()) { cp = ((c & 0x0Fu) << 12) | ((ansi[i + 1] & 0x3Fu) << 6) | (ansi[i + 2] & 0x3Fu); len = 3; }
    else if ((c & 0xF8) == 0xF0 && i + 3 < ansi.size()) { cp = 0x110000; len = 4; }
    else { cp = 0x110000; len = 1; }
    i += len;
    if (cp < 0x80) { out += static_cast<char>(cp); continue; }
    char r = '_';
    for (int k = 0; k < 128; ++k)
      if (kCp437High[k] == cp) { r = static_cast<char>(0x80 + k); break; }
    out += r;
  }
  return out;
}

// The size of dst is not passed in. A high byte can grow to three, so dst needs up to three times
// the length of src plus one.
BOOL OemToCharA(const char* src, char* dst) {
  std::string s = OemToAnsi(src);
  std::memcpy(dst, s.c_str(), s.size() + 1);
  return 1;
}

UINT SetErrorMode(UINT mode) {
  UINT old = gErrorMode;
  gErrorMode = mode;
  return old;
}

HMODULE LoadLibraryA(const char* name) {
  if (!name || !*name) return nullptr;
  std::string n = name;
  // Folder, ".dll" and upper case are dropped in turn, so "C:\Tools\UnRar.DLL" is looked for as
  // "libunrar.so".
  size_t slash = n.find_last_of("\\/:");
  if (slash != std::string::npos) n = n.substr(slash + 1);
  if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".dll") == 0) n = n.substr(0, n.size() - 4);
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  std::string file = "lib" + n + ".so";
  void* h = dlopen((ProgramDir() + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
  // Without a slash in the name, dlopen searches the system's library path.
  if (!h) h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) SetLastError(126);  // module not found
  return h;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (!module || win::IsDataModule(module)) return nullptr;
  void* p = dlsym(module, name);
  FARPROC f;
  static_assert(sizeof f == sizeof p);
  // Copying the bytes avoids a direct cast from an object pointer to a function pointer; the
  // assertion guards the equal sizes this relies on.
  std::memcpy(&f, &p, sizeof f);
  return f;
}

BOOL FreeLibrary(HMODULE module) {
  // This test must come first, because a data module's handle did not come from dlopen and must
  // not reach dlclose.
  if (win::IsDataModule(module)) return win::FreeDataModule(module);
  return module && dlclose(module) == 0;
}

WinDWORD GetFileAttributesA(const char* name) {
  Integer a = FileGetAttr(name ? name : "");
  if (a < 0) {
    SetLastError(2);
    return INVALID_FILE_ATTRIBUTES;
  }
  return static_cast<WinDWORD>(a);
}

WinDWORD GetLastError() { return gLastError; }
void SetLastError(WinDWORD code) { gLastError = code; }
