// Builds small Windows executables (PE32) holding a string table, for the
// tests of the string-resource reader and of type detection.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace testutil {

struct PeImage {
  std::string Bytes;
  // File offsets of the parts that hostile variants change.
  size_t RootDirAt = 0;     // resource root directory
  size_t DataEntryAt = 0;   // data entry of the first string block
  size_t FirstBlockAt = 0;  // data of the first string block
  static constexpr size_t LfanewAt = 0x3C;
  static constexpr size_t SectionCountAt = 0x46;
  static constexpr size_t ResourceDirAt = 0x58 + 112;  // RVA, size
  static constexpr size_t SectionAt = 0x58 + 224;      // the one section header
  static constexpr std::uint32_t ResourceRva = 0x1000;
  static constexpr size_t ResourceRaw = 0x200;
};

inline void Put16(std::string& s, size_t at, unsigned v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// strings: id -> text (UTF-16). The file is padded with zeros to padTo bytes.
// dosPages/dosLastPage go to the DOS header (offsets 4 and 2).
inline PeImage MakePe(const std::map<unsigned, std::u16string>& strings, size_t padTo = 0, unsigned dosPages = 0,
                      unsigned dosLastPage = 0) {
  PeImage pe;
  std::string& f = pe.Bytes;
  f.assign(PeImage::ResourceRaw, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  Put16(f, 2, dosLastPage);
  Put16(f, 4, dosPages);
  Put32(f, PeImage::LfanewAt, 0x40);
  f.replace(0x40, 4, std::string("PE\0\0", 4));
  Put16(f, 0x44, 0x14C);  // i386
  Put16(f, PeImage::SectionCountAt, 1);
  Put16(f, 0x54, 224);  // optional header size
  Put16(f, 0x56, 0x0102);
  Put16(f, 0x58, 0x10B);       // PE32
  Put32(f, 0x58 + 92, 16);     // data directories
  const size_t sec = PeImage::SectionAt;
  f.replace(sec, 8, std::string(".rsrc\0\0\0", 8));

  // Blocks by number: (id >> 4) + 1 holds ids 16 (n-1) .. 16 n - 1.
  std::map<unsigned, std::map<unsigned, std::u16string>> blocks;
  for (const auto& [id, text] : strings) blocks[(id >> 4) + 1][id & 15] = text;
  const size_t n = blocks.size();
  // Layout inside the section: root dir + 1 entry, type dir + n entries,
  // n language dirs + 1 entry each, n data entries, then the block data.
  std::string r;
  auto dir = [&](unsigned ids) {
    std::string d(16, '\0');
    Put16(d, 14, ids);
    return d;
  };
  const size_t typeDir = 16 + 8;
  const size_t langDirs = typeDir + 16 + 8 * n;
  const size_t dataEntries = langDirs + 24 * n;
  size_t dataAt = dataEntries + 16 * n;
  r += dir(1);
  std::string e(8, '\0');
  Put32(e, 0, 6);  // RT_STRING
  Put32(e, 4, 0x80000000u | static_cast<std::uint32_t>(typeDir));
  r += e;
  r += dir(static_cast<unsigned>(n));
  size_t k = 0;
  for (const auto& [block, items] : blocks) {
    Put32(e, 0, block);
    Put32(e, 4, 0x80000000u | static_cast<std::uint32_t>(langDirs + 24 * k));
    r += e;
    ++k;
  }
  for (k = 0; k < n; ++k) {
    r += dir(1);
    Put32(e, 0, 0x409);
    Put32(e, 4, static_cast<std::uint32_t>(dataEntries + 16 * k));
    r += e;
  }
  std::string data;
  k = 0;
  for (const auto& [block, items] : blocks) {
    std::string b;
    for (unsigned i = 0; i < 16; ++i) {
      auto it = items.find(i);
      std::u16string t = it == items.end() ? u"" : it->second;
      std::string len(2, '\0');
      Put16(len, 0, static_cast<unsigned>(t.size()));
      b += len;
      for (char16_t c : t) {
        std::string u(2, '\0');
        Put16(u, 0, c);
        b += u;
      }
    }
    std::string d(16, '\0');
    Put32(d, 0, PeImage::ResourceRva + static_cast<std::uint32_t>(dataAt + data.size()));
    Put32(d, 4, static_cast<std::uint32_t>(b.size()));
    if (k == 0) pe.FirstBlockAt = PeImage::ResourceRaw + dataAt;
    r += d;
    data += b;
    ++k;
  }
  // The data entries were appended after the language directories.
  r += data;
  pe.RootDirAt = PeImage::ResourceRaw;
  pe.DataEntryAt = PeImage::ResourceRaw + dataEntries;
  Put32(f, PeImage::ResourceDirAt, PeImage::ResourceRva);
  Put32(f, PeImage::ResourceDirAt + 4, static_cast<std::uint32_t>(r.size()));
  Put32(f, sec + 8, static_cast<std::uint32_t>(r.size()));  // virtual size
  Put32(f, sec + 12, PeImage::ResourceRva);
  Put32(f, sec + 16, static_cast<std::uint32_t>(r.size()));  // raw size
  Put32(f, sec + 20, static_cast<std::uint32_t>(PeImage::ResourceRaw));
  Put32(f, sec + 36, 0x40000040u);
  f += r;
  if (f.size() < padTo) f.resize(padTo, '\0');
  return pe;
}

}  // namespace testutil
