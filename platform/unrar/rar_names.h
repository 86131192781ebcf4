// Entry names (stored forms to CP437) and volume names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rar {

// The entry's name in CP437 with '\' separators; '_' for what CP437 lacks.
std::string decodeEntryName(const uint8_t* raw, size_t size, bool unicode, uint8_t hostOS);

// Name of the volume after `name` (Windows-style path) under new (.partN.rar)
// or old (.rar, .r00, .r01 ... .r99, .s00 ...) naming.
std::string nextVolumeName(const std::string& name, bool newNaming);

// An entry name made safe to join to a folder: no drive, no leading '\', no "..".
std::string safeRelativeName(const std::string& name);

}  // namespace rar
