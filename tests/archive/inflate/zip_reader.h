// Minimal ZIP walk for the decoder tests: the central directory gives each
// entry's method, flags, sizes, CRC and local header; the local header gives
// where the data begins.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct TZipTestEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::int32_t packedSize = 0;
  std::int32_t unpackedSize = 0;
  std::string data;  // the compressed bytes
};

inline std::uint32_t ZipLe(const std::string& s, size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// Throws std::out_of_range on a malformed archive.
inline std::vector<TZipTestEntry> ReadZipEntries(const std::string& zip) {
  size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) return {};
  const unsigned count = ZipLe(zip, eocd + 10, 2);
  size_t p = ZipLe(zip, eocd + 16, 4);
  std::vector<TZipTestEntry> out;
  for (unsigned i = 0; i < count; i++) {
    if (ZipLe(zip, p, 4) != 0x02014b50) break;
    TZipTestEntry e;
    e.flags = static_cast<std::uint16_t>(ZipLe(zip, p + 8, 2));
    e.method = static_cast<std::uint16_t>(ZipLe(zip, p + 10, 2));
    e.crc = ZipLe(zip, p + 16, 4);
    e.packedSize = static_cast<std::int32_t>(ZipLe(zip, p + 20, 4));
    e.unpackedSize = static_cast<std::int32_t>(ZipLe(zip, p + 24, 4));
    const unsigned nameLen = ZipLe(zip, p + 28, 2), extraLen = ZipLe(zip, p + 30, 2), commentLen = ZipLe(zip, p + 32, 2);
    const size_t local = ZipLe(zip, p + 42, 4);
    e.name = zip.substr(p + 46, nameLen);
    const size_t data = local + 30 + ZipLe(zip, local + 26, 2) + ZipLe(zip, local + 28, 2);
    e.data = zip.substr(data, static_cast<size_t>(e.packedSize));
    out.push_back(e);
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}
