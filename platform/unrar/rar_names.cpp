/*
 * Converts file names from archive headers to the program's 8-bit form, works out the name of the
 * next volume, and reduces a stored path to a relative one. Names decoded as Unicode pass through
 * a list of code points, are rebuilt as UTF-8 and are then converted to the OEM code page. Names
 * that can't be decoded that way are returned as raw bytes. The functions keep no state between
 * calls.
 */
#include "platform/unrar/rar_names.h"

#include <vector>

#include "platform/win/Windows.h"

namespace rar {
namespace {

// Decodes UTF-8; false when the bytes are not valid UTF-8.
bool utf8ToCodePoints(const uint8_t* s, size_t n, std::vector<uint32_t>& out) {
  // On failure out may hold a partial result, so callers use it only when the return value is
  // true.
  out.clear();
  for (size_t i = 0; i < n;) {
    uint8_t c = s[i];
    int len;
    uint32_t cp;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else return false;
    if (i + size_t(len) > n) return false;
    for (int k = 1; k < len; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    // Rejects values written with more bytes than they need, and those above the Unicode range. C0
    // AF would give 0x2F, a slash in two bytes, and fails because it is below 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    out.push_back(cp);
    i += size_t(len);
  }
  return true;
}

// To CP437 through the system's code page conversion; '/' becomes '\\'.
std::string fromCodePoints(const std::vector<uint32_t>& cps) {
  std::string utf8;
  for (uint32_t cp : cps) {
    // A zero from the encoded form would otherwise end up as a NUL inside the name.
    if (cp == 0) cp = '_';
    if (cp < 0x80) {
      utf8 += char(cp);
    } else if (cp < 0x800) {
      utf8 += char(0xC0 | (cp >> 6));
      utf8 += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      utf8 += char(0xE0 | (cp >> 12));
      utf8 += char(0x80 | ((cp >> 6) & 0x3F));
      utf8 += char(0x80 | (cp & 0x3F));
    } else {
      utf8 += char(0xF0 | (cp >> 18));
      utf8 += char(0x80 | ((cp >> 12) & 0x3F));
      utf8 += char(0x80 | ((cp >> 6) & 0x3F));
      utf8 += char(0x80 | (cp & 0x3F));
    }
  }
  std::string s = AnsiToOem(utf8);
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace

std::string decodeEntryName(const uint8_t* raw, size_t size, bool unicode, uint8_t hostOS) {
  // The first zero byte ends the 8-bit name. With the unicode flag set, a zero inside the field
  // means encoded data follows it; no zero means the whole field is tried as UTF-8.
  size_t zero = size;
  for (size_t i = 0; i < size; i++)
    if (raw[i] == 0) { zero = i; break; }
  std::vector<uint32_t> cps;
  if (unicode && zero < size) {
    // std_name 00 enc: UTF-16 code units built on the 8-bit name.
    const uint8_t* stdName = raw;
    size_t stdLen = zero;
    const uint8_t* enc = raw + zero + 1;
    size_t encLen = size - zero - 1;
    std::vector<uint16_t> u;
    if (encLen > 0) {
      // The first byte is the high byte shared by the units of ops 1 and 3.
      uint8_t hi = enc[0];
      size_t p = 1;
      unsigned flags = 0;
      int flagBits = 0;
      while (p < encLen && u.size() < stdLen) {
        if (flagBits == 0) {
          flags = enc[p++];
          flagBits = 8;
          if (p > encLen) break;
        }
        flagBits -= 2;
        // Each flag byte holds four 2-bit ops, highest pair first: 0x1B gives 0, 1, 2, 3. Data
        // that ends early stops the loop and keeps the units decoded so far.
        unsigned op = (flags >> flagBits) & 3;
        if (op == 0) {
          if (p >= encLen) break;
          u.push_back(enc[p++]);
        } else if (op == 1) {
          if (p >= encLen) break;
          u.push_back(uint16_t(enc[p++] | hi << 8));
        } else if (op == 2) {
          if (p + 1 >= encLen) break;
          u.push_back(uint16_t(enc[p] | enc[p + 1] << 8));
          p += 2;
        } else {
          if (p >= encLen) break;
          // A run copies from the 8-bit name at the current output position, so the u.size() <
          // stdLen test also bounds the read. n = 0x83 yields 5 units, each the name's byte plus c
          // modulo 256, under the shared high byte.
          unsigned n = enc[p++];
          if (n & 0x80) {
            if (p >= encLen) break;
            uint8_t c = enc[p++];
            for (unsigned k = 0; k < (n & 0x7F) + 2 && u.size() < stdLen; k++)
              u.push_back(uint16_t(((stdName[u.size()] + c) & 0xFF) | hi << 8));
          } else {
            for (unsigned k = 0; k < n + 2 && u.size() < stdLen; k++) u.push_back(stdName[u.size()]);
          }
        }
      }
    }
    for (size_t i = 0; i < u.size(); i++) {
      uint32_t c = u[i];
      // Joins a surrogate pair into one code point: D83D DE00 becomes 0x1F600. An unpaired half is
      // passed on as it is.
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
        i++;
      }
      cps.push_back(c);
    }
    return fromCodePoints(cps);
  }
  if (unicode && utf8ToCodePoints(raw, zero, cps)) return fromCodePoints(cps);
  // 8-bit name. Unix hosts write their locale's charset, nowadays UTF-8.
  bool ascii = true;
  for (size_t i = 0; i < zero; i++)
    if (raw[i] >= 0x80) ascii = false;
  if (!ascii && (hostOS == 3 || hostOS == 5) && utf8ToCodePoints(raw, zero, cps)) return fromCodePoints(cps);
  std::string s(reinterpret_cast<const char*>(raw), zero);
  if (hostOS == 3 || hostOS == 5)
    for (char& c : s)
      if (c == '/') c = '\\';
  return s;
}

std::string nextVolumeName(const std::string& name, bool newNaming) {
  size_t base = name.find_last_of("\\/:");
  base = base == std::string::npos ? 0 : base + 1;
  size_t dot = name.rfind('.');
  // A dot in a directory part is no extension; the name then counts as having none.
  if (dot == std::string::npos || dot < base) dot = name.size();
  std::string s = name;
  if (newNaming) {
    // The last run of digits before the extension counts up.
    size_t end = dot;
    while (end > base && !(s[end - 1] >= '0' && s[end - 1] <= '9')) end--;
    if (end == base) {
      // No number: behave as old naming.
      return nextVolumeName(name, false);
    }
    size_t start = end;
    while (start > base && s[start - 1] >= '0' && s[start - 1] <= '9') start--;
    size_t i = end;
    while (i > start) {
      i--;
      // A 9 turns to 0 and carries left; any other digit absorbs the carry and ends the loop.
      if (s[i] == '9') { s[i] = '0'; continue; }
      s[i]++;
      break;
    }
    // An incremented digit is at least 1, so a leading 0 here means the carry ran off the front:
    // part9.rar becomes part10.rar.
    if (i == start && s[start] == '0') s.insert(start, 1, '1');  // all nines: widen
    // An SFX first volume continues with .rar.
    size_t d2 = s.rfind('.');
    if (d2 != std::string::npos && d2 >= base) {
      std::string ext = s.substr(d2 + 1);
      bool upper = !ext.empty() && ext[0] >= 'A' && ext[0] <= 'Z';
      for (auto& c : ext) c = char(c | 0x20);
      if (ext == "exe" || ext == "sfx") s = s.substr(0, d2 + 1) + (upper ? "RAR" : "rar");
    }
    return s;
  }
  std::string ext = dot < s.size() ? s.substr(dot + 1) : std::string();
  bool upper = !ext.empty() && ext[0] >= 'A' && ext[0] <= 'Z';
  if (ext.size() == 3 && ext[1] >= '0' && ext[1] <= '9' && ext[2] >= '0' && ext[2] <= '9') {
    int n = (ext[1] - '0') * 10 + (ext[2] - '0') + 1;
    char letter = ext[0];
    // After 99 the letter moves on, so .r99 is followed by .s00. Extensions not ending in two
    // digits, such as .rar, start the series at .r00 below.
    if (n == 100) {
      n = 0;
      letter = char(letter + 1);
    }
    ext = std::string(1, letter) + char('0' + n / 10) + char('0' + n % 10);
    return s.substr(0, dot) + "." + ext;
  }
  return s.substr(0, dot) + (upper ? ".R00" : ".r00");
}

std::string safeRelativeName(const std::string& name) {
  // Splits at both kinds of slash and rejoins the kept components with backslashes. Empty parts,
  // ".", ".." and two-character drive parts are dropped, not resolved: C:\a\..\b/c becomes a\b\c.
  // The result is empty if nothing remains.
  std::string out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find_first_of("\\/", i);
    if (j == std::string::npos) j = name.size();
    std::string comp = name.substr(i, j - i);
    if (comp.size() == 2 && comp[1] == ':') comp.clear();
    if (!comp.empty() && comp != "." && comp != "..") {
      if (!out.empty()) out += '\\';
      out += comp;
    }
    i = j + 1;
  }
  return out;
}

}  // namespace rar
