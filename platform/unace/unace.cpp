// The exported call interface: archives, volumes, entries, output files.
#include "platform/unace/unace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/unace/acecore.h"
#include "platform/win/winpath.h"

namespace {

using ace::Fail;
using ace::Failure;

constexpr size_t kSearchRange = 1024 * 512;  // where a main header is looked for
constexpr int kMaxVolumeAsks = 64;           // bound on retries of a missing volume

// The little-endian readers assemble values byte by byte, so they work at any alignment and on any
// host byte order. Each byte of the 32-bit form is widened to unsigned before its shift, which
// keeps a high top byte from shifting into a sign bit.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

// Needs cap of at least 1, because cap - 1 would wrap for zero. A longer name is cut and the
// result is always terminated: with cap 4, "abcdef" becomes "abc".
void CopyName(char* dst, size_t cap, const std::string& src) {
  size_t n = std::min(src.size(), cap - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// Comment text into a caller's buffer; sets size and state.
void PutComment(const std::vector<uint8_t>& packed, bool present, char* buf, uint32_t cap,
                uint32_t& size, uint32_t& state) {
  // Size and state are set before any early return, so the caller never sees stale values from an
  // earlier call.
  size = 0;
  state = ACE_CMT_NONE;
  if (!present) return;
  std::string text;
  if (!ace::DecodeComment(packed.data(), packed.size(), text)) {
    state = ACE_CMT_DAMAGED;
    return;
  }
  // A comment that decodes but has no buffer to go to counts as truncated. ReadHeader turns this
  // into ACE_CMT_NONE afterwards when the caller gave no buffer.
  if (!buf || cap == 0) {
    state = ACE_CMT_TRUNCATED;
    return;
  }
  // One byte is kept for the terminator, which size does not count. A 20-byte text with cap 10
  // gives 9 bytes, size 9 and ACE_CMT_TRUNCATED; a 9-byte text just fits and gives ACE_CMT_READ.
  size_t n = std::min<size_t>(text.size(), cap - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
  size = static_cast<uint32_t>(n);
  state = n < text.size() ? ACE_CMT_TRUNCATED : ACE_CMT_READ;
}

// Owns one descriptor, with -1 meaning closed. Copying is disabled because two owners would close
// the same descriptor; ownership moves by swap instead.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool OpenRead(const std::string& hostPath) {
    Close();
    fd_ = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    // Close() may overwrite errno, so errno is set after it. Archive::Open reads errno to tell a
    // missing file from one that cannot be opened, and EISDIR falls in the second group.
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      Close();
      errno = EISDIR;
      return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    return true;
  }
  // Reads up to n bytes at off; fewer only at the end of the file.
  size_t ReadAt(uint64_t off, void* buf, size_t n) const {
    // pread leaves the descriptor's file offset alone, so the position lives in the caller's pos_
    // and reads in any order do not disturb each other. Short reads are continued, interrupted
    // ones are retried, and other errors are thrown as ACE_ERR_READ.
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, static_cast<uint8_t*>(buf) + got, n - got, static_cast<off_t>(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        Fail(ACE_ERR_READ);
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  uint64_t Size() const { return size_; }
  friend void swap(File& a, File& b) noexcept {
    std::swap(a.fd_, b.fd_);
    std::swap(a.size_, b.size_);
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct MainHeader {
  uint16_t flags = 0;
  uint8_t verExtract = 0;
  uint8_t volume = 0;
  uint64_t end = 0;  // offset of the first block after it
  std::vector<uint8_t> comment;
};

// One block as read by ReadBlock. The vector h leaves out the 4 leading bytes of CRC and size, so
// block offset 7 is h[3].
struct Block {
  uint64_t start = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> h;  // HEAD_SIZE bytes from the type on
  uint64_t addSize = 0;
};

// End means fewer than 4 bytes remain, too few for another block, and leads ReadHeader to try the
// next volume. Damaged stops the archive.
enum class BlockResult { Ok, End, Damaged };

struct FileHeader {
  uint16_t flags = 0;
  uint64_t packSize = 0, origSize = 0;
  uint32_t ftime = 0, attr = 0, crc = 0;
  int method = 0, dicCode = 0;
  std::string name;
  bool hasComment = false;
  std::vector<uint8_t> comment;
  bool valid = true;  // false: a member to pass over unreported
};

constexpr uint16_t kMainComment = 0x0002;
constexpr uint16_t kMainMultiVolume = 0x0800;
constexpr uint16_t kMainSolid = 0x8000;

// Parses a main header from its HEAD_SIZE bytes; false when damaged.
bool ParseMain(const std::vector<uint8_t>& h, MainHeader& m) {
  // The 26 fixed bytes must be present before anything is indexed. The signature sits at h[3],
  // behind the type byte and two flag bytes.
  if (h.size() < 26 || h[0] != 0 || std::memcmp(h.data() + 3, "**ACE**", 7) != 0) return false;
  m.flags = Le16(h.data() + 1);
  m.verExtract = h[10];
  m.volume = h[13];
  size_t off = 26;
  if (h.size() > 26) {
    // A length-prefixed field may follow the fixed part and is only stepped over to reach the
    // comment. A length byte of 20 puts the comment's own length at offset 27 + 20 = 47.
    size_t av = h[26];
    off = 27 + av;
    if (off > h.size()) return false;
  }
  m.comment.clear();
  if (m.flags & kMainComment) {
    if (off + 2 > h.size()) return false;
    size_t n = Le16(h.data() + off);
    off += 2;
    if (off + n > h.size()) return false;
    m.comment.assign(h.begin() + static_cast<std::ptrdiff_t>(off), h.begin() + static_cast<std::ptrdiff_t>(off + n));
  }
  return true;
}

// Parses a file header block (types 1 and 3); false when damaged.
bool ParseFile(const Block& b, FileHeader& f) {
  const std::vector<uint8_t>& h = b.h;
  const bool wide = b.type == 3;
  // Type 3 has 64-bit sizes and must carry flag 0x0004, and type 1 must not. A mismatch would
  // shift every later field by 8 bytes, so it is treated as damage.
  if (wide != ((b.flags & 0x0004) != 0)) return false;
  // The fixed part ends with the 2-byte name length, which is why the length is read at off - 2
  // below. The wide form is 8 bytes longer because each of its two sizes takes 4 bytes more.
  const size_t fixed = wide ? 39 : 31;
  if (h.size() < fixed) return false;
  const uint8_t* p = h.data() + 3;  // block offset 7
  f.flags = b.flags;
  if (wide) {
    f.packSize = Le64(p);
    f.origSize = Le64(p + 8);
    p += 16;
  } else {
    f.packSize = Le32(p);
    f.origSize = Le32(p + 4);
    p += 8;
  }
  f.ftime = Le32(p);
  f.attr = Le32(p + 4);
  f.crc = Le32(p + 8);
  f.method = p[12];
  // Only the low four bits give the dictionary code, so it ranges from 0 to 15. DoProcess refuses
  // codes above 12.
  f.dicCode = Le16(p + 14) & 15;
  size_t off = fixed;
  size_t nameLen = Le16(h.data() + off - 2);
  if (off + nameLen > h.size()) return false;
  std::string name(reinterpret_cast<const char*>(h.data() + off), nameLen);
  // The name ends at an embedded zero byte, but off still moves by the full stored length, as the
  // following fields are placed after all of it.
  if (size_t z = name.find('\0'); z != std::string::npos) name.resize(z);
  f.name = name;
  off += nameLen;
  f.hasComment = (b.flags & 0x0002) != 0;
  f.comment.clear();
  if (f.hasComment) {
    if (off + 2 > h.size()) return false;
    size_t n = Le16(h.data() + off);
    off += 2;
    if (off + n > h.size()) return false;
    f.comment.assign(h.begin() + static_cast<std::ptrdiff_t>(off), h.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
  }
  // Only the bounds of this further length-prefixed field are checked; its content is not kept.
  if (b.flags & 0x0400) {
    if (off + 2 > h.size()) return false;
    size_t n = Le16(h.data() + off);
    if (off + 2 + n > h.size()) return false;
  }
  // Without the ADDSIZE flag the member is crafted: passed over.
  f.valid = (b.flags & 0x0001) != 0;
  // ReadBlock leaves addSize at 0 without the flag, so no data area follows and the bytes read as
  // packSize must not be used to move the position. ReadHeader then drops the member.
  if (!f.valid) f.packSize = 0;
  return true;
}

// "x.ace" -> "x.c00" -> ... "x.c99" -> "x.100" ...
std::string NextVolumeName(const std::string& name) {
  // A dot counts as the start of an extension only after the last path separator. In "a.b/x" the
  // dot belongs to the directory, so the result is "a.b/x.c00".
  size_t slash = name.find_last_of("\\/:");
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = name.size();
  std::string ext = dot < name.size() ? name.substr(dot + 1) : "";
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Starting at -1 makes any extension that is not numbered lead to 0 after the increment, hence
  // "ace" to "c00". "c07" gives 7 and then "c08"; "c99" gives 99 and then "100"; "100" gives
  // "101".
  int num = -1;
  if (ext.size() == 3 && digit(ext[1]) && digit(ext[2])) {
    num = (ext[1] - '0') * 10 + (ext[2] - '0');
    if (digit(ext[0])) num += 100 * (ext[0] - '0');
  }
  ++num;
  // The letter follows the case of the old extension, so "X.ACE" leads to "X.C00". This matters on
  // hosts with case-sensitive names.
  bool upper = std::any_of(ext.begin(), ext.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  char buf[8];
  if (num < 100)
    std::snprintf(buf, sizeof buf, "%c%02d", upper ? 'C' : 'c', num);
  else
    std::snprintf(buf, sizeof buf, "%03d", num % 1000);
  return name.substr(0, dot) + "." + buf;
}

// True for a three-character extension of the form NextVolumeName produces, such as ".c05" or
// ".123". The length test comes first and makes the three indexed characters exist.
bool IsNumberedName(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot != 4) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return digit(name[dot + 2]) && digit(name[dot + 3]) && (digit(name[dot + 1]) || name[dot + 1] == 'c' || name[dot + 1] == 'C');
}

// Converts a DOS date and time into a host time, clamping invalid fields.
time_t DosTime(uint32_t t) {
  // The fields are packed from the top down as 7 bits of year since 1980, 4 of month, 5 of day, 5
  // of hour, 6 of minute and 5 of seconds in steps of two. A value of 0 has month 0 and day 0,
  // which are raised to 1, giving 1 January 1980 at midnight.
  struct tm tm {};
  tm.tm_year = static_cast<int>((t >> 25) & 127) + 80;
  tm.tm_mon = std::clamp(static_cast<int>((t >> 21) & 15), 1, 12) - 1;
  tm.tm_mday = std::clamp(static_cast<int>((t >> 16) & 31), 1, 31);
  tm.tm_hour = std::min(static_cast<int>((t >> 11) & 31), 23);
  tm.tm_min = std::min(static_cast<int>((t >> 5) & 63), 59);
  tm.tm_sec = std::min(static_cast<int>(t & 31) * 2, 59);
  // A negative value lets mktime decide whether daylight saving applied, since the stored time is
  // local and carries no zone. mktime also carries over a day the month lacks, such as 31 April to
  // 1 May.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Creates the missing parents first by calling itself on the part before the last slash, stopping
// at the root or at a path that exists. An existing path that is not a directory gives false.
bool MakeDirs(const std::string& path) {
  if (path.empty()) return true;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) return false;
  // EEXIST counts as success because another process may create the directory between the stat and
  // the mkdir.
  return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST;
}

class Archive;

// Output of one entry: CRC, the target file, the data callback.
class EntrySink : public ace::Sink {
 public:
  EntrySink(int fd, AceProcessDataProc proc) : fd_(fd), proc_(proc) {}
  void Write(const uint8_t* data, size_t size) override {
    // The CRC covers the unpacked bytes and runs over all Write calls, so an entry split across
    // volumes has one running value. It is updated even when there is neither a file nor a
    // callback.
    crc_ = ace::CrcUpdate(crc_, data, size);
    if (fd_ >= 0) {
      // write may accept fewer bytes than asked, so the loop goes on from the first unwritten
      // byte.
      size_t done = 0;
      while (done < size) {
        ssize_t r = ::write(fd_, data + done, size - done);
        if (r < 0) {
          if (errno == EINTR) continue;
          Fail(errno == ENOSPC || errno == EDQUOT ? ACE_ERR_DISK_FULL : ACE_ERR_WRITE);
        }
        done += static_cast<size_t>(r);
      }
    }
    if (proc_) {
      for (size_t off = 0; off < size;) {
        // The callback takes a signed 32-bit count, so pieces are held to 1 GiB. A return of 0
        // stops the entry with ACE_ERR_ABORTED, after the same bytes have already gone to the
        // file.
        size_t n = std::min<size_t>(size - off, 1u << 30);
        if (proc_(const_cast<uint8_t*>(data + off), static_cast<int32_t>(n)) == 0) Fail(ACE_ERR_ABORTED);
        off += n;
      }
    }
  }
  uint32_t Crc() const { return crc_; }

 private:
  int fd_;
  AceProcessDataProc proc_;
  uint32_t crc_ = ace::kCrcStart;
};

// State of one open archive, used as alternating ReadHeader and Process calls. ReadHeader loads
// cur_ and leaves pos_ at the start of the entry's data; Process consumes that data and leaves
// pos_ at the next block, which the next ReadHeader relies on. NextVolume may replace vol_, main_
// and pos_ in the middle of either call.
class Archive {
 public:
  int Open(const AceOpenRecord& rec);
  int ReadHeader(AceHeaderRecord* rec);
  int Process(int op, const char* dest);
  void SetPassword(const char* pw) {
    password_ = pw ? pw : "";
  }
  const MainHeader& Main() const { return main_; }
  // Moves over a data area; sizes past the end of the volume stop there.
  void Advance(uint64_t n) { pos_ = n > vol_.Size() - std::min(pos_, vol_.Size()) ? vol_.Size() : pos_ + n; }

  // Packed data of the current entry over all its parts.
  class PartReader : public ace::ByteSource {
   public:
    explicit PartReader(Archive& a) : a_(a) {}
    size_t Read(uint8_t* buf, size_t size) override;
    void Drain();
   private:
    Archive& a_;
  };

 private:
  enum class OpenVol { Ok, Missing, Wrong, Refused };
  bool FindMain(File& f, MainHeader& m, uint64_t& start, int& code);
  BlockResult ReadBlock(Block& b);
  OpenVol TryVolume(const std::string& name, bool pending);
  bool NextVolume(bool pending);
  void NextPart();
  int DoProcess(int op, const char* dest);
  void Decode(ace::ByteSource& packed, bool encrypted, ace::Sink& sink);

  AceChangeVolProc changeVol_ = nullptr;
  AceProcessDataProc dataProc_ = nullptr;
  uint32_t openMode_ = ACE_OPEN_EXTRACT;
  std::string firstName_;
  std::string volName_;
  // Number of volume changes so far, 0 for the first volume. NextVolume uses it to count names on
  // from firstName_.
  int volIndex_ = 0;
  File vol_;
  MainHeader main_;
  uint64_t pos_ = 0;
  // Once set it stays set: the volume chain or block sequence cannot be followed further, and
  // ReadHeader hands out no more entries.
  bool ended_ = false;
  // current entry
  bool haveEntry_ = false;
  FileHeader cur_;
  // Packed bytes of the current part not yet read. Together with partMore_, which tells whether
  // another volume continues the entry, it drives both Read and Drain.
  uint64_t partLeft_ = 0;
  bool partMore_ = false;
  // Taken from the newest part's header. For a split entry the value in the last part is the one
  // compared with the CRC of the whole unpacked data.
  uint32_t finalCrc_ = 0;
  // Points into the caller's record between ReadHeader and the end of Process, so that NextPart
  // can update its CRC. The caller must keep the record alive for that long.
  AceHeaderRecord* lastRecord_ = nullptr;
  std::string password_;
  // Kept in the archive rather than per entry because members of a solid archive refer back to
  // data of earlier ones.
  ace::Window window_;
  // Shared with the volume callback, which may write another name into it before the next attempt.
  char volBuf_[ACE_VOLNAME_SIZE] = {};
};

bool Archive::FindMain(File& f, MainHeader& m, uint64_t& start, int& code) {
  // The 7 extra bytes let a signature that starts right at the end of the range still be found
  // whole.
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(f.Size(), kSearchRange + 7)));
  head.resize(f.ReadAt(0, head.data(), head.size()));
  static const uint8_t sig[7] = {'*', '*', 'A', 'C', 'E', '*', '*'};
  auto it = head.begin();
  while (true) {
    it = std::search(it, head.end(), sig, sig + 7);
    if (it == head.end()) break;
    uint64_t q = static_cast<uint64_t>(it - head.begin());
    ++it;
    // The signature lies 7 bytes into its block, after CRC, size, type and flags, so an earlier
    // hit cannot belong to a header. A signature at offset 1007 puts the block start at 1000.
    if (q < 7) continue;
    uint64_t s = q - 7;
    uint8_t b4[4];
    if (f.ReadAt(s, b4, 4) != 4) continue;
    size_t size = Le16(b4 + 2);
    if (size < 26) continue;
    std::vector<uint8_t> h(size);
    if (f.ReadAt(s + 4, h.data(), size) != size) continue;
    // The signature text can also occur in other data, such as a program placed before the
    // archive. A candidate is accepted only if the low 16 bits of its CRC match; otherwise the
    // search goes on one byte later.
    if ((ace::CrcUpdate(ace::kCrcStart, h.data(), size) & 0xFFFF) != Le16(b4)) continue;
    if (h[0] != 0) continue;
    // With a matching CRC this is taken as the real header, so a failure to parse ends the search
    // instead of trying later hits.
    if (!ParseMain(h, m)) {
      code = ACE_ERR_BAD_ARCHIVE;
      return false;
    }
    m.end = s + 4 + size;
    start = s;
    return true;
  }
  code = ACE_ERR_BAD_ARCHIVE;
  return false;
}

int Archive::Open(const AceOpenRecord& rec) {
  if (!rec.ArcName) return ACE_ERR_OPEN;
  if (rec.OpenMode != ACE_OPEN_EXTRACT && rec.OpenMode != ACE_OPEN_LIST) return ACE_ERR_BAD_ARCHIVE;
  openMode_ = rec.OpenMode;
  changeVol_ = rec.ChangeVolProc;
  dataProc_ = rec.ProcessDataProc;
  firstName_ = volName_ = rec.ArcName;
  std::string host = win::HostPath(volName_);
  // errno still holds the reason from OpenRead here, so no other call may come between.
  if (!vol_.OpenRead(host)) return errno == ENOENT || errno == ENOTDIR ? ACE_ERR_NOT_FOUND : ACE_ERR_OPEN;
  uint64_t start;
  int code;
  if (!FindMain(vol_, main_, start, code)) return code;
  pos_ = main_.end;
  return ACE_SUCCESS;
}

BlockResult Archive::ReadBlock(Block& b) {
  const uint64_t size = vol_.Size();
  if (pos_ >= size || size - pos_ < 4) return BlockResult::End;
  uint8_t b4[4];
  if (vol_.ReadAt(pos_, b4, 4) != 4) return BlockResult::End;
  size_t n = Le16(b4 + 2);
  // At least the type and flags must fit, and the whole header must lie in the volume. Subtracting
  // from size avoids an overflow in the position.
  if (n < 3 || size - pos_ - 4 < n) return BlockResult::Damaged;
  b.h.resize(n);
  if (vol_.ReadAt(pos_ + 4, b.h.data(), n) != n) return BlockResult::Damaged;
  if ((ace::CrcUpdate(ace::kCrcStart, b.h.data(), n) & 0xFFFF) != Le16(b4)) return BlockResult::Damaged;
  b.start = pos_;
  b.type = b.h[0];
  b.flags = Le16(b.h.data() + 1);
  b.addSize = 0;
  if (b.flags & 1) {
    // The added size is 8 bytes wide only for types 3 to 5 with flag 4, and 4 bytes otherwise. The
    // length check below makes sure those bytes are present.
    bool wide = (b.flags & 4) && b.type >= 3 && b.type <= 5;
    if (n < 3u + (wide ? 8u : 4u)) return BlockResult::Damaged;
    b.addSize = wide ? Le64(b.h.data() + 3) : Le32(b.h.data() + 3);
  }
  // Moves past the header only; the data area of addSize bytes is left to the caller. A block at
  // 100 with n = 31 leaves the position at 135.
  pos_ += 4 + n;
  return BlockResult::Ok;
}

// Opens `name` as the next volume; with a part pending its first block must
// continue the current entry.
Archive::OpenVol Archive::TryVolume(const std::string& name, bool pending) {
  File f;
  if (!f.OpenRead(win::HostPath(name))) return OpenVol::Missing;
  MainHeader m;
  uint64_t start;
  int code;
  if (!FindMain(f, m, start, code)) return OpenVol::Wrong;
  // The stored volume number is one byte, so the comparison is made in 8 bits and 255 is followed
  // by 0.
  if (!(m.flags & kMainMultiVolume) || m.volume != static_cast<uint8_t>(main_.volume + 1)) return OpenVol::Wrong;
  // After the swap f holds the previous volume. Its destructor closes that one on success, or the
  // rejected one if the swap is undone below.
  swap(vol_, f);
  File& old = f;
  MainHeader oldMain = main_;
  uint64_t oldPos = pos_;
  main_ = m;
  // The archive comment of the first volume is kept, whatever later volumes carry.
  main_.comment = oldMain.comment;
  pos_ = m.end;
  if (pending) {
    Block b;
    FileHeader fh;
    bool ok = ReadBlock(b) == BlockResult::Ok && (b.type == 1 || b.type == 3) && ParseFile(b, fh) &&
              (fh.flags & ACE_FLAG_SPLIT_BEFORE) && fh.name == cur_.name;
    // The block was read only to check it. Going back to the first block lets NextPart, or
    // ReadHeader when nothing is pending, read from there.
    pos_ = m.end;
    if (!ok) {
      // File, header and position go back together, so another name can be tried against the same
      // volume number.
      swap(vol_, old);
      main_ = oldMain;
      pos_ = oldPos;
      return OpenVol::Wrong;
    }
  }
  return OpenVol::Ok;
}

// Moves to the next volume. Without a pending part a missing volume is the
// normal end of the set (false); with one, the callback is asked, and a
// chain that cannot go on is thrown.
bool Archive::NextVolume(bool pending) {
  if (!(main_.flags & kMainMultiVolume)) {
    // An entry marked as continued in an archive that has no further volumes cannot be completed.
    if (pending) Fail(ACE_ERR_READ);
    return false;
  }
  // After a volume renamed by the callback, names go on from the first one.
  std::string next;
  if (volIndex_ == 0 || IsNumberedName(volName_)) {
    next = NextVolumeName(volName_);
  } else {
    next = firstName_;
    // Counts on from the first name: at volume index 1 the loop runs twice, taking "x.ace" to
    // "c00" and then to "c01".
    for (int i = 0; i <= volIndex_; ++i) next = NextVolumeName(next);
  }
  CopyName(volBuf_, sizeof volBuf_, next);
  for (int attempt = 0;; ++attempt) {
    std::string name(volBuf_, strnlen(volBuf_, sizeof volBuf_));
    OpenVol r = TryVolume(name, pending);
    if (r == OpenVol::Ok) {
      volName_ = name;
      ++volIndex_;
      // The notification comes after the switch, so the new volume is already current. A return of
      // 0 ends the archive for good.
      if (changeVol_ && changeVol_(volBuf_, ACE_VOL_NOTIFY) == 0) {
        ended_ = true;
        Fail(ACE_ERR_ABORTED);
      }
      return true;
    }
    if (!pending) return false;
    if (!changeVol_ || attempt >= kMaxVolumeAsks) {
      ended_ = true;
      Fail(r == OpenVol::Missing ? ACE_ERR_NOT_FOUND : ACE_ERR_BAD_ARCHIVE);
    }
    if (changeVol_(volBuf_, ACE_VOL_ASK) == 0) {
      ended_ = true;
      Fail(ACE_ERR_ABORTED);
    }
    // The callback may have filled the buffer completely; the last byte is set so that it is a
    // terminated string for the next callback.
    volBuf_[sizeof volBuf_ - 1] = 0;
  }
}

// Opens the next part of the current entry in the next volume.
void Archive::NextPart() {
  NextVolume(true);
  Block b;
  FileHeader fh;
  // TryVolume already accepted this block, but only as a check, so it is read again to move pos_
  // to the part's data.
  if (ReadBlock(b) != BlockResult::Ok || !ParseFile(b, fh)) {
    ended_ = true;
    Fail(ACE_ERR_BAD_ARCHIVE);
  }
  partLeft_ = fh.packSize;
  partMore_ = (fh.flags & ACE_FLAG_SPLIT_AFTER) != 0;
  finalCrc_ = fh.crc;
  // The caller's header record then shows the CRC of the latest part, which for the last part is
  // that of the whole entry.
  if (lastRecord_) lastRecord_->FileCRC = fh.crc;
}

size_t Archive::PartReader::Read(uint8_t* buf, size_t size) {
  // A loop, because a part may hold no data at all. For a nonzero size, 0 is returned only when
  // the last part is used up.
  while (a_.partLeft_ == 0) {
    if (!a_.partMore_) return 0;
    a_.NextPart();
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(size, a_.partLeft_));
  size_t got = a_.vol_.ReadAt(a_.pos_, buf, n);
  a_.pos_ += got;
  a_.partLeft_ -= got;
  if (got < n) {
    // The data area runs past the end of the volume.
    a_.partLeft_ = 0;
    a_.partMore_ = false;
    Fail(ACE_ERR_READ);
  }
  return got;
}

void Archive::PartReader::Drain() {
  while (true) {
    // Passes over the rest of the part without reading it, then follows the entry into the next
    // volume. A missing volume is thrown by NextPart.
    a_.Advance(a_.partLeft_);
    a_.partLeft_ = 0;
    if (!a_.partMore_) return;
    a_.NextPart();
  }
}

// Decrypts the packed stream in whole blocks; a partial last block is dropped.
class DecryptSource : public ace::ByteSource {
 public:
  DecryptSource(ace::ByteSource& in, ace::Cipher& c) : in_(in), c_(c) {}
  size_t Read(uint8_t* buf, size_t size) override {
    size_t out = 0;
    while (out < size) {
      if (have_ == used_) {
        if (eof_) break;
        size_t n = 0;
        // The buffer is filled until full or at the end of input, since parts may end at any byte
        // and a cipher block can span two volumes. Only the last fill can therefore have a length
        // that is not a multiple of 8; 21 bytes there yield 16.
        while (n < sizeof buf_) {
          size_t r = in_.Read(buf_ + n, sizeof buf_ - n);
          if (r == 0) {
            eof_ = true;
            break;
          }
          n += r;
        }
        n -= n % 8;
        c_.Decrypt(buf_, n);
        have_ = n;
        used_ = 0;
        if (n == 0) break;
      }
      size_t k = std::min(size - out, have_ - used_);
      std::memcpy(buf + out, buf_ + used_, k);
      used_ += k;
      out += k;
    }
    return out;
  }

 private:
  ace::ByteSource& in_;
  ace::Cipher& c_;
  uint8_t buf_[1 << 16];
  size_t have_ = 0, used_ = 0;
  bool eof_ = false;
};

void Archive::Decode(ace::ByteSource& packed, bool encrypted, ace::Sink& sink) {
  const ace::MemberParams params{cur_.method, cur_.origSize, (main_.flags & kMainSolid) != 0};
  if (!encrypted) {
    ace::DecodeMember(packed, window_, params, sink);
    return;
  }
  auto cipher = std::make_unique<ace::Cipher>(password_);
  // On the heap because the object contains a 64 KiB buffer.
  auto plain = std::make_unique<DecryptSource>(packed, *cipher);
  ace::DecodeMember(*plain, window_, params, sink);
}

int Archive::ReadHeader(AceHeaderRecord* rec) {
  // An entry the caller did not process is skipped first, which brings pos_ to the next block and
  // keeps the window of a solid archive up to date.
  if (haveEntry_) {
    int r = Process(ACE_SKIP, nullptr);
    if (r == ACE_ERR_ABORTED || ended_) return r ? r : ACE_ERR_END_ARCHIVE;
  }
  lastRecord_ = nullptr;
  while (!ended_) {
    Block b;
    BlockResult r;
    try {
      r = ReadBlock(b);
    } catch (const Failure& f) {
      ended_ = true;
      return f.code;
    }
    if (r == BlockResult::Damaged) {
      ended_ = true;
      return ACE_ERR_BAD_ARCHIVE;
    }
    if (r == BlockResult::End) {
      try {
        // Running out of blocks is the normal end, unless a further volume of the set can be
        // opened; then reading goes on there.
        if (!NextVolume(false)) {
          ended_ = true;
          return ACE_ERR_END_ARCHIVE;
        }
      } catch (const Failure& f) {
        ended_ = true;
        return f.code;
      }
      continue;
    }
    // The main header was consumed by FindMain, so a second one among the blocks is taken as
    // damage.
    if (b.type == 0) {
      ended_ = true;
      return ACE_ERR_BAD_ARCHIVE;
    }
    if (b.type != 1 && b.type != 3) {
      Advance(b.addSize);
      continue;
    }
    FileHeader fh;
    if (!ParseFile(b, fh)) {
      ended_ = true;
      return ACE_ERR_BAD_ARCHIVE;
    }
    // The part fields must be set before the test below, as Drain works from them.
    cur_ = fh;
    partLeft_ = fh.packSize;
    partMore_ = (fh.flags & ACE_FLAG_SPLIT_AFTER) != 0;
    finalCrc_ = fh.crc;
    if (!fh.valid || (fh.flags & ACE_FLAG_SPLIT_BEFORE)) {
      // Crafted header, or the rest of an entry begun in an earlier volume.
      try {
        PartReader(*this).Drain();
      } catch (const Failure& f) {
        ended_ = true;
        return f.code;
      }
      continue;
    }
    haveEntry_ = true;
    if (rec) {
      std::memset(rec->ArcName, 0, sizeof rec->ArcName);
      std::memset(rec->FileName, 0, sizeof rec->FileName);
      CopyName(rec->ArcName, sizeof rec->ArcName, volName_);
      CopyName(rec->FileName, sizeof rec->FileName, fh.name);
      rec->Flags = fh.flags;
      // The record has 32-bit sizes, so larger values are shown as 0xFFFFFFFF. Decoding uses the
      // full values in cur_.
      rec->PackSize = static_cast<uint32_t>(std::min<uint64_t>(fh.packSize, 0xFFFFFFFFu));
      rec->UnpSize = static_cast<uint32_t>(std::min<uint64_t>(fh.origSize, 0xFFFFFFFFu));
      rec->FileCRC = fh.crc;
      rec->FileTime = fh.ftime;
      rec->UnpVer = main_.verExtract;
      rec->Method = static_cast<uint32_t>(fh.method);
      rec->FileAttr = fh.attr;
      PutComment(fh.comment, fh.hasComment, rec->CmtBuf, rec->CmtBuf ? rec->CmtBufSize : 0, rec->CmtSize,
                 rec->CmtState);
      if (!rec->CmtBuf || rec->CmtBufSize == 0) {
        rec->CmtSize = 0;
        rec->CmtState = ACE_CMT_NONE;
      }
      lastRecord_ = rec;
    }
    return ACE_SUCCESS;
  }
  return ACE_ERR_END_ARCHIVE;
}

int Archive::Process(int op, const char* dest) {
  if (!haveEntry_) return ACE_ERR_BAD_ARCHIVE;
  // Cleared before the work, so each entry can be processed once and a failure does not leave it
  // open. A second call gives ACE_ERR_BAD_ARCHIVE until ReadHeader finds another entry.
  haveEntry_ = false;
  int r;
  try {
    r = DoProcess(op, dest);
  } catch (const std::bad_alloc&) {
    r = ACE_ERR_MEMORY;
  } catch (const Failure& f) {
    r = f.code;
  }
  lastRecord_ = nullptr;
  return r;
}

int Archive::DoProcess(int op, const char* dest) {
  if (op != ACE_SKIP && op != ACE_TEST && op != ACE_EXTRACT) op = ACE_SKIP;
  // An archive opened for listing is never decoded. The data is still passed over, so the next
  // ReadHeader works.
  if (openMode_ == ACE_OPEN_LIST && op != ACE_SKIP) {
    PartReader(*this).Drain();
    return ACE_ERR_BAD_ARCHIVE;
  }
  const bool solid = (main_.flags & kMainSolid) != 0;
  const bool isDir = (cur_.attr & 0x10) != 0;
  const bool encrypted = (cur_.flags & ACE_FLAG_ENCRYPTED) != 0;
  const bool hasData = !isDir && cur_.origSize > 0;
  PartReader parts(*this);

  // Passes over the rest of the entry; a broken volume chain is reported.
  auto finish = [&](int code) {
    if (ended_) return code;
    try {
      parts.Drain();
    } catch (const Failure& f) {
      if (code == ACE_SUCCESS || f.code == ACE_ERR_ABORTED) code = f.code;
    }
    return code;
  };

  if (op == ACE_SKIP || (op == ACE_TEST && !hasData)) {
    // Decoding is tried only where it can work: with a password if one is needed, and with a
    // supported method and dictionary.
    if (op == ACE_SKIP && solid && hasData && (!encrypted || !password_.empty()) && cur_.method <= 2 &&
        cur_.dicCode <= 12) {
      // The window must see every member of a solid archive.
      try {
        EntrySink sink(-1, nullptr);
        Decode(parts, encrypted, sink);
      } catch (const Failure& f) {
        // A decoding error is ignored while skipping, unless the volume chain itself is broken.
        if (ended_) return f.code;
      }
    }
    int code = finish(ACE_SUCCESS);
    // A skip reports only what stops the archive; a test of an entry without data reports any
    // failure.
    return op == ACE_SKIP ? (code == ACE_ERR_ABORTED || ended_ ? code : ACE_SUCCESS) : code;
  }

  std::string host = dest ? win::HostPath(dest) : std::string();
  if (op == ACE_EXTRACT && host.empty()) return finish(ACE_ERR_OPEN);
  if (isDir) {
    int code = ACE_SUCCESS;
    if (op == ACE_EXTRACT) {
      if (!MakeDirs(host)) {
        code = ACE_ERR_WRITE;
      } else {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = DosTime(cur_.ftime);
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        // The result is ignored, so a directory that cannot be dated still counts as extracted.
        utimensat(AT_FDCWD, host.c_str(), ts, 0);
      }
    }
    return finish(code);
  }
  if (cur_.method > 2 || cur_.dicCode > 12) return finish(ACE_ERR_UNSUPPORTED);
  if (encrypted && password_.empty()) return finish(ACE_ERR_PASSWORD);

  int fd = -1;
  if (op == ACE_EXTRACT) {
    size_t slash = host.find_last_of('/');
    if (slash != std::string::npos && slash > 0) MakeDirs(host.substr(0, slash));
    fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return finish(ACE_ERR_OPEN);
  }
  // Only a regular file is dated, made read-only or removed after a failure
  // (a target such as a device stays as it is).
  struct stat target {};
  const bool regular = fd >= 0 && fstat(fd, &target) == 0 && S_ISREG(target.st_mode);
  // Holds a reference to fd, so it closes the file on any exit, including an exception that is not
  // caught here, and does nothing once fd has been set to -1.
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  auto discard = [&]() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
      if (regular) ::unlink(host.c_str());
    }
  };

  // Members of an archive that is not solid start from an empty window; in a solid one the earlier
  // contents must remain.
  if (!solid) window_.Reset();
  int code = ACE_SUCCESS;
  EntrySink sink(fd, dataProc_);
  try {
    // An entry of size 0 is not decoded, but its file has been created above. Its CRC is not
    // compared either.
    if (hasData) Decode(parts, encrypted, sink);
  } catch (const Failure& f) {
    code = f.code;
  }
  code = finish(code);
  // Compared after finish, since draining the parts can still bring in the last part's CRC.
  if (code == ACE_SUCCESS && hasData && sink.Crc() != finalCrc_) code = ACE_ERR_CRC;
  // A wrong password shows up as unreadable data or a CRC mismatch, so both are reported as a
  // password error for encrypted entries.
  if (encrypted && (code == ACE_ERR_CRC || code == ACE_ERR_READ)) code = ACE_ERR_PASSWORD;
  // A file with a bad CRC is kept, with its date and attributes set, while any other failure
  // removes it.
  if (code != ACE_SUCCESS && code != ACE_ERR_CRC) {
    discard();
    return code;
  }
  if (fd >= 0 && regular) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = DosTime(cur_.ftime);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    futimens(fd, ts);
    // Clears the three write bits and keeps the others, so mode 0644 becomes 0444. The descriptor
    // is already open, so this cannot hinder the writing.
    if (cur_.attr & 0x01) fchmod(fd, target.st_mode & 07555);
  }
  if (fd >= 0) {
    // A delayed write error may first appear at close, so its result counts. fd is set to -1 at
    // once to keep Closer from closing it again.
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
      if (regular) ::unlink(host.c_str());
      return ACE_ERR_WRITE;
    }
  }
  return code;
}

std::mutex gHandlesMutex;
std::set<Archive*> gHandles;

Archive* Lookup(AceHandle h) {
  // Finds out whether a handle is open by comparing pointer values, without touching the object. A
  // null or already closed handle gives null.
  std::lock_guard<std::mutex> lock(gHandlesMutex);
  auto* a = static_cast<Archive*>(h);
  return gHandles.count(a) ? a : nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) AceHandle ACEOpenArchive(AceOpenRecord* rec) {
  if (!rec) return nullptr;
  Archive* a = nullptr;
  int code;
  try {
    std::unique_ptr<Archive> arc(new Archive);
    code = arc->Open(*rec);
    if (code == ACE_SUCCESS) {
      // Without this flag the comment fields of the caller's record stay untouched.
      if (rec->Flags & ACE_OPENFLAG_COMMENT)
        PutComment(arc->Main().comment, (arc->Main().flags & kMainComment) != 0, rec->CmtBuf, rec->CmtBufSize,
                   rec->CmtSize, rec->CmtState);
      a = arc.release();
      std::lock_guard<std::mutex> lock(gHandlesMutex);
      gHandles.insert(a);
    }
  } catch (const std::bad_alloc&) {
    code = ACE_ERR_MEMORY;
  } catch (const Failure& f) {
    code = f.code;
  }
  // Every path with a record ends here, so OpenResult explains a null handle. Exceptions are
  // turned into codes because they must not cross the C interface.
  rec->OpenResult = static_cast<uint32_t>(code);
  return a;
}

__attribute__((visibility("default"))) int32_t ACECloseArchive(AceHandle h) {
  Archive* a;
  {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    a = static_cast<Archive*>(h);
    // Removing the handle from the set first makes a repeated close return an error instead of
    // deleting twice.
    if (!gHandles.erase(a)) return ACE_ERR_BAD_ARCHIVE;
  }
  delete a;
  return ACE_SUCCESS;
}

__attribute__((visibility("default"))) int32_t ACEReadHeader(AceHandle h, AceHeaderRecord* rec) {
  Archive* a = Lookup(h);
  if (!a) return ACE_ERR_BAD_ARCHIVE;
  // Memory failures outside Process are caught here; Process has its own handlers, so
  // ACEProcessFile needs none.
  try {
    return a->ReadHeader(rec);
  } catch (const std::bad_alloc&) {
    return ACE_ERR_MEMORY;
  }
}

__attribute__((visibility("default"))) int32_t ACEProcessFile(AceHandle h, int32_t op, const char* dest) {
  Archive* a = Lookup(h);
  if (!a) return ACE_ERR_BAD_ARCHIVE;
  return a->Process(op, dest);
}

__attribute__((visibility("default"))) void ACESetPassword(AceHandle h, const char* pw) {
  // A null password clears the stored one. The change takes effect at the next decoded entry, as
  // Decode builds a cipher for each.
  if (Archive* a = Lookup(h)) a->SetPassword(pw);
}

}  // extern "C"
