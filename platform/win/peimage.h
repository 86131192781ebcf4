// Data modules of LoadLibraryExA: a file opened for its resources only.
#pragma once
#include "platform/win/Windows.h"

namespace win {

// Handles of data modules have their lowest bit set, as on Windows, so they
// never collide with the handles of loaded libraries.
bool IsDataModule(HMODULE module);
BOOL FreeDataModule(HMODULE module);

}  // namespace win
