// The ZIP reader.
#pragma once
#include "archive/Qorbase.h"

class TUnZIP : public TUnBase {
public:
  explicit TUnZIP(TComponent* AOwner);

};
