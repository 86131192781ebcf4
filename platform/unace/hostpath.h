#pragma once

#include <string>

namespace unace {

// Host path of a Windows-style name.
std::string HostPath(const std::string& windowsPath);

}  // namespace unace
