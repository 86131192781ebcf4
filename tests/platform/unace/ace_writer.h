// Test-only writer of stored ACE archives and volume sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace acetest {

struct Entry {
  std::string name;       // stored name, backslashes
  std::string data;
  uint32_t attr = 0x20;
  uint32_t ftime = 0x4A5C48FD;  // 2017-02-28 09:07:58
};

// Blocks: a main header, and a file header whose data follows it.
std::string MainBlock(uint16_t flags, int volume);
struct FileFields {
  uint16_t flags = 0;  // besides ADDSIZE
  uint32_t packSize = 0, origSize = 0, ftime = 0x4A5C48FD, attr = 0x20, crc = 0;
  int method = 0, dicCode = 10;
};
std::string FileBlock(const std::string& name, const FileFields& f);

// ACE's stored CRC of `data` (the register before the final inversion).
uint32_t AceCrc(const std::string& data);

// Writes `entries` as stored members to `base` + ".ace" (and ".c00", ".c01"...
// when `volumeData` > 0: each volume then holds at most that many data
// bytes, entries being split across volumes). Returns the volume paths.
std::vector<std::string> WriteStored(const std::string& base, const std::vector<Entry>& entries,
                                     size_t volumeData = 0);

}  // namespace acetest
