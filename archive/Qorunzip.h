// The ZIP reader and its method dispatcher.
#pragma once
#include "archive/Qorbase.h"

class TUnZIP : public TUnBase {
public:
  explicit TUnZIP(TComponent* AOwner);
  ~TUnZIP() override;

  // Walks the archive's directory, selects entries by FileSpec, checks
  // passwords and extracts each selected entry. Nothing raised inside leaves it.
  void ExtractIT(File& InFile, File& OutFile) override;

  void* WalkRecord = nullptr;  // LocalHeader or CentralHeader: what the walk reads into
  Integer WalkRecordSize = 0;  // 30 or 46

private:
  Integer SpanCarry = 0;  // bytes of the last walked entry that lie on the next disk

  void Walk(File& InFile, File& OutFile);
  // Pass 1: lists the entries of the disk in the drive; Many false stops at the first match.
  void ListEntries(File& InFile, bool Many);
  // Pass 2 for one listed entry; false when the run ends.
  bool ExtractEntry(File& InFile, File& OutFile);
  // Asks for the next disk of a spanned set and opens the archive on it; false
  // when the request is cancelled (Cancel is then set).
  bool NextDisk(File& InFile);
  // Tries CurrentPassword, Passwords and OnGetPassword on the entry's encryption header.
  bool CheckPassword(File& InFile);
  // Reads the next header into WalkRecord; the count read.
  Integer ReadWalkRecord(File& InFile);
  // A stored name of Length bytes (the full 16-bit length) at Position; Position advances.
  AnsiString ReadStoredName(File& InFile, Integer& Position, Word Length);
};

// Decodes one entry by its compression method: InFile stands at the entry's
// first data byte, OutFile is the opened output. Decoding errors are reported
// through OnError and end the entry's decoding; only a failing final write
// leaves this function. True when the decoder ran to its end without an error.
bool ExtractFile(TUnBase* reader, File& InFile, File& OutFile, const AnsiString& Name, const TFileListRec& Entry);
// Name of a ZIP compression method ("deflated"); empty for a method without a decoder.
const char* ZipMethodName(LongWord Method);
