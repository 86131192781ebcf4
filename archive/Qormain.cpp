#include "archive/Qormain.h"

TqorMain::TqorMain(TComponent* AOwner) : TComponent(AOwner) {
  PasswordAttempts = 3;
  UseStoredDirs = true;
  DiskManager = new TDiskManager;
  ElapsedTimer = new TqorTimer;
  FPasswords = new TStringList;
}

TqorMain::~TqorMain() {
  delete FPasswords;
  delete ElapsedTimer;
  delete DiskManager;
}

void TqorMain::SetArchiveFile(const AnsiString& Value) { FArchiveFile = Value; }

void TqorMain::SetArcType(TArcType Value) { FArcType = Value; }

void TqorMain::SetZipCmntBufSize(Integer Value) {
  if (Value < 2000) Value = 2000;
  else if (Value > 32767) Value = 32767;
  FZipCmntBufSize = Value;
}

bool TqorMain::OpenArchive(File& f, const AnsiString& FileName) {
  Byte saved = FileMode;
  FileMode = 0;
  bool ok = true;
  try {
    AssignFile(f, FileName);
    Reset(f);
  } catch (const Exception&) {
    ok = false;
  }
  FileMode = saved;
  return ok;
}

bool TqorMain::CloseArchive(File& f) { return TryCloseFile(f); }
