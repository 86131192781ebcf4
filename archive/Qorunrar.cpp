#include "archive/Qorunrar.h"

TUnRAR::TUnRAR(TComponent* AOwner) : TUnBase(AOwner) {}
