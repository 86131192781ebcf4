// A small reader of the string resources of Windows executables (PE files).
//
// Layout: the DOS header's e_lfanew (offset 0x3C) points at "PE\0\0", followed
// by the 20-byte COFF header and the optional header, whose data directory 2
// gives the resource table's RVA. The resource table is a three-level tree
// (type, name, language) of directories: 16 bytes, then 8-byte entries (id,
// offset; the offset's top bit marks a subdirectory, offsets are relative to
// the table's start). A leaf is a 16-byte data entry holding the data's RVA
// and size. RT_STRING (6) blocks are named (id >> 4) + 1 and hold 16 strings,
// each a 16-bit length and that many UTF-16 code units.
//
// Everything comes from the file, so every offset and size is checked against
// the file before it is read; arithmetic runs in 64 bits.
#include "platform/win/peimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace {

constexpr std::uint32_t kRtString = 6;
constexpr unsigned kMaxSections = 96;      // the format's own limit
constexpr unsigned kMaxDirEntries = 4096;  // entries scanned per directory

struct Section {
  std::uint32_t VirtualAddress, VirtualSize, RawSize, RawOffset;
};

struct DataModule {
  int Fd = -1;
  std::uint64_t Size = 0;
  bool HasResources = false;
  std::uint32_t ResourceRva = 0;
  std::vector<Section> Sections;
};

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads exactly n bytes at off; false when they do not all lie in the file.
bool ReadAt(const DataModule& m, std::uint64_t off, void* buf, std::uint64_t n) {
  if (off > m.Size || n > m.Size - off) return false;
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = pread(m.Fd, p, n, static_cast<off_t>(off));
    if (r <= 0) return false;
    p += r;
    off += static_cast<std::uint64_t>(r);
    n -= static_cast<std::uint64_t>(r);
  }
  return true;
}

// File offset of n bytes at an RVA, when they lie wholly inside one section's
// raw data.
bool RvaToOffset(const DataModule& m, std::uint64_t rva, std::uint64_t n, std::uint64_t& off) {
  for (const Section& s : m.Sections) {
    if (rva < s.VirtualAddress) continue;
    std::uint64_t rel = rva - s.VirtualAddress;
    if (rel > s.RawSize || n > s.RawSize - rel) continue;
    off = static_cast<std::uint64_t>(s.RawOffset) + rel;
    return true;
  }
  return false;
}

bool ReadRva(const DataModule& m, std::uint64_t rva, void* buf, std::uint64_t n) {
  std::uint64_t off = 0;
  return RvaToOffset(m, rva, n, off) && ReadAt(m, off, buf, n);
}

void ParseHeaders(DataModule& m) {
  unsigned char dos[64];
  if (!ReadAt(m, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return;
  const std::uint64_t pe = Le32(dos + 0x3C);
  unsigned char coff[24];
  if (!ReadAt(m, pe, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0) return;
  const unsigned sections = Le16(coff + 6);
  const unsigned optSize = Le16(coff + 20);
  if (sections == 0 || sections > kMaxSections || optSize < 2) return;
  std::vector<unsigned char> opt(optSize);
  if (!ReadAt(m, pe + 24, opt.data(), optSize)) return;
  const std::uint16_t magic = Le16(opt.data());
  size_t countAt;
  if (magic == 0x10B) countAt = 92;       // PE32
  else if (magic == 0x20B) countAt = 108;  // PE32+
  else return;
  if (countAt + 4 > optSize) return;
  const std::uint32_t dirs = Le32(opt.data() + countAt);
  const size_t resDir = countAt + 4 + 2 * 8;
  if (dirs <= 2 || resDir + 8 > optSize) return;
  m.ResourceRva = Le32(opt.data() + resDir);
  if (m.ResourceRva == 0 || Le32(opt.data() + resDir + 4) == 0) return;

  std::vector<unsigned char> table(static_cast<size_t>(sections) * 40);
  if (!ReadAt(m, pe + 24 + optSize, table.data(), table.size())) return;
  for (unsigned i = 0; i < sections; ++i) {
    const unsigned char* s = table.data() + i * 40;
    m.Sections.push_back({Le32(s + 12), Le32(s + 8), Le32(s + 16), Le32(s + 20)});
  }
  m.HasResources = true;
}

// The entry with the given id in the directory at dirOffset (relative to the
// resource table), or with any = true its first entry. Gives the entry's
// offset field.
bool FindEntry(const DataModule& m, std::uint32_t dirOffset, std::uint32_t id, bool any, std::uint32_t& target) {
  unsigned char head[16];
  if (!ReadRva(m, static_cast<std::uint64_t>(m.ResourceRva) + dirOffset, head, sizeof head)) return false;
  const unsigned named = Le16(head + 12), ids = Le16(head + 14);
  const unsigned total = named + ids;
  const unsigned first = any ? 0 : named;  // id entries follow the named ones
  const unsigned last = std::min(total, first + kMaxDirEntries);
  if (first >= last) return false;
  std::vector<unsigned char> entries(static_cast<size_t>(last - first) * 8);
  if (!ReadRva(m, static_cast<std::uint64_t>(m.ResourceRva) + dirOffset + 16 + first * 8ull, entries.data(), entries.size()))
    return false;
  for (unsigned i = 0; i < last - first; ++i) {
    const unsigned char* e = entries.data() + i * 8;
    if (any || Le32(e) == id) {
      target = Le32(e + 4);
      return true;
    }
  }
  return false;
}

// UTF-16 units to UTF-8, stopping before a character that would not fit in max bytes.
std::string Utf8Of(const std::vector<std::uint16_t>& units, size_t max) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    char b[4];
    size_t n;
    if (c < 0x80) { b[0] = static_cast<char>(c); n = 1; }
    else if (c < 0x800) { b[0] = static_cast<char>(0xC0 | (c >> 6)); b[1] = static_cast<char>(0x80 | (c & 0x3F)); n = 2; }
    else if (c < 0x10000) {
      b[0] = static_cast<char>(0xE0 | (c >> 12)); b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      b[2] = static_cast<char>(0x80 | (c & 0x3F)); n = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | (c >> 18)); b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F)); b[3] = static_cast<char>(0x80 | (c & 0x3F)); n = 4;
    }
    if (out.size() + n > max) break;
    out.append(b, n);
  }
  return out;
}

DataModule* ModuleOf(HMODULE h) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  return (v & 1u) ? reinterpret_cast<DataModule*>(v & ~static_cast<std::uintptr_t>(1)) : nullptr;
}

}  // namespace

namespace win {

bool IsDataModule(HMODULE module) { return ModuleOf(module) != nullptr; }

BOOL FreeDataModule(HMODULE module) {
  DataModule* m = ModuleOf(module);
  if (!m) return 0;
  close(m->Fd);
  delete m;
  return 1;
}

}  // namespace win

HMODULE LoadLibraryExA(const char* name, HANDLE, WinDWORD flags) {
  if (!name || !*name || !(flags & LOAD_LIBRARY_AS_DATAFILE)) {
    SetLastError(EINVAL);
    return nullptr;
  }
  std::string host = HostPathOf(name);
  int fd = host.empty() ? -1 : open(host.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(static_cast<WinDWORD>(fd < 0 ? (host.empty() ? ENOENT : errno) : EISDIR));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  auto* m = new DataModule;
  m->Fd = fd;
  m->Size = static_cast<std::uint64_t>(st.st_size);
  ParseHeaders(*m);
  return reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(m) | 1u);
}

int LoadStringA(HINSTANCE module, UINT id, char* buffer, int bufferMax) {
  DataModule* m = ModuleOf(module);
  if (!buffer || bufferMax <= 0) return 0;
  buffer[0] = '\0';
  if (!m || !m->HasResources) return 0;
  std::uint32_t types = 0, names = 0, langs = 0;
  const std::uint32_t block = (id >> 4) + 1, index = id & 15;
  if (!FindEntry(*m, 0, kRtString, false, types) || !(types & 0x80000000u)) return 0;
  if (!FindEntry(*m, types & 0x7FFFFFFFu, block, false, names) || !(names & 0x80000000u)) return 0;
  if (!FindEntry(*m, names & 0x7FFFFFFFu, 0, true, langs) || (langs & 0x80000000u)) return 0;
  unsigned char leaf[16];
  if (!ReadRva(*m, static_cast<std::uint64_t>(m->ResourceRva) + langs, leaf, sizeof leaf)) return 0;
  const std::uint64_t dataRva = Le32(leaf), dataSize = Le32(leaf + 4);
  std::uint64_t base = 0;
  if (!RvaToOffset(*m, dataRva, dataSize, base)) return 0;

  // Skip the strings before ours; each step stays inside the block.
  std::uint64_t pos = 0;
  unsigned char len[2];
  for (std::uint32_t i = 0;; ++i) {
    if (pos + 2 > dataSize || !ReadAt(*m, base + pos, len, 2)) return 0;
    if (i == index) break;
    pos += 2 + 2ull * Le16(len);
  }
  const std::uint64_t units = Le16(len);
  if (units == 0 || pos + 2 + 2 * units > dataSize) return 0;
  const std::uint64_t wanted = std::min<std::uint64_t>(units, static_cast<std::uint64_t>(bufferMax));
  std::vector<unsigned char> raw(static_cast<size_t>(wanted) * 2);
  if (!ReadAt(*m, base + pos + 2, raw.data(), raw.size())) return 0;
  std::vector<std::uint16_t> text(static_cast<size_t>(wanted));
  for (size_t i = 0; i < text.size(); ++i) text[i] = Le16(raw.data() + 2 * i);
  std::string s = Utf8Of(text, static_cast<size_t>(bufferMax) - 1);
  std::memcpy(buffer, s.data(), s.size());
  buffer[s.size()] = '\0';
  return static_cast<int>(s.size());
}
