// libFuzzer target: arbitrary bytes as an archive, opened, listed, tested.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/unrar/unrar.h"

namespace {
int dataProc(unsigned char*, int) { return 1; }
int volProc(char*, int mode) { return mode == RAR_VOL_NOTIFY ? 1 : 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string host = "/tmp/unrar-fuzz-" + std::to_string(getpid()) + ".rar";
  FILE* f = fopen(host.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  std::string name = "C:\\tmp\\unrar-fuzz-" + std::to_string(getpid()) + ".rar";
  TRarOpenRecord r = {};
  r.ArcName = name.data();
  r.OpenMode = RAR_OM_EXTRACT;
  void* h = RAROpenArchive(&r);
  if (!h) return 0;
  RARSetProcessDataProc(h, dataProc);
  RARSetChangeVolProc(h, volProc);
  // Key derivation is slow on purpose: only some inputs get a password.
  char pw[] = "password";
  if ((size & 7) == 0) RARSetPassword(h, pw);
  TRarHeaderRecord hd = {};
  for (int i = 0; i < 64; i++) {
    int rc = RARReadHeader(h, &hd);
    if (rc != 0 && rc != RAR_BAD_DATA) break;
    RARProcessFile(h, i % 3 == 2 ? RAR_SKIP : RAR_TEST, nullptr, nullptr);
  }
  RARCloseArchive(h);
  return 0;
}
