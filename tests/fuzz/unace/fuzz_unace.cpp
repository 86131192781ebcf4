// Open, read and process archives through the C interface. The first byte
// chooses: an archive as it is, or packed data wrapped into a member with
// valid headers, so that the decoders see the bytes directly.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/unace/unace.h"
#include "tests/platform/unace/ace_writer.h"

namespace {

// ctl: method (0..2), encrypted, solid; then ORIG_SIZE; then packed data.
std::string Wrap(const uint8_t* data, size_t size) {
  if (size < 4) return std::string();
  const uint8_t ctl = data[0];
  const uint32_t orig = (uint32_t(data[1]) | uint32_t(data[2]) << 8 | uint32_t(data[3]) << 16) & 0x3FFFF;
  data += 4;
  size -= 4;
  acetest::FileFields f;
  f.flags = (ctl & 4) ? 0x4000 : 0;
  f.packSize = static_cast<uint32_t>(size);
  f.origSize = orig;
  f.method = (ctl & 3) % 3;
  f.dicCode = (ctl >> 4) & 15;
  return acetest::MainBlock((ctl & 8) ? 0x8000 : 0, 0) + acetest::FileBlock("x", f) +
         std::string(reinterpret_cast<const char*>(data), size);
}

int32_t Data(uint8_t*, int32_t) { return 1; }
int32_t Vol(char*, int32_t mode) { return mode == ACE_VOL_NOTIFY ? 1 : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string bytes = (data[0] & 1) ? Wrap(data + 1, size - 1)
                                    : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  int fd = memfd_create("fuzz.ace", 0);
  if (fd < 0) return 0;
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return 0;
  }
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  AceOpenRecord o{};
  o.ArcName = name;
  o.OpenMode = ACE_OPEN_EXTRACT;
  o.ChangeVolProc = Vol;
  o.ProcessDataProc = Data;
  char cmt[256];
  o.Flags = ACE_OPENFLAG_COMMENT;
  o.CmtBuf = cmt;
  o.CmtBufSize = sizeof cmt;
  if (AceHandle h = ACEOpenArchive(&o)) {
    ACESetPassword(h, "test");
    AceHeaderRecord hd{};
    char fc[256];
    for (int i = 0; i < 64; ++i) {
      hd.CmtBuf = fc;
      hd.CmtBufSize = sizeof fc;
      if (ACEReadHeader(h, &hd) != 0) break;
      ACEProcessFile(h, (i & 1) ? ACE_SKIP : ACE_TEST, "unused");
    }
    ACECloseArchive(h);
  }
  close(fd);
  return 0;
}
