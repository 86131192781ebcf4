// The ACE reader, over the ACE decoder library.
#pragma once
#include "archive/Qorbase.h"

class TUnACE : public TUnBase {
public:
  explicit TUnACE(TComponent* AOwner);

  AnsiString Password;  // the current password
};
