/*
 * Builds RAR 4 archives in memory, with uncompressed entries, and writes them out as one file or a
 * volume set. Headers are put together field by field in little-endian order and sealed with a
 * checksum last. Entry data is cut where a volume's data budget runs out, and the next part gets
 * its own header in a new volume. End blocks are added once the number of volumes is known.
 */
#include "tests/platform/unrar/rar_writer.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>

namespace rartest {
namespace {

void put16(std::string& s, uint32_t v) { s += char(v & 0xFF); s += char((v >> 8) & 0xFF); }
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF); put16(s, v >> 16); }
uint16_t crc16(const std::string& block) {
  return uint16_t(::crc32(0, reinterpret_cast<const Bytef*>(block.data()) + 2, uInt(block.size() - 2)));
}
// The first two bytes hold the checksum itself, so it covers the block from offset 2 on and keeps
// the low 16 bits of the CRC-32. Call this after the last field is in place, as a later change
// would make it stale.
void seal(std::string& block) {
  uint16_t c = crc16(block);
  block[0] = char(c & 0xFF);
  block[1] = char(c >> 8);
}

std::string volumeName(const std::string& base, size_t i, bool multi, bool newNaming, int width) {
  if (!multi) return base + ".rar";
  if (newNaming) {
    char num[32];
    snprintf(num, sizeof num, "%0*zu", width, i + 1);
    return base + ".part" + num + ".rar";
  }
  if (i == 0) return base + ".rar";
  char ext[8];
  // Index 1 gives .r00 and index 100 gives .r99; index 101 moves on to .s00.
  snprintf(ext, sizeof ext, ".%c%02zu", char('r' + (i - 1) / 100), (i - 1) % 100);
  return base + ext;
}

}  // namespace

uint32_t crc32Of(const std::string& s) {
  return uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
}

std::vector<std::string> writeStoredRar(const std::string& base, const std::vector<WriterEntry>& entries,
                                        size_t partData, bool newNaming, int width,
                                        std::vector<WrittenHeader>* headers) {
  bool multi = partData != 0;
  std::vector<std::string> vols;
  std::vector<std::string> names;
  auto startVolume = [&](size_t i) {
    std::string v = "Rar!\x1a\x07";
    v += '\0';
    std::string mh(2, '\0');
    mh += char(0x73);
    uint32_t flags = 0;
    if (multi) flags |= 0x0001 | (newNaming ? 0x0010 : 0) | (i == 0 ? 0x0100 : 0);
    put16(mh, flags);
    put16(mh, 13);
    put16(mh, 0);
    put32(mh, 0);
    seal(mh);
    v += mh;
    vols.push_back(v);
  };
  auto fileHeader = [&](const WriterEntry& e, uint32_t flags, const std::string& part, uint32_t crc) {
    std::string h(2, '\0');
    h += char(0x74);
    put16(h, flags | 0x8000);
    put16(h, uint32_t(32 + e.name.size()));
    put32(h, uint32_t(part.size()));
    put32(h, uint32_t(e.data.size()));
    h += char(3);
    put32(h, crc);
    put32(h, e.dosTime);
    h += char(20);
    h += char(0x30);
    put16(h, uint32_t(e.name.size()));
    put32(h, e.mode);
    h += e.name;
    seal(h);
    // Recorded before the append, while the volume's size still equals the header's offset; a
    // split entry adds one record per part.
    if (headers) headers->push_back({vols.size() - 1, vols.back().size()});
    vols.back() += h;
    vols.back() += part;
  };
  startVolume(0);
  size_t used = 0;
  for (const WriterEntry& e : entries) {
    size_t off = 0;
    bool first = true;
    for (;;) {
      // With 10000 bytes per volume, 15 used and 35000 to store, the parts are 9985, 10000, 10000
      // and 5015. A full volume leaves no room, so a nonempty next entry starts there with a part
      // of no bytes.
      size_t room = multi ? partData - used : e.data.size();
      size_t n = std::min(room, e.data.size() - off);
      bool last = off + n == e.data.size();
      std::string part = e.data.substr(off, n);
      uint32_t flags = (first ? 0 : 0x0001) | (last ? 0 : 0x0002);
      if ((e.mode & 0170000) == 0040000) flags |= 0x00E0;
      // The final part carries the checksum of the whole entry, earlier parts just their own.
      fileHeader(e, flags, part, last ? crc32Of(e.data) : crc32Of(part));
      used += n;
      off += n;
      first = false;
      if (last) break;
      used = 0;
      startVolume(vols.size());
    }
  }
  for (size_t i = 0; i < vols.size(); i++) {
    std::string end(2, '\0');
    end += char(0x7B);
    put16(end, 0x4000 | (i + 1 < vols.size() ? 0x0001 : 0));
    put16(end, 7);
    seal(end);
    vols[i] += end;
    std::string name = volumeName(base, i, multi, newNaming, width);
    std::ofstream(name, std::ios::binary) << vols[i];
    names.push_back(name);
  }
  return names;
}

}  // namespace rartest
