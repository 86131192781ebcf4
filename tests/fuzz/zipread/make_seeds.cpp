// Writes detection seeds that no Debian tool makes: executables that carry an
// archive where detection looks for one (a string resource naming its offset,
// the end of the DOS image, the self-extractor offsets, the byte search), and
// archives behind leading zeros.
//   make_seeds OUTDIR ZIPFILE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "PeBuilder.h"

namespace {

void Write(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Padded(std::string s, size_t to) {
  s.resize(to, '\0');
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_seeds OUTDIR ZIPFILE\n";
    return 2;
  }
  const std::string dir = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string zip = ss.str();
  if (zip.size() < 22) {
    std::cerr << "make_seeds: " << argv[2] << " is not a ZIP file\n";
    return 1;
  }
  using testutil::MakePe;
  Write(dir, "pe-resource-offset.exe", MakePe({{1, u"4096"}}, 4096).Bytes + zip);
  Write(dir, "pe-resource-cab.exe", MakePe({{1, u"2048"}, {2, u"x"}}, 2048).Bytes + "MSCF" + std::string(60, '\0'));
  // 9 pages of which the last is empty: the DOS image ends at 4096.
  Write(dir, "pe-dos-image-end.exe", MakePe({}, 4096, 9, 0).Bytes + zip);
  Write(dir, "pe-dos-image-arj.exe", MakePe({}, 4096, 9, 0).Bytes + std::string("\0\0\x60\xEA", 4) + std::string(40, 'a'));
  Write(dir, "pe-byte-search-rar.exe", Padded(MakePe({}).Bytes, 17500) + "Rar!\x1A\x07" + std::string(40, '\0'));
  Write(dir, "pe-byte-search-lha.exe", Padded(MakePe({}).Bytes, 18000) + "xx-lh5-" + std::string(40, '\0'));
  for (size_t at : {7612u, 15770u, 25661u})
    Write(dir, "mz-sfx-" + std::to_string(at) + ".exe", Padded("MZ", at) + zip);
  Write(dir, "zeros-then-zip.zip", std::string(10, '\0') + zip);
  Write(dir, "zip-behind-25000.zip", Padded(zip.substr(0, zip.size() - 22), 25000) + zip);
  return 0;
}
