// Loading of the decoder libraries.
#pragma once
#include "platform/win/Windows.h"

// Loads the library Name without the system's error box; null when it cannot be loaded.
HMODULE MyLoadLibrary(const char* Name);
