// LZ decoders of unpack versions 15, 20/26 and 29/36 (with PPMd blocks and filters).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/unrar/rar_io.h"

namespace rar {

class Unpacker {
 public:
  Unpacker();
  ~Unpacker();
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Decodes one entry. `solid` continues the state left by the previous entry;
  // `size` is the unpacked size (`unknownSize`: decode to the stream's end code).
  // Throws RarError (RAR_BAD_DATA, RAR_NO_MEMORY, RAR_UNKNOWN_FORMAT, or what the
  // source or sink throws); returns normally once the sink has `size` bytes.
  void decode(int version, bool solid, uint64_t size, bool unknownSize, ByteSource& src, Sink& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rar
