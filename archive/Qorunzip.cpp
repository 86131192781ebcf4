#include "archive/Qorunzip.h"

TUnZIP::TUnZIP(TComponent* AOwner) : TUnBase(AOwner) {}
