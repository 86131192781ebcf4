// The RAR reader, over the RAR decoder library.
#pragma once
#include "archive/Qorbase.h"

class TUnRAR : public TUnBase {
public:
  explicit TUnRAR(TComponent* AOwner);

  AnsiString Password;  // the current password
};
