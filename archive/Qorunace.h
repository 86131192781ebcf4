// The ACE reader, over the ACE decoder library loaded at program start.
#pragma once
#include <exception>

#include "archive/Qorbase.h"
#include "platform/unace/unace.h"

class TUnACE : public TUnBase {
public:
  explicit TUnACE(TComponent* AOwner);
  ~TUnACE() override;

  void ExtractIT(File& InFile, File& OutFile) override;
  void ExtractFile(const char* ArcName, Integer Test);
  void GetTotalSize(const AnsiString& ArcName);
  // Handle is the run's: a failed attempt opens the archive again.
  bool GetPW(AceHandle& Handle, Integer Op);
  bool DoOnEnd(const AnsiString& FN, Integer Result);
  Integer OutProcessFileError(Integer Code);

  AceHeaderRecord HeaderData{};      // the current entry, as the library reports it
  Integer ProgressTotal = 0;
  Integer PendingBytes = 0;          // unpacked bytes counted and not yet decoded
  char* VolumeNameBuffer = nullptr;  // 256 bytes during a run
  Byte Operation = 0;                // 0 skip, 1 test, 2 extract
  AnsiString Password;

  // An exception that a callback caught; raised again once the library has returned.
  std::exception_ptr CallbackError;

private:
  AceHandle Open(const char* Name);
  Integer ReadHeader(AceHandle Handle);
  Integer ProcessFile(AceHandle Handle, Integer Op);
  void PrepareTarget(Integer Op);

  bool FHandleOpen = false;  // the run's handle still names an open archive
};

// True when the library was loaded at program start.
extern bool IsUNACEDLLAvailable;
// The TUnACE whose run started last; the callbacks reach it through this.
extern TUnACE* ActiveUnACE;

namespace Qorunace {
// Every call to the library goes through these.
extern decltype(&::ACEOpenArchive) ACEOpenArchive;
extern decltype(&::ACECloseArchive) ACECloseArchive;
extern decltype(&::ACEReadHeader) ACEReadHeader;
extern decltype(&::ACEProcessFile) ACEProcessFile;
extern decltype(&::ACESetPassword) ACESetPassword;

// The callbacks handed to the library in the open record.
int32_t AceProcessDataProc(uint8_t* Addr, int32_t Size);
int32_t AceChangeVolProc(char* ArcName, int32_t Mode);

// Frees the library held and binds the one named Name (program start binds
// "unace.dll"). A library that lacks an entry counts as missing.
void BindLibrary(const char* Name);
void UnbindLibrary();
}  // namespace Qorunace
