#include "archive/Qorunace.h"

TUnACE::TUnACE(TComponent* AOwner) : TUnBase(AOwner) {}
