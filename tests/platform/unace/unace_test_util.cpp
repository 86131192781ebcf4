/*
 * Drives the ACE library through its C interface and records what it reports, so that tests can
 * compare plain values. Walk opens an archive, reads and processes its entries in turn and gathers
 * headers, data and result codes in a Listing. The library's callbacks reach the test only through
 * the global gRecorder, which Walk sets for the length of a call and then restores. The remaining
 * helpers supply temporary folders, checksums and file contents.
 */
#include "unace_test_util.h"

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace acetest {

Recorder* gRecorder = nullptr;

namespace {
int32_t DataProc(uint8_t* addr, int32_t size) {
  if (!gRecorder) return 1;
  gRecorder->data.append(reinterpret_cast<const char*>(addr), static_cast<size_t>(size));
  ++gRecorder->dataCalls;
  // The block is stored before the limit is checked, so with stopAfter 1 the first non-empty block
  // is kept and then refused.
  if (gRecorder->stopAfter >= 0 && static_cast<long long>(gRecorder->data.size()) >= gRecorder->stopAfter) return 0;
  return 1;
}
int32_t VolProc(char* name, int32_t mode) {
  if (!gRecorder) return 1;
  gRecorder->volumes.emplace_back(name, mode);
  return gRecorder->onVolume(name, mode);
}
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "unace-test-XXXXXX").string();
  // mkdtemp replaces the X's in place; if it fails, the path stays empty.
  path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only files are removed as well.
  for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

Listing Walk(const std::string& path, int op, const char* password, const std::string& outDir) {
  Listing out;
  Recorder local;
  // A recorder installed by the test keeps its volume list and answers; otherwise a local one
  // collects the data.
  Recorder* rec = gRecorder ? gRecorder : &local;
  Recorder* saved = gRecorder;
  gRecorder = rec;
  AceOpenRecord o{};
  o.ArcName = path.c_str();
  o.OpenMode = ACE_OPEN_EXTRACT;
  o.ChangeVolProc = VolProc;
  o.ProcessDataProc = DataProc;
  char cmt[4096];
  o.Flags = ACE_OPENFLAG_COMMENT;
  o.CmtBuf = cmt;
  o.CmtBufSize = sizeof cmt;
  AceHandle h = ACEOpenArchive(&o);
  out.openResult = static_cast<int>(o.OpenResult);
  if (o.CmtState == ACE_CMT_READ) out.comment.assign(cmt, o.CmtSize);
  if (h) {
    if (password) ACESetPassword(h, password);
    AceHeaderRecord hd{};
    char fc[4096];
    while (true) {
      hd.CmtBuf = fc;
      hd.CmtBufSize = sizeof fc;
      int r = ACEReadHeader(h, &hd);
      if (r != 0) {
        out.endCode = r;
        break;
      }
      Result e;
      e.name = hd.FileName;
      e.size = hd.UnpSize;
      e.attr = hd.FileAttr;
      e.flags = hd.Flags;
      if (hd.CmtState == ACE_CMT_READ) e.comment.assign(fc, hd.CmtSize);
      // Data is kept per entry, which also makes stopAfter count afresh for each one.
      rec->data.clear();
      std::string dest = outDir + "/" + std::to_string(out.entries.size());
      e.code = ACEProcessFile(h, op, op == ACE_EXTRACT ? dest.c_str() : op == ACE_TEST ? "unused" : nullptr);
      e.storedCrc = hd.FileCRC;  // after processing: the whole entry's CRC
      e.data = rec->data;
      out.entries.push_back(e);
    }
    ACECloseArchive(h);
  }
  // Restoring the old pointer keeps the global from referring to the local recorder after the
  // return.
  gRecorder = saved;
  return out;
}

uint32_t ZipCrc(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace acetest
