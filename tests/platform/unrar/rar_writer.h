// Test-only writer of stored RAR 4 archives and volume sets (host OS Unix).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rartest {

struct WriterEntry {
  std::string name;  // '\' separators
  std::string data;
  uint32_t mode = 0100644;  // Unix st_mode
  uint32_t dosTime = 0x5A2C6B4A;
};

struct WrittenHeader {
  size_t volume;  // index into the returned names
  uint64_t offset;  // file offset of the file header
};

// Writes `entries` stored into volumes of at most `partData` data bytes each
// (0: one plain archive). `base` is a host path without extension. Names:
// base.rar (single), base.partN.rar (newNaming, width `width`) or base.rar, base.r00 ...
// Returns the host paths of the volumes written.
std::vector<std::string> writeStoredRar(const std::string& base, const std::vector<WriterEntry>& entries,
                                        size_t partData, bool newNaming, int width = 1,
                                        std::vector<WrittenHeader>* headers = nullptr);

uint32_t crc32Of(const std::string& s);

}  // namespace rartest
