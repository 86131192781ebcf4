/*
 * Builds ACE headers as byte strings and joins them with uncompressed data into archives and
 * volume sets. MainBlock and FileBlock append their fields in the order of the format through the
 * little-endian Put16 and Put32, then Block puts checksum and length in front. WriteStored
 * collects one string per volume from these blocks and the entries' bytes, and writes the files
 * only when the whole set is laid out.
 */
#include "ace_writer.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace acetest {
namespace {

uint32_t Register(const std::string& s) {
  // zlib returns the CRC inverted at the end; the second inversion gives back the bare register,
  // 0xFFFFFFFF for an empty string.
  return ~static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 255);
  s += static_cast<char>((v >> 8) & 255);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// A block: HEAD_CRC, HEAD_SIZE, then `h` (type, flags, fields).
std::string Block(const std::string& h) {
  std::string b;
  // The header keeps the low 16 bits only, and they cover neither themselves nor the size field.
  Put16(b, Register(h) & 0xFFFF);
  Put16(b, static_cast<uint32_t>(h.size()));
  return b + h;
}

std::string VolumePath(const std::string& base, int index) {
  if (index == 0) return base + ".ace";
  char ext[8];
  std::snprintf(ext, sizeof ext, ".c%02d", index - 1);
  return base + ext;
}

}  // namespace

std::string MainBlock(uint16_t flags, int volume) {
  std::string h;
  h += '\0';
  Put16(h, flags);
  h += "**ACE**";
  h += static_cast<char>(20);
  h += static_cast<char>(20);
  h += static_cast<char>(2);
  h += static_cast<char>(volume);
  Put32(h, 0x4A5C48FD);
  Put32(h, 0);
  Put32(h, 0);
  h += '\0';  // AV length
  return Block(h);
}

std::string FileBlock(const std::string& name, const FileFields& f) {
  std::string h;
  h += '\1';
  // The low bit is ADDSIZE, which announces the packed data behind the header.
  Put16(h, 0x0001u | f.flags);
  Put32(h, f.packSize);
  Put32(h, f.origSize);
  Put32(h, f.ftime);
  Put32(h, f.attr);
  Put32(h, f.crc);
  h += static_cast<char>(f.method);
  h += '\3';
  Put16(h, static_cast<uint32_t>(f.dicCode));
  Put16(h, 0);
  Put16(h, static_cast<uint32_t>(name.size()));
  h += name;
  return Block(h);
}

uint32_t AceCrc(const std::string& data) { return Register(data); }

std::vector<std::string> WriteStored(const std::string& base, const std::vector<Entry>& entries,
                                     size_t volumeData) {
  const bool multi = volumeData > 0;
  const uint16_t mainFlags = 0x8000 | (multi ? 0x0800 : 0);
  std::vector<std::string> volumes(1, MainBlock(mainFlags, 0));
  size_t room = volumeData;
  for (const Entry& e : entries) {
    size_t done = 0;
    bool first = true;
    // Runs at least once, so that an empty entry still gets its header.
    do {
      // A new volume waits until there is data to place, so a full last volume leaves no empty one
      // behind it.
      if (multi && room == 0 && !e.data.empty()) {
        volumes.push_back(MainBlock(mainFlags, static_cast<int>(volumes.size())));
        room = volumeData;
      }
      size_t part = e.data.size() - done;
      // 0x1000 marks a part continued from the volume before, 0x2000 one that goes on in the next.
      // With 10 bytes per volume, an entry of 25 is split into 10, 10 and 5 with 0x2000, 0x3000
      // and 0x1000.
      uint32_t flags = first ? 0 : 0x1000;
      if (multi && part > room) {
        part = room;
        flags |= 0x2000;
      }
      // Only the last part carries the CRC of the whole entry.
      uint32_t crc = (flags & 0x2000) ? AceCrc(e.data.substr(0, done + part)) : AceCrc(e.data);
      FileFields f;
      f.flags = static_cast<uint16_t>(0x8000 | flags);
      f.packSize = static_cast<uint32_t>(part);
      f.origSize = static_cast<uint32_t>(e.data.size());
      f.ftime = e.ftime;
      f.attr = e.attr;
      // An unfinished part's CRC runs from the start of the entry to the end of that part.
      f.crc = crc;
      volumes.back() += FileBlock(e.name, f);
      volumes.back() += e.data.substr(done, part);
      done += part;
      if (multi) room -= part;
      first = false;
    } while (done < e.data.size());
  }
  std::vector<std::string> paths;
  for (size_t i = 0; i < volumes.size(); ++i) {
    std::string path = VolumePath(base, static_cast<int>(i));
    std::ofstream(path, std::ios::binary) << volumes[i];
    paths.push_back(path);
  }
  return paths;
}

}  // namespace acetest
