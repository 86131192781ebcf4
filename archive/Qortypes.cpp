/*
 * Manages the list of selected archive entries and converts the fixed ZIP records between structs
 * and raw bytes. The list owns a heap copy of each record added; INIT must come before ADDITEM,
 * and DONE or the destructor frees everything. The Decode and Encode pairs share their offsets, so
 * a changed offset must change in both. They check neither signature nor buffer length: the caller
 * provides Size bytes.
 */
#include "archive/Qortypes.h"

TqorFileList::~TqorFileList() {
  if (List) DONE();
}

// Works again on a list already in use: the TList is kept and its records are freed, so Count
// restarts at 0.
void TqorFileList::INIT() {
  if (!List) List = new TList;
  RecSize = sizeof(TFileListRec);
  CLEAR_LIST();
}

void TqorFileList::CLEAR_LIST() {
  if (!List) return;
  // The list holds untyped pointers, so each record is deleted through its real type before Clear
  // drops the pointers.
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
  // The null lets the destructor skip a second DONE and lets INIT build a new list.
  List = nullptr;
}

// ---- ZIP records ----

void TLocal::Decode(const Byte* p) {
  Signature = GetLe32(p);
  VersionNeeded = GetLe16(p + 4);
  BitFlag = GetLe16(p + 6);
  CompressType = GetLe16(p + 8);
  FileTime = GetLe16(p + 10);
  FileDate = GetLe16(p + 12);
  CRC = GetLe32(p + 14);
  PackedSize = GetLe32(p + 18);
  UnpackedSize = GetLe32(p + 22);
  FileNameLen = GetLe16(p + 26);
  ExtraFieldLen = GetLe16(p + 28);
}

void TLocal::Encode(Byte* p) const {
  PutLe32(p, Signature);
  PutLe16(p + 4, VersionNeeded);
  PutLe16(p + 6, BitFlag);
  PutLe16(p + 8, CompressType);
  PutLe16(p + 10, FileTime);
  PutLe16(p + 12, FileDate);
  PutLe32(p + 14, CRC);
  PutLe32(p + 18, PackedSize);
  PutLe32(p + 22, UnpackedSize);
  PutLe16(p + 26, FileNameLen);
  PutLe16(p + 28, ExtraFieldLen);
}

void TCentral::Decode(const Byte* p) {
  Signature = GetLe32(p);
  VersionMadeBy = GetLe16(p + 4);
  VersionNeeded = GetLe16(p + 6);
  BitFlag = GetLe16(p + 8);
  // Time and date are read as one 32-bit value here, while TLocal keeps two words.
  CompressType = GetLe16(p + 10);
  FileDate = GetLe32(p + 12);
  CRC = GetLe32(p + 16);
  PackedSize = GetLe32(p + 20);
  UnpackedSize = GetLe32(p + 24);
  FileNameLen = GetLe16(p + 28);
  ExtraFieldLen = GetLe16(p + 30);
  CommentLen = GetLe16(p + 32);
  DiskNumberStart = GetLe16(p + 34);
  InternalAttr = GetLe16(p + 36);
  ExternalAttr = GetLe32(p + 38);
  LocalHeaderOffset = GetLe32(p + 42);
}

void TCentral::Encode(Byte* p) const {
  PutLe32(p, Signature);
  PutLe16(p + 4, VersionMadeBy);
  PutLe16(p + 6, VersionNeeded);
  PutLe16(p + 8, BitFlag);
  PutLe16(p + 10, CompressType);
  PutLe32(p + 12, FileDate);
  PutLe32(p + 16, CRC);
  PutLe32(p + 20, PackedSize);
  PutLe32(p + 24, UnpackedSize);
  PutLe16(p + 28, FileNameLen);
  PutLe16(p + 30, ExtraFieldLen);
  PutLe16(p + 32, CommentLen);
  PutLe16(p + 34, DiskNumberStart);
  PutLe16(p + 36, InternalAttr);
  PutLe32(p + 38, ExternalAttr);
  PutLe32(p + 42, LocalHeaderOffset);
}

void TEnd::Decode(const Byte* p) {
  Signature = GetLe32(p);
  DiskNumber = GetLe16(p + 4);
  CentralDirDisk = GetLe16(p + 6);
  EntriesOnDisk = GetLe16(p + 8);
  TotalEntries = GetLe16(p + 10);
  CentralDirSize = GetLe32(p + 12);
  CentralDirOffset = GetLe32(p + 16);
  CommentLen = GetLe16(p + 20);
}

void TEnd::Encode(Byte* p) const {
  PutLe32(p, Signature);
  PutLe16(p + 4, DiskNumber);
  PutLe16(p + 6, CentralDirDisk);
  PutLe16(p + 8, EntriesOnDisk);
  PutLe16(p + 10, TotalEntries);
  PutLe32(p + 12, CentralDirSize);
  PutLe32(p + 16, CentralDirOffset);
  PutLe16(p + 20, CommentLen);
}
