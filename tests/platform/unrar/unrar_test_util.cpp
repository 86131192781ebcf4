/*
 * Records what the library hands to its callbacks in one process-wide log and answers as the log's
 * settings say, so a test sets the answers before a call and reads the record after it.
 */
#include "tests/platform/unrar/unrar_test_util.h"

#include <cstring>

namespace rartest {

CallbackLog& log() {
  static CallbackLog l;
  return l;
}

int dataProc(unsigned char* addr, int size) {
  CallbackLog& l = log();
  // A limit of 0 refuses the very first block, which is then neither counted nor stored.
  if (l.stopAfterBlocks >= 0 && l.dataCalls >= l.stopAfterBlocks) return 0;
  l.dataCalls++;
  l.data.append(reinterpret_cast<char*>(addr), size_t(size));
  return 1;
}

int volProc(char* name, int mode) {
  CallbackLog& l = log();
  l.volCalls.emplace_back(name, mode);
  if (mode == RAR_VOL_ASK && !l.renameTo.empty()) {
    snprintf(name, 256, "%s", l.renameTo.c_str());
    return 1;
  }
  return l.volAnswer;
}

}  // namespace rartest
