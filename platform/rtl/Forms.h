// The application object: message processing and message boxes.
#pragma once
#include <functional>
#include "platform/rtl/SysUtils.h"

// Message box flags and answers of the Windows API.
constexpr Integer MB_OK = 0x0;
constexpr Integer MB_OKCANCEL = 0x1;
constexpr Integer MB_ABORTRETRYIGNORE = 0x2;
constexpr Integer MB_YESNOCANCEL = 0x3;
constexpr Integer MB_YESNO = 0x4;
constexpr Integer MB_RETRYCANCEL = 0x5;
constexpr Integer MB_ICONERROR = 0x10;
constexpr Integer MB_ICONQUESTION = 0x20;
constexpr Integer MB_ICONWARNING = 0x30;
constexpr Integer MB_ICONINFORMATION = 0x40;
constexpr Integer IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7;

class TApplication {
public:
  // Answers a message box: (text, caption, flags) -> ID*.
  using TMessageBoxHandler = std::function<Integer(const AnsiString& text, const AnsiString& caption, Integer flags)>;
  // Runs pending GUI events; installed by the GUI layer.
  using TMessagePump = std::function<void()>;

  void ProcessMessages();
  Integer MessageBox(const AnsiString& text, const AnsiString& caption, Integer flags);
  void ShowMessage(const AnsiString& text);

  // The previous handler is returned, so a test can put it back.
  TMessageBoxHandler SetMessageBoxHandler(TMessageBoxHandler h);
  void SetMessagePump(TMessagePump p) { FPump = std::move(p); }

  AnsiString Title;
  AnsiString ExeName;  // the program file, as a host path

private:
  TMessageBoxHandler FBox;
  TMessagePump FPump;
};

extern TApplication Application;
void ShowMessage(const AnsiString& text);
