// Decoders of the ZIP methods: inflate (8), and unshrink (1), unreduce (2-5)
// and explode (6), with the input buffer, bit readers, output window and
// Huffman lookup tables they share.
//
// All decoding state is process-wide (one entry is decoded at a time) and
// lives in the one object QorinflateState.
#pragma once
#include <memory>
#include "archive/Qorbase.h"

// One entry of a Huffman lookup table.
struct THuft {
  Byte Op;      // 16 literal, 15 end of block, 99 invalid, 0..13 extra bits of a length or
                // distance, 17..32 link: the code goes on in Next with Op - 16 more bits
  Byte Bits;    // bits this entry consumes (for a link: the width of the table holding it)
  Word Value;   // literal byte, code-length symbol, or base length / distance
  THuft* Next;  // sub-table of a link
};
constexpr Byte kOpLiteral = 16;
constexpr Byte kOpEndOfBlock = 15;
constexpr Byte kOpInvalid = 99;

// A table's record in TableList: its memory block and its size in bytes.
struct TTableRec {
  THuft* Table;
  Word Size;
};

// Unshrink code table node.
struct TShrinkNode {
  Integer Parent;  // -1: none
  Byte LastByte;
  Word Children;
};

// Unreduce follower set.
struct TFollowerSet {
  Word FollowerCount;
  Byte Followers[32];
};

// Explode tree node: each child -1 empty, at or below the leaf limit a symbol,
// above it the index of another node.
struct TSFNode {
  Integer Left;
  Integer Right;
};

struct TLengthEntry {
  Byte BitLength;
  Byte Symbol;
};

constexpr Integer kWindowSize = 32768;  // OutputWindow and the input buffer
constexpr Integer kInputSize = 32768;

struct TQorinflateState {
  // Input (shared by all decoders).
  Byte InputBuffer[kInputSize];
  Integer InputFill = 0;  // bytes placed by the last read; 0: the read found nothing
  Integer InputPos = 0;   // next byte to take
  bool EndOfInput = false;

  // Output window: inflate's sliding window and every decoder's output buffer.
  Byte OutputWindow[kWindowSize];
  Integer WindowPos = 0;

  // Inflate's bit buffer between blocks: next bit in bit 0.
  LongWord BitBuffer = 0;
  Byte BitCount = 0;

  THuft* FixedLiteralTable = nullptr;
  THuft* FixedDistanceTable = nullptr;
  Integer FixedLiteralBits = 0;
  Integer FixedDistanceBits = 0;
  TList* TableList = nullptr;  // of TTableRec*, created and freed by the method dispatcher

  // Bit reader of the older methods.
  Byte LsbByte = 0;
  Byte LsbBitsLeft = 0;
  bool LsbFirst = false;
  Integer OutputCount = 0;

  // Circular window of unreduce and explode.
  std::unique_ptr<Byte[]> SlideWindow;  // 8192 bytes while an entry needs it
  Word SlideSize = 0;
  Word SlidePos = 0;
  Byte ExpandState = 0;

  // Unshrink.
  std::unique_ptr<TShrinkNode[]> CodeTable;  // 8192 nodes
  std::unique_ptr<Word[]> FreeCodes;         // 7935 codes
  std::unique_ptr<Word[]> CodeStack;         // 8192 entries
  Word NextFree = 0;
  Word StackTop = 0;

  // Unreduce.
  std::unique_ptr<TFollowerSet[]> FollowerSets;  // 256 sets
  Byte MatchByte = 0;
  Word MatchLength = 0;

  // Explode.
  std::unique_ptr<TSFNode[]> LengthTree;    // 128 nodes
  std::unique_ptr<TSFNode[]> DistanceTree;  // 128 nodes
  std::unique_ptr<TSFNode[]> LiteralTree;   // 512 nodes, with three trees only
  std::unique_ptr<TLengthEntry[]> LengthEntries;  // 256 pairs
  Word EntryCount = 0;
  Word LiteralNextNode = 0;
  Word LengthNextNode = 0;
  Word DistanceNextNode = 0;
  Byte TreeCount = 0;
  Byte MinMatch = 0;

  // Back to the state at process start: everything empty, the window all zero.
  void Reset();
  // Frees the arrays of methods 1 to 6.
  void FreeMethodArrays();
};
extern TQorinflateState QorinflateState;

// ---- Per entry (the method dispatcher's frame around a decoder) ----

// Fresh input state, TableList, EntryRecord, Crc32Val and the entry's counters.
void BeginEntryDecoding(TUnBase* reader, const TFileListRec& Entry);
// Final FlushOutput, ReleaseTables, TableList freed (also when the write raises).
void EndEntryDecoding(TUnBase* reader, File& OutFile);

// ---- Shared input and output ----

// One byte of the entry's compressed data (0 and EndOfInput set when none).
Byte ReadInputByte(TUnBase* reader, File& InFile);
// Writes out the WindowPos bytes pending in OutputWindow, with progress.
void FlushOutput(TUnBase* reader, File& OutFile);
// Frees every table recorded in TableList and empties it.
void ReleaseTables();

// Lengths of n symbols -> lookup table. s: symbols below it are simple
// (literals, end of block); the others take base and extra bits at symbol - s.
// L: requested width in, first-level width out. Result 0 complete, 1
// incomplete, 2 over-subscribed; no table when every length is 0.
int BuildHuffmanTable(const unsigned* lengths, unsigned n, unsigned s, const Word* base, const Byte* extra,
                      THuft*& table, Integer& L);

// ---- Inflate (method 8) ----
void Inflate(TUnBase* reader, File& InFile, File& OutFile);

// ---- Unshrink (1), unreduce (2-5), explode (6) ----
void AllocUnshrink();
void AllocUnreduce();
void AllocExplode(TUnBase* reader);  // reads the flags of the reader's EntryRecord
void Unshrink(TUnBase* reader, File& InFile, File& OutFile);
void Unreduce(TUnBase* reader, File& InFile, File& OutFile);
void Explode(TUnBase* reader, File& InFile, File& OutFile);
// Next n bits (1..13), first bit lowest; -1 when the data ends before n bits.
Integer ReadBitsLSB(TUnBase* reader, File& InFile, int n);
void PutOutputByte(TUnBase* reader, File& OutFile, Byte b);
void PutWindowByte(TUnBase* reader, File& OutFile, Byte b);
void ResetSlideWindow();
