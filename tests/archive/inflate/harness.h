// A reader over byte strings for the decoder tests, fuzz targets and benchmarks:
// archive bytes come from a string (at most ReadLimit per read, to hit buffer
// edges), decoded bytes go to a string, and one entry is decoded the way the
// method dispatcher frames it.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "archive/Qorinflate.h"

class TMemReader : public TUnBase {
public:
  // The reader counts as the one whose run started last, as inside a run.
  TMemReader() : TUnBase(nullptr) {
    ActiveArchiveComponent = this;
    OnError = [this](TObject*, const AnsiString&, const AnsiString&, const AnsiString&, Integer ECode) {
      Errors.push_back(ECode);
    };
  }

  ~TMemReader() override {
    if (ActiveArchiveComponent == this) ActiveArchiveComponent = nullptr;
  }

  Integer ReadProc(File&, TStream*, void* Buf, bool, Byte, Integer Count, TDataType) override {
    size_t n = std::min({static_cast<size_t>(Count), Input.size() - InPos, ReadLimit});
    std::memcpy(Buf, Input.data() + InPos, n);
    InPos += n;
    Reads++;
    return static_cast<Integer>(n);
  }
  Integer ExtractWriteProc(File&, TStream*, void* Buf, bool, Byte Size, Integer Count, TDataType) override {
    if (KeepOutput) Output.append(static_cast<const char*>(Buf), static_cast<size_t>(Count));
    OutputSize += static_cast<size_t>(Count);
    WriteSizes.push_back(Count);
    if (Size == 32 && FoldCrc) crc32_buf(Buf, Count, Crc32Val);
    return Count;
  }

  std::string Input;
  size_t InPos = 0;
  size_t ReadLimit = static_cast<size_t>(-1);
  int Reads = 0;
  bool KeepOutput = true;
  bool FoldCrc = true;  // false only to time the decoder alone
  std::string Output;
  size_t OutputSize = 0;
  std::vector<Integer> WriteSizes;
  std::vector<Integer> Errors;
};

struct TDecodeOutcome {
  std::string Data;
  LongWord Crc = 0;
  bool Raised = false;
  AnsiString Message;
  std::vector<Integer> Errors;
};

// Decodes one entry of the given method from r.Input, as the dispatcher does:
// fresh state, the decoder, then the final flush and release.
// packedSize: the entry's compressed size, by default the rest of r.Input.
inline void DecodeEntry(TMemReader& r, LongWord method, Integer unpackedSize, Word flags, TDecodeOutcome& out,
                        Integer packedSize = -1) {
  TFileListRec e;
  e.BitFlag = flags;
  e.CompressType = method;
  e.PackedSize = packedSize >= 0 ? packedSize : static_cast<Integer>(r.Input.size() - r.InPos);
  e.UnpackedSize = unpackedSize;
  r.UnpackedTotal = unpackedSize;
  r.BytesLeft = unpackedSize;
  File in, outFile;
  BeginEntryDecoding(&r, e);
  try {
    switch (method) {
      case 1: AllocUnshrink(); Unshrink(&r, in, outFile); break;
      case 2: case 3: case 4: case 5: AllocUnreduce(); Unreduce(&r, in, outFile); break;
      case 6: AllocExplode(&r); Explode(&r, in, outFile); break;
      case 8: Inflate(&r, in, outFile); break;
      default: break;
    }
  } catch (const Exception& ex) {
    out.Raised = true;
    out.Message = ex.Message;
  }
  QorinflateState.FreeMethodArrays();
  EndEntryDecoding(&r, outFile);
  out.Data = r.Output;
  out.Crc = Crc32Val ^ CRC_MASK;
  out.Errors = r.Errors;
}

inline TDecodeOutcome Decode(LongWord method, const std::string& packed, Integer unpackedSize, Word flags = 0,
                             size_t readLimit = static_cast<size_t>(-1)) {
  TMemReader r;
  r.Input = packed;
  r.ReadLimit = readLimit;
  TDecodeOutcome out;
  DecodeEntry(r, method, unpackedSize, flags, out);
  return out;
}
