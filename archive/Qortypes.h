// Records of the archive readers.
#pragma once
#include "platform/rtl/Classes.h"

// ---- ZIP records ----
// Fixed parts of the ZIP records, decoded from and encoded to their stored
// bytes (little-endian, no padding), whatever the host's layout. A name, extra
// field or comment follows the fixed part and is reached by its length field.
constexpr LongWord LOCAL_HEADER_SIG = 0x04034B50u;    // "PK" 03 04
constexpr LongWord CENTRAL_HEADER_SIG = 0x02014B50u;  // "PK" 01 02
constexpr LongWord END_OF_CENTRAL_SIG = 0x06054B50u;  // "PK" 05 06
constexpr LongWord SPANNED_SET_SIG = 0x08074B50u;     // "PK" 07 08, first 4 bytes of a spanned set's first disk

inline Word GetLe16(const Byte* p) { return static_cast<Word>(p[0] | (p[1] << 8)); }
inline LongWord GetLe32(const Byte* p) {
  return static_cast<LongWord>(p[0]) | (static_cast<LongWord>(p[1]) << 8) | (static_cast<LongWord>(p[2]) << 16) |
         (static_cast<LongWord>(p[3]) << 24);
}
inline void PutLe16(Byte* p, Word v) {
  p[0] = static_cast<Byte>(v);
  p[1] = static_cast<Byte>(v >> 8);
}
inline void PutLe32(Byte* p, LongWord v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<Byte>(v >> (8 * i));
}

// Local file header; then name, extra field, the 12-byte encryption header of
// an encrypted entry, and the data.
struct TLocal {
  static constexpr Integer Size = 30;
  LongWord Signature = 0;
  Word VersionNeeded = 0;
  Word BitFlag = 0;  // bit 0: encrypted
  Word CompressType = 0;
  Word FileTime = 0;  // DOS time, then DOS date
  Word FileDate = 0;
  LongWord CRC = 0;
  LongWord PackedSize = 0;
  LongWord UnpackedSize = 0;
  Word FileNameLen = 0;  // the low byte is the length of the name read
  Word ExtraFieldLen = 0;
  LongWord DosDateTime() const { return static_cast<LongWord>(FileTime) | (static_cast<LongWord>(FileDate) << 16); }
  void Decode(const Byte* p);
  void Encode(Byte* p) const;
};

// Central directory file header; then name, extra field and comment.
struct TCentral {
  static constexpr Integer Size = 46;
  LongWord Signature = 0;
  Word VersionMadeBy = 0;
  Word VersionNeeded = 0;
  Word BitFlag = 0;
  Word CompressType = 0;
  LongWord FileDate = 0;  // DOS date-time, time in the low half
  LongWord CRC = 0;
  LongWord PackedSize = 0;
  LongWord UnpackedSize = 0;
  Word FileNameLen = 0;
  Word ExtraFieldLen = 0;
  Word CommentLen = 0;
  Word DiskNumberStart = 0;
  Word InternalAttr = 0;
  LongWord ExternalAttr = 0;  // 0x10 folder, 0x08 volume label: no file to extract
  LongWord LocalHeaderOffset = 0;
  void Decode(const Byte* p);
  void Encode(Byte* p) const;
};

// End of central directory record; then the archive comment.
struct TEnd {
  static constexpr Integer Size = 22;
  LongWord Signature = 0;  // zero: no end record found
  Word DiskNumber = 0;
  Word CentralDirDisk = 0;  // a spanned set is walked this many disks plus one
  Word EntriesOnDisk = 0;
  Word TotalEntries = 0;
  LongWord CentralDirSize = 0;
  LongWord CentralDirOffset = 0;
  Word CommentLen = 0;
  void Decode(const Byte* p);
  void Encode(Byte* p) const;
};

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
