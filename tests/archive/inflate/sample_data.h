// Deterministic sample data of three kinds: text, binary records, random bytes.
#pragma once
#include <cstdint>
#include <string>

namespace sample {

inline std::uint64_t Next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// English-like text from a fixed vocabulary, with line breaks.
inline std::string Text(size_t size, std::uint64_t seed = 1) {
  static const char* const words[] = {
      "the",     "archive", "volume", "of",     "and",      "installer", "to",     "a",       "in",
      "file",    "is",      "for",    "entry",  "data",     "with",      "header", "decoder", "window",
      "table",   "that",    "on",     "it",     "block",    "as",        "by",     "stream",  "this",
      "release", "disk",    "code",   "length", "distance", "be",        "from",   "when",    "Huffman",
      "bytes",   "each",    "which",  "folder", "progress", "error",     "number", "first",   "last"};
  constexpr size_t n = sizeof words / sizeof words[0];
  std::string out;
  out.reserve(size + 16);
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  size_t line = 0;
  while (out.size() < size) {
    std::uint64_t r = Next(s);
    // Skewed choice: common words far more often.
    size_t i = (r % n) * ((r >> 8) % n) / n;
    out += words[i];
    line += std::char_traits<char>::length(words[i]) + 1;
    if (line > 70) {
      out += (r >> 20) % 5 == 0 ? ".\n" : "\n";
      line = 0;
    } else {
      out += (r >> 24) % 11 == 0 ? ", " : " ";
    }
  }
  out.resize(size);
  return out;
}

// Binary records: little-endian counters, small fields, a repeated tag and
// sparse noise, as executables and data files mix them.
inline std::string Binary(size_t size, std::uint64_t seed = 2) {
  std::string out;
  out.reserve(size + 64);
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 7;
  std::uint32_t counter = 0x1000;
  while (out.size() < size) {
    std::uint64_t r = Next(s);
    switch (r % 4) {
      case 0:  // record with a counter and flags
        for (int i = 0; i < 4; i++) out += static_cast<char>((counter >> (8 * i)) & 0xFF);
        counter += static_cast<std::uint32_t>(r >> 60) + 1;
        out += static_cast<char>((r >> 8) & 0x0F);
        out += '\0';
        out += '\0';
        out += static_cast<char>(0xFF);
        break;
      case 1:  // short instruction-like bytes
        for (int i = 0; i < 6; i++) out += static_cast<char>(0x40 + ((r >> (8 * i)) & 0x3F));
        break;
      case 2:  // padding
        out.append(static_cast<size_t>((r >> 8) % 24), '\0');
        break;
      default:  // noise
        for (int i = 0; i < 8; i++) out += static_cast<char>((r >> (8 * i)) & 0xFF);
        break;
    }
  }
  out.resize(size);
  return out;
}

// Random bytes: poorly compressible.
inline std::string Random(size_t size, std::uint64_t seed = 3) {
  std::string out(size, '\0');
  std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 11;
  for (size_t i = 0; i < size; i++) out[i] = static_cast<char>(Next(s) >> 24);
  return out;
}

}  // namespace sample
