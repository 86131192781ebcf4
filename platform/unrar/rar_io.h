// Shared pieces of the RAR decoder library: errors, CRC-32, byte sources and sinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/unrar/unrar.h"

namespace rar {

// Every failure inside the library travels as a RarError carrying its result code.
struct RarError {
  int code;
};
[[noreturn]] inline void fail(int code) { throw RarError{code}; }

uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n);
extern const uint32_t kCrcTable[256];

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

// Packed (already decrypted) bytes of one entry, possibly over several volumes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes; 0 only at the end of the entry's packed data.
  virtual size_t read(uint8_t* dst, size_t n) = 0;
};

// Receives decoded bytes in order. Returns false to stop the decoding.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const uint8_t* p, size_t n) = 0;
};

}  // namespace rar
