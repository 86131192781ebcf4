#include "platform/rtl/Forms.h"

#include <cstdio>

TApplication Application;

void TApplication::ProcessMessages() {
  if (FPump) FPump();
}

Integer TApplication::MessageBox(const AnsiString& text, const AnsiString& caption, Integer flags) {
  if (FBox) return FBox(text, caption, flags);
  // Without a GUI or a handler the text goes to standard error and the answer
  // is the one that stops: Cancel, Abort or No, else OK.
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  switch (flags & 0xF) {
    case MB_RETRYCANCEL:
    case MB_OKCANCEL:
    case MB_YESNOCANCEL: return IDCANCEL;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNO: return IDNO;
    default: return IDOK;
  }
}

void TApplication::ShowMessage(const AnsiString& text) { MessageBox(text, Title, MB_OK); }

TApplication::TMessageBoxHandler TApplication::SetMessageBoxHandler(TMessageBoxHandler h) {
  auto old = std::move(FBox);
  FBox = std::move(h);
  return old;
}

void ShowMessage(const AnsiString& text) { Application.ShowMessage(text); }
