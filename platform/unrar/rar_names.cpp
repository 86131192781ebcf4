#include "platform/unrar/rar_names.h"

#include <vector>

namespace rar {
namespace {

// CP437 0x80..0xFF as Unicode.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

char toCp437(uint32_t cp) {
  if (cp == '/') return '\\';
  if (cp < 0x80) return cp == 0 ? '_' : char(cp);
  for (int i = 0; i < 128; i++)
    if (kCp437High[i] == cp) return char(0x80 + i);
  return '_';
}

// Decodes UTF-8; false when the bytes are not valid UTF-8.
bool utf8ToCodePoints(const uint8_t* s, size_t n, std::vector<uint32_t>& out) {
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
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    out.push_back(cp);
    i += size_t(len);
  }
  return true;
}

std::string fromCodePoints(const std::vector<uint32_t>& cps) {
  std::string s;
  for (uint32_t cp : cps) s += toCp437(cp);
  return s;
}

}  // namespace

std::string decodeEntryName(const uint8_t* raw, size_t size, bool unicode, uint8_t hostOS) {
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
      if (s[i] == '9') { s[i] = '0'; continue; }
      s[i]++;
      break;
    }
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
