#include "archive/Qortypes.h"

TqorFileList::~TqorFileList() {
  if (List) DONE();
}

void TqorFileList::INIT() {
  if (!List) List = new TList;
  RecSize = sizeof(TFileListRec);
  CLEAR_LIST();
}

void TqorFileList::CLEAR_LIST() {
  if (!List) return;
  for (Integer i = 0; i < Count && i < List->Count(); ++i) delete static_cast<TFileListRec*>(List->Get(i));
  List->Clear();
  Count = 0;
}

bool TqorFileList::ADDITEM(const TFileListRec& Rec) {
  List->Add(new TFileListRec(Rec));
  ++Count;
  return true;
}

void TqorFileList::DONE() {
  CLEAR_LIST();
  delete List;
  List = nullptr;
}
