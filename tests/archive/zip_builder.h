// Writes small ZIP archives byte by byte, for cases that the zip tool does not
// make: duplicate names, long names, damaged data, odd methods and headers.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "archive/Qorgbls.h"

namespace ziptest {

struct Entry {
  std::string name;
  std::string data;         // stored bytes as they go into the archive
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t attr = 0x20;
  std::uint32_t dosTime = 0x5A2B6C00;  // 2025-01-11 13:32:00
  std::int64_t unpacked = -1;          // default: data.size()
  std::int64_t crc = -1;               // default: CRC-32 of data
  bool zeroLocalSizes = false;         // local header with CRC and sizes 0
};

inline std::uint32_t Crc32(const std::string& s) {
  LongWord c = CRC_MASK;
  crc32_buf(s.data(), static_cast<Integer>(s.size()), c);
  return c ^ CRC_MASK;
}

inline void Put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, std::uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// The archive with a central directory and an end record (comment appended).
inline std::string Build(const std::vector<Entry>& entries, const std::string& comment = "") {
  std::string out, cd;
  for (const Entry& e : entries) {
    const std::uint32_t crc = e.crc >= 0 ? static_cast<std::uint32_t>(e.crc) : Crc32(e.data);
    const std::uint32_t packed = static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t unpacked = e.unpacked >= 0 ? static_cast<std::uint32_t>(e.unpacked) : packed;
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034B50);
    Put16(out, 20);
    Put16(out, e.flags);
    Put16(out, e.method);
    Put32(out, e.dosTime);
    Put32(out, e.zeroLocalSizes ? 0 : crc);
    Put32(out, e.zeroLocalSizes ? 0 : packed);
    Put32(out, e.zeroLocalSizes ? 0 : unpacked);
    Put16(out, static_cast<std::uint32_t>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += e.data;
    Put32(cd, 0x02014B50);
    Put16(cd, 20);
    Put16(cd, 20);
    Put16(cd, e.flags);
    Put16(cd, e.method);
    Put32(cd, e.dosTime);
    Put32(cd, crc);
    Put32(cd, packed);
    Put32(cd, unpacked);
    Put16(cd, static_cast<std::uint32_t>(e.name.size()));
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put32(cd, e.attr);
    Put32(cd, offset);
    cd += e.name;
  }
  const std::uint32_t cdOffset = static_cast<std::uint32_t>(out.size());
  out += cd;
  Put32(out, 0x06054B50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put32(out, static_cast<std::uint32_t>(cd.size()));
  Put32(out, cdOffset);
  Put16(out, static_cast<std::uint32_t>(comment.size()));
  out += comment;
  return out;
}

}  // namespace ziptest
