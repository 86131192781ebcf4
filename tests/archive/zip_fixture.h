// Small helpers for tests that read ZIP files made by outside tools.
#pragma once
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Qorcrypt.h"

namespace zipfix {

// One entry as its local header and the central directory give it.
struct Entry {
  std::string name;
  uint16_t localFlag = 0, method = 0, time = 0, date = 0;
  uint32_t localCrc = 0;  // as the local header holds it
  uint32_t crc = 0;       // from the central directory
  uint32_t packed = 0, unpacked = 0;
  size_t headerOffset = 0, dataOffset = 0;
  // The local time and date as one value: time low, date high.
  int32_t DateTime() const { return static_cast<int32_t>(static_cast<uint32_t>(date) << 16 | time); }
};

inline uint16_t Get16(const std::string& d, size_t at) {
  if (at + 2 > d.size()) throw std::runtime_error("zip record cut short");
  return static_cast<uint16_t>(static_cast<uint8_t>(d[at]) | static_cast<uint8_t>(d[at + 1]) << 8);
}
inline uint32_t Get32(const std::string& d, size_t at) { return Get16(d, at) | static_cast<uint32_t>(Get16(d, at + 2)) << 16; }

// The entries of a ZIP file, through its central directory.
inline std::vector<Entry> Entries(const std::string& zip) {
  size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("no end record");
  const uint16_t count = Get16(zip, end + 10);
  size_t at = Get32(zip, end + 16);
  std::vector<Entry> out;
  for (uint16_t i = 0; i < count; ++i) {
    if (Get32(zip, at) != 0x02014B50u) throw std::runtime_error("bad central record");
    Entry e;
    e.crc = Get32(zip, at + 16);
    e.packed = Get32(zip, at + 20);
    e.unpacked = Get32(zip, at + 24);
    const uint16_t nameLen = Get16(zip, at + 28), extraLen = Get16(zip, at + 30), commentLen = Get16(zip, at + 32);
    e.name = zip.substr(at + 46, nameLen);
    e.headerOffset = Get32(zip, at + 42);
    const size_t l = e.headerOffset;
    if (Get32(zip, l) != 0x04034B50u) throw std::runtime_error("bad local record");
    e.localFlag = Get16(zip, l + 6);
    e.method = Get16(zip, l + 8);
    e.time = Get16(zip, l + 10);
    e.date = Get16(zip, l + 12);
    e.localCrc = Get32(zip, l + 14);
    e.dataOffset = l + 30 + Get16(zip, l + 26) + Get16(zip, l + 28);
    out.push_back(e);
    at += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

// The encrypting direction, for fixtures: the same key stream, fed with the plain bytes.
inline void Encrypt(uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t p = b[i];
    b[i] = static_cast<uint8_t>(p ^ decrypt_byte());
    update_keys(p);
  }
}

}  // namespace zipfix
