// The RAR reader, over the RAR decoder library loaded at program start.
#pragma once
#include <exception>

#include "archive/Qorbase.h"
#include "platform/unrar/unrar.h"

class TUnRAR : public TUnBase {
public:
  explicit TUnRAR(TComponent* AOwner);
  ~TUnRAR() override;

  void ExtractIT(File& InFile, File& OutFile) override;
  void ExtractFile(const char* ArcName, Integer Test);
  void GetTotalSize(const AnsiString& ArcName);
  bool GetFirstHeader(File& F);
  bool GetNextHeader(File& F);
  void UnixToWinAttr(File& F);
  void WinToUnixAttr(File& F, LongWord Value);
  bool ReopenForWriteAccess(File& F, const AnsiString& Name);
  void ResetUnixAttribute();
  bool GetPW(void* Handle, Integer Op);
  bool DoOnEnd(const AnsiString& FN, Integer Result);
  Integer OutProcessFileError(Integer Code);

  // OnError handlers may end the process: the volume file is given back its
  // own attribute fields while they run.
  [[noreturn]] void RaiseError(TExceptClass ExceptionClass, const AnsiString& FN, const AnsiString& MsgEx,
                               const AnsiString& VolumeID, Integer ECode) override;
  void RaiseErrorStr(const AnsiString& FN, const AnsiString& MsgEx, const AnsiString& VolumeID, Integer ECode) override;

  Integer BlockStart = 0;              // offset of the block the walk read last
  TList* SavedUnixAttrs = nullptr;     // TSavedUnixAttr of the rewritten headers, in walk order
  Integer NextBlock = 0;               // where the walk reads its next block
  Byte VolumeOpenMode = 0;             // 2 while the volume is open for rewriting
  TRarHeaderRecord HeaderData{};       // the current entry, as the library reports it
  Integer ProgressTotal = 0;
  Integer PendingBytes = 0;            // unpacked bytes counted and not yet decoded
  char* VolumeNameBuffer = nullptr;    // 256 bytes during a run
  Byte Operation = 0;                  // 0 skip, 1 test, 2 extract
  AnsiString Password;

  // An exception that a callback caught; raised again once the library has returned.
  std::exception_ptr CallbackError;

private:
  Integer ReadHeader(void* Handle);
  Integer ProcessFile(void* Handle, Integer Op);
  bool IsDirectory() const;
  void PrepareTarget(Integer Op, bool RemoveExisting);

  Byte FBlock[32] = {};     // the block the walk read last
  AnsiString FWalkName;     // its stored name
  Integer FWalkStart = 0;   // where the walked volume's marker block starts
  Integer FWalkLimit = 0;   // the walked volume's size
};

// An attribute field as it was before the rewrite.
struct TSavedUnixAttr {
  Integer BlockStart;
  LongWord Value;
};

// True when the library was loaded at program start.
extern bool IsUNRARDLLAvailable;
// The TUnRAR whose run started last; the callbacks reach it through this.
extern TUnRAR* ActiveUnRAR;

namespace Qorunrar {
// Every call to the library goes through these.
extern decltype(&::RAROpenArchive) RAROpenArchive;
extern decltype(&::RARCloseArchive) RARCloseArchive;
extern decltype(&::RARReadHeader) RARReadHeader;
extern decltype(&::RARProcessFile) RARProcessFile;
extern decltype(&::RARSetChangeVolProc) RARSetChangeVolProc;
extern decltype(&::RARSetProcessDataProc) RARSetProcessDataProc;
extern decltype(&::RARSetPassword) RARSetPassword;

// The callbacks given to the library.
int ProcessDataProc(unsigned char* Addr, int Size);
int ChangeVolProc(char* ArcName, int Mode);

// Frees the library held and binds the one named Name (program start binds
// "unrar.dll"). A library that lacks an entry counts as missing.
void BindLibrary(const char* Name);
void UnbindLibrary();

// The saved attribute fields of a rewritten volume are kept in a journal in
// this host folder until the volume is restored; a run replays the journals
// that a process which ended early left behind. Empty selects the default
// ($XDG_STATE_HOME/installer, else ~/.local/state/installer).
void SetJournalDir(const std::string& HostDir);
std::string JournalDir();
// Restores the volumes of journals whose process has ended; returns how many.
int ReplayJournals();
}  // namespace Qorunrar
