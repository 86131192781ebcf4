// Examination of the drive that holds the archive.
#pragma once
#include "platform/rtl/Classes.h"

class TDiskManager : public TObject {
public:
  AnsiString Drive;  // the drive last examined, as "C:"
};
