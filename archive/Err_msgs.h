// Numbered messages of the archive readers.
#pragma once
#include "platform/rtl/SysUtils.h"

// Text of message Number; empty when there is none.
AnsiString LoadStr(Integer Number);
