#include "platform/unrar/rar_unpack.h"

namespace rar {

struct Unpacker::Impl {};

Unpacker::Unpacker() : impl_(std::make_unique<Impl>()) {}
Unpacker::~Unpacker() = default;

void Unpacker::decode(int, bool, uint64_t, bool, ByteSource&, Sink&) { fail(RAR_UNKNOWN_FORMAT); }

}  // namespace rar
