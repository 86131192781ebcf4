// Records of the archive readers.
#pragma once
#include "platform/rtl/Classes.h"

// One selected entry.
struct TFileListRec {
  Word BitFlag = 0;  // bit 0: encrypted
  LongWord CompressType = 0;
  Integer HeaderOffset = 0;
  Integer PackedSize = 0;
  Integer UnpackedSize = 0;
  LongWord CRC = 0;
  LongWord ExternalAttr = 0;
};

// Heap copies of the selected entries, in insertion order.
class TqorFileList {
public:
  ~TqorFileList();
  void INIT();
  void CLEAR_LIST();
  bool ADDITEM(const TFileListRec& Rec);
  void DONE();
  TFileListRec* Item(Integer i) const { return static_cast<TFileListRec*>(List->Get(i)); }

  TList* List = nullptr;
  Integer Count = 0;
  Integer RecSize = 0;
};
