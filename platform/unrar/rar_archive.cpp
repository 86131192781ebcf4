// The library's entries: archive and volume handling, block headers, entry output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/unrar/rar_crypt.h"
#include "platform/unrar/rar_io.h"
#include "platform/unrar/rar_names.h"
#include "platform/unrar/rar_unpack.h"
#include "platform/unrar/unrar.h"
#include "platform/win/winpath.h"

static_assert(sizeof(void*) != 8 || sizeof(TRarHeaderRecord) == 584, "header record layout");
static_assert(offsetof(TRarHeaderRecord, Flags) == 520 && offsetof(TRarHeaderRecord, FileAttr) == 552,
              "header record layout");

namespace rar {
namespace {

// Block types and flags.
constexpr uint8_t kMainHead = 0x73, kFileHead = 0x74, kNewSub = 0x7A, kEndArc = 0x7B;
constexpr uint16_t kLongBlock = 0x8000;
constexpr uint16_t kMainVolume = 0x0001, kMainSolid = 0x0008, kMainNewNaming = 0x0010,
                   kMainEncHeaders = 0x0080, kMainEncVer = 0x0200;
constexpr uint16_t kFileSplitBefore = 0x0001, kFileSplitAfter = 0x0002, kFileEncrypted = 0x0004,
                   kFileSolid = 0x0010, kFileLarge = 0x0100, kFileUnicode = 0x0200,
                   kFileSalt = 0x0400, kFileExtTime = 0x1000;
constexpr uint16_t kEndNextVolume = 0x0001;
constexpr size_t kSfxScan = 4 << 20;
constexpr int kMaxVolumeAsks = 64;
constexpr size_t kMaxKeys = 256;     // distinct salts (key derivations) per archive  // a volume prompt answered "go on" without a new name

// The system's paths are Windows-style; this is the one place that maps them.
std::string hostPath(const std::string& win) { return win::HostPath(win); }

class File {
 public:
  File() = default;
  ~File() { close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      size_ = o.size_;
      o.fd_ = -1;
    }
    return *this;
  }
  bool open(const std::string& host) {
    close();
    fd_ = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close();
      return false;
    }
    size_ = uint64_t(st.st_size);
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  uint64_t size() const { return size_; }
  // Reads up to n bytes at off; short only at the end of the file.
  size_t readAt(uint64_t off, void* dst, size_t n) const {
    size_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd_, static_cast<uint8_t*>(dst) + got, n - got, off_t(off + got));
      if (r < 0) {
        if (errno == EINTR) continue;
        fail(RAR_EREAD);
      }
      if (r == 0) break;
      got += size_t(r);
    }
    return got;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct FileHeader {
  uint8_t type = 0;
  uint16_t flags = 0;
  uint16_t headSize = 0;
  uint64_t packSize = 0, unpSize = 0;
  uint8_t hostOS = 0;
  uint32_t fileCrc = 0, ftime = 0, attr = 0;
  uint8_t unpVer = 0, method = 0;
  bool unknownSize = false;
  bool hasSalt = false;
  uint8_t salt[8] = {};
  std::string name;  // OEM code page, '\' separators
  uint64_t dataPos = 0;
  bool crcOk = true;

  bool isDir() const {
    if ((flags & 0x00E0) == 0x00E0) return true;
    if (hostOS <= 2) return (attr & 0x10) != 0;
    if (hostOS == 3 || hostOS == 5) return (attr & 0xF000) == 0x4000;
    return false;
  }
};

// One block as read from a volume.
struct Block {
  uint8_t type = 0;
  uint16_t flags = 0;
  std::vector<uint8_t> head;  // whole decrypted header, headSize bytes
  uint64_t dataPos = 0, dataSize = 0;
};

struct Volume {
  File file;
  std::string name;  // Windows-style name as given or found
  std::string seqName;  // the name the volume sequence gave it
  uint64_t start = 0;  // marker offset
  uint16_t mainFlags = 0;
  uint8_t encVer = 0;
  bool hasEncVer = false;
  uint64_t next = 0;  // next block offset
  bool ended = false;
  bool endSaysMore = false;
  bool sawEndBlock = false;
  bool lastSplitAfter = false;
};

class Archive;

// The packed data of the current entry, part after part, decrypted.
class PackedStream final : public ByteSource {
 public:
  PackedStream(Archive& a, std::unique_ptr<Decryptor> dec) : a_(a), dec_(std::move(dec)) {}
  size_t read(uint8_t* dst, size_t n) override;

 private:
  bool fillRaw();
  Archive& a_;
  std::unique_ptr<Decryptor> dec_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 16);
  size_t pos_ = 0, len_ = 0;   // decrypted bytes ready in buf_
  size_t carry_ = 0;           // ciphertext bytes at buf_[len_..] not yet a whole block
  bool done_ = false;
};

// Receives an entry's decoded bytes: CRC, data callback, output file.
class EntrySink final : public Sink {
 public:
  EntrySink(RARProcessDataProc cb, int fd, uint64_t limit, std::string* keep = nullptr)
      : cb_(cb), fd_(fd), limit_(limit), keep_(keep) {}
  bool write(const uint8_t* p, size_t n) override {
    if (n > limit_ - produced_) n = size_t(limit_ - produced_);
    if (n == 0) return true;
    produced_ += n;
    crc_ = crc32(crc_, p, n);
    if (keep_) keep_->append(reinterpret_cast<const char*>(p), n);
    if (fd_ >= 0) {
      size_t done = 0;
      while (done < n) {
        ssize_t w = ::write(fd_, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) fail(RAR_EWRITE);
        done += size_t(w);
      }
    }
    if (cb_) {
      // The callback takes an int size: hand over at most 1 GiB at a time.
      while (n > 0) {
        int part = n > (1u << 30) ? (1 << 30) : int(n);
        if (cb_(const_cast<unsigned char*>(p), part) == 0) fail(RAR_STOPPED);
        p += part;
        n -= size_t(part);
      }
    }
    return true;
  }
  uint64_t produced() const { return produced_; }
  uint32_t crc() const { return crc_; }

 private:
  RARProcessDataProc cb_;
  int fd_;
  uint64_t limit_;
  std::string* keep_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
};

class NullSink final : public Sink {
 public:
  bool write(const uint8_t*, size_t) override { return true; }
};

class Archive {
 public:
  RARProcessDataProc dataProc = nullptr;
  RARChangeVolProc volProc = nullptr;
  std::string password;
  bool havePassword = false;

  int open(const char* name);
  int readHeader(TRarHeaderRecord* h);
  int processFile(int op, const char* destPath, const char* destName);

  // Used by PackedStream.
  Volume vol;
  FileHeader cur;          // header of the current entry's current part
  uint64_t partLeft = 0;   // packed bytes of the current part not yet read
  uint64_t partPos = 0;
  void continueEntry();

 private:
  bool openVolume(const std::string& winName, bool first, int* err);
  bool readBlock(Block& b);
  void parseFileHeader(const Block& b, FileHeader& f);
  bool nextVolume();
  void skipEntry();
  void runEntry(Sink& sink, bool test);
  std::unique_ptr<Decryptor> makeDecryptor(const FileHeader& f);
  const AesKey& aesKey(const uint8_t* salt, bool quirk);

  bool restoreEntry();
  // The entry whose first part f describes becomes the current one.
  void beginEntry(const FileHeader& f) {
    cur = f;
    partPos = f.dataPos;
    partLeft = f.packSize;
    entryPending_ = true;
  }

  bool entryPending_ = false;
  // The last reported entry, to process it again (the password loop does): its
  // header, and where its volume stood after the header was read.
  bool canRetry_ = false;
  FileHeader entryHead_;
  Volume entryVol_;  // without its file
  bool entryFirstCompressed_ = true;
  bool chainBroken_ = false;    // a volume could not be had: nothing after it is read   // a header was reported and its data not yet passed
  bool solidBroken_ = false;
  bool firstCompressed_ = true;  // no compressed entry of the stream decoded yet
  Unpacker unpacker_;
  std::map<std::string, AesKey> keys_;
};

size_t PackedStream::read(uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (pos_ == len_) {
      if (done_ || !fillRaw()) break;
      continue;
    }
    size_t k = std::min(n - got, len_ - pos_);
    memcpy(dst + got, buf_.data() + pos_, k);
    pos_ += k;
    got += k;
  }
  return got;
}

// Reads more packed bytes into buf_ and decrypts whole blocks. False at the end.
bool PackedStream::fillRaw() {
  // Keep the undecrypted tail at the front.
  if (carry_) memmove(buf_.data(), buf_.data() + len_, carry_);
  pos_ = len_ = 0;
  size_t have = carry_;
  while (have < buf_.size()) {
    if (a_.partLeft == 0) {
      if (!(a_.cur.flags & kFileSplitAfter)) break;
      a_.continueEntry();
      continue;
    }
    size_t want = size_t(std::min<uint64_t>(buf_.size() - have, a_.partLeft));
    size_t r = a_.vol.file.readAt(a_.partPos, buf_.data() + have, want);
    if (r == 0) fail(RAR_EREAD);  // the volume ends inside the packed data
    a_.partPos += r;
    a_.partLeft -= r;
    have += r;
    if (have >= 4096) break;
  }
  bool atEnd = a_.partLeft == 0 && !(a_.cur.flags & kFileSplitAfter);
  size_t bs = dec_ ? dec_->blockSize() : 1;
  size_t whole = have - have % bs;
  if (dec_ && whole) dec_->decrypt(buf_.data(), whole);
  len_ = whole;
  carry_ = have - whole;
  if (atEnd) {
    carry_ = 0;  // cipher padding surplus
    done_ = true;
  }
  return len_ > 0;
}

int Archive::open(const char* name) {
  int err = 0;
  if (!name) return RAR_EOPEN;
  if (!openVolume(name, true, &err)) return err;
  return 0;
}

// Opens a volume and reads its marker and main header.
bool Archive::openVolume(const std::string& winName, bool first, int* err) {
  Volume v;
  v.name = winName;
  if (!v.file.open(hostPath(winName))) {
    *err = RAR_EOPEN;
    return false;
  }
  // The marker is at the start, or (self-extracting archives, data appended to
  // other files) anywhere in the first kSfxScan bytes.
  uint8_t sig[8] = {};
  size_t got = v.file.readAt(0, sig, 8);
  if (got >= 4 && memcmp(sig, "RE~^", 4) == 0) {
    *err = RAR_UNKNOWN_FORMAT;
    return false;
  }
  uint64_t at = UINT64_MAX;
  uint8_t kind = 0;
  if (got >= 7 && memcmp(sig, "Rar!\x1a\x07", 6) == 0) {
    at = 0;
    kind = sig[6];
  } else if (first) {
    std::vector<uint8_t> buf(1 << 16);
    uint64_t limit = std::min<uint64_t>(v.file.size(), kSfxScan);
    for (uint64_t off = 0; off < limit && at == UINT64_MAX; off += buf.size() - 6) {
      size_t n = v.file.readAt(off, buf.data(), buf.size());
      for (size_t i = 0; i + 7 <= n; i++) {
        if (buf[i] == 'R' && memcmp(buf.data() + i, "Rar!\x1a\x07", 6) == 0) {
          at = off + i;
          kind = buf[i + 6];
          break;
        }
      }
      if (n < buf.size()) break;
    }
  }
  if (at == UINT64_MAX || kind != 0) {  // none, RAR 5, or a later format
    *err = RAR_UNKNOWN_FORMAT;
    return false;
  }
  v.start = at;
  uint8_t m[14];
  uint64_t mp = at + 7;
  if (v.file.readAt(mp, m, 13) != 13 || m[2] != kMainHead || get16(m + 5) < 13) {
    *err = RAR_BAD_ARCHIVE;
    return false;
  }
  uint16_t flags = get16(m + 3), size = get16(m + 5);
  size_t crcEnd = 13;
  if ((flags & kMainEncVer) && size >= 14) {
    if (v.file.readAt(mp + 13, m + 13, 1) != 1) {
      *err = RAR_BAD_ARCHIVE;
      return false;
    }
    v.hasEncVer = true;
    v.encVer = m[13];
    crcEnd = 14;
  }
  uint16_t crc = uint16_t(crc32(0, m + 2, crcEnd - 2));
  if (crc != get16(m)) {
    // Lenient: the whole header.
    std::vector<uint8_t> all(size);
    if (v.file.readAt(mp, all.data(), size) != size || uint16_t(crc32(0, all.data() + 2, size - 2)) != get16(m)) {
      *err = RAR_BAD_ARCHIVE;
      return false;
    }
  }
  v.mainFlags = flags;
  v.next = mp + size;
  vol = std::move(v);
  return true;
}

// Reads the block at vol.next. False at the end of the volume.
bool Archive::readBlock(Block& b) {
  if (vol.ended) return false;
  uint64_t pos = vol.next;
  uint64_t fsize = vol.file.size();
  if (pos >= fsize) {
    vol.ended = true;
    return false;
  }
  b = Block{};
  uint64_t headPos = pos;
  if (vol.mainFlags & kMainEncHeaders) {
    if (!havePassword) fail(RAR_BAD_DATA);
    uint8_t salt[8];
    if (pos + 8 + 16 > fsize || vol.file.readAt(pos, salt, 8) != 8) fail(RAR_BAD_ARCHIVE);
    bool quirk = !vol.hasEncVer || vol.encVer < 36;
    AesDecryptor dec(aesKey(salt, quirk));
    uint8_t first[16];
    if (vol.file.readAt(pos + 8, first, 16) != 16) fail(RAR_BAD_ARCHIVE);
    uint8_t tmp[16];
    memcpy(tmp, first, 16);
    AesDecryptor(aesKey(salt, quirk)).decrypt(tmp, 16);
    uint16_t hs = get16(tmp + 5);
    if (hs < 7) fail(RAR_BAD_DATA);  // wrong password or damaged
    size_t padded = (size_t(hs) + 15) & ~size_t(15);
    if (pos + 8 + padded > fsize) fail(RAR_BAD_DATA);
    std::vector<uint8_t> enc(padded);
    vol.file.readAt(pos + 8, enc.data(), padded);
    dec.decrypt(enc.data(), padded);
    enc.resize(hs);
    b.head = std::move(enc);
    headPos = pos + 8 + padded;
  } else {
    uint8_t c[7];
    if (pos + 7 > fsize || vol.file.readAt(pos, c, 7) != 7) fail(RAR_BAD_ARCHIVE);
    uint16_t hs = get16(c + 5);
    if (hs < 7 || pos + hs > fsize) fail(RAR_BAD_ARCHIVE);
    b.head.resize(hs);
    vol.file.readAt(pos, b.head.data(), hs);
    headPos = pos + hs;
  }
  const uint8_t* h = b.head.data();
  size_t hs = b.head.size();
  b.type = h[2];
  b.flags = get16(h + 3);
  if (b.type == kFileHead || b.type == kNewSub) {
    if (hs < 32) fail(RAR_BAD_ARCHIVE);
    b.dataSize = get32(h + 7);
    if ((b.flags & kFileLarge) && hs >= 36) b.dataSize |= uint64_t(get32(h + 32)) << 32;
  } else if ((b.flags & kLongBlock) && hs >= 11) {
    b.dataSize = get32(h + 7);
  }
  b.dataPos = headPos;
  if (b.dataSize > fsize - std::min(fsize, headPos)) {
    // Data beyond the end of the volume: the entry is truncated; nothing follows it.
    vol.next = fsize;
  } else {
    vol.next = headPos + b.dataSize;
  }
  if ((vol.mainFlags & kMainEncHeaders) && b.type != kFileHead) {
    // A wrong password shows as a bad check value.
    if (uint16_t(crc32(0, h + 2, hs - 2)) != get16(h)) fail(RAR_BAD_DATA);
  }
  return true;
}

void Archive::parseFileHeader(const Block& b, FileHeader& f) {
  const uint8_t* h = b.head.data();
  size_t hs = b.head.size();
  f = FileHeader{};
  f.type = b.type;
  f.flags = b.flags;
  f.headSize = uint16_t(hs);
  f.packSize = b.dataSize;
  f.unpSize = get32(h + 11);
  f.hostOS = h[15];
  f.fileCrc = get32(h + 16);
  f.ftime = get32(h + 20);
  f.unpVer = h[24];
  f.method = h[25];
  size_t nameSize = get16(h + 26);
  f.attr = get32(h + 28);
  size_t p = 32;
  uint32_t highUnp = 0;
  if (f.flags & kFileLarge) {
    if (hs < 40) fail(RAR_BAD_ARCHIVE);
    highUnp = get32(h + 36);
    f.unpSize |= uint64_t(highUnp) << 32;
    p = 40;
  }
  f.unknownSize = (get32(h + 11) == 0xFFFFFFFF) && (!(f.flags & kFileLarge) || highUnp == 0xFFFFFFFF);
  if (p + nameSize > hs) fail(RAR_BAD_ARCHIVE);
  f.name = decodeEntryName(h + p, nameSize, (f.flags & kFileUnicode) != 0, f.hostOS);
  p += nameSize;
  if (f.flags & kFileSalt) {
    if (p + 8 > hs) fail(RAR_BAD_ARCHIVE);
    memcpy(f.salt, h + p, 8);
    f.hasSalt = true;
    p += 8;
  }
  size_t crcEnd = p;
  if ((f.flags & kFileExtTime) && p + 2 <= hs) {
    // Only its length matters here: the check value covers it.
    uint16_t tf = get16(h + p);
    size_t q = p + 2;
    bool ok = true;
    for (int k = 0; k < 4 && ok; k++) {
      unsigned nib = (tf >> (12 - 4 * k)) & 0xF;
      if (!(nib & 8)) continue;
      q += (k ? 4 : 0) + (nib & 3);
      if (q > hs) ok = false;
    }
    crcEnd = ok ? q : hs;
  } else if (f.flags & kFileExtTime) {
    crcEnd = hs;
  }
  if (b.type == kNewSub) crcEnd = hs;
  uint16_t want = get16(h);
  f.crcOk = uint16_t(crc32(0, h + 2, crcEnd - 2)) == want || uint16_t(crc32(0, h + 2, hs - 2)) == want;
  f.dataPos = b.dataPos;
}

// Finds and opens the volume after the current one, through the change-volume callback.
// Candidates: the next names after the current volume's name under both namings, and
// after the name the sequence would have had (the current volume may have been renamed).
bool Archive::nextVolume() {
  bool nn = (vol.mainFlags & kMainNewNaming) != 0;
  std::string seqBase = vol.seqName.empty() ? vol.name : vol.seqName;
  std::vector<std::string> cands;
  for (const std::string& b : {vol.name, seqBase})
    for (bool naming : {nn, !nn}) {
      std::string c = nextVolumeName(b, naming);
      bool dup = false;
      for (auto& x : cands) dup |= x == c;
      if (!dup) cands.push_back(c);
    }
  std::string seqNext = nextVolumeName(seqBase, nn);
  std::vector<char> buf(RAR_VOLNAME_SIZE);
  auto tryOpen = [&](const std::string& name) {
    Volume saved = std::move(vol);
    int err = 0;
    if (openVolume(name, false, &err) && (vol.mainFlags & kMainVolume)) return true;
    vol = std::move(saved);
    return false;
  };
  std::string name;
  bool ok = false;
  for (const std::string& c : cands)
    if ((ok = tryOpen(c))) {
      name = c;
      if (c == nextVolumeName(seqBase, !nn)) seqNext = c;
      break;
    }
  for (int asks = 0; !ok;) {
    if (!volProc || ++asks > kMaxVolumeAsks) return false;
    snprintf(buf.data(), buf.size(), "%s", (name.empty() ? cands[0] : name).c_str());
    if (volProc(buf.data(), RAR_VOL_ASK) == 0) return false;
    buf.back() = 0;
    name = buf.data();
    ok = tryOpen(name);
  }
  vol.seqName = seqNext;
  if (volProc) {
    snprintf(buf.data(), buf.size(), "%s", name.c_str());
    if (volProc(buf.data(), RAR_VOL_NOTIFY) == 0) return false;
  }
  return true;
}

// Moves the current entry on to its part in the next volume.
void Archive::continueEntry() {
  std::string name = cur.name;
  if (!nextVolume()) fail(RAR_BROKEN_CHAIN);
  Block b;
  while (readBlock(b)) {
    if (b.type != kFileHead) continue;
    FileHeader f;
    parseFileHeader(b, f);
    if (!(f.flags & kFileSplitBefore) || f.name != name) fail(RAR_BROKEN_CHAIN);
    vol.lastSplitAfter = (f.flags & kFileSplitAfter) != 0;
    cur.flags = uint16_t((cur.flags & ~kFileSplitAfter) | (f.flags & kFileSplitAfter));
    cur.fileCrc = f.fileCrc;
    partPos = f.dataPos;
    partLeft = f.packSize;
    return;
  }
  fail(RAR_BROKEN_CHAIN);
}

const AesKey& Archive::aesKey(const uint8_t* salt, bool quirk) {
  std::string k(reinterpret_cast<const char*>(salt), salt ? 8 : 0);
  k += quirk ? '\1' : '\0';
  k += password;
  auto it = keys_.find(k);
  if (it != keys_.end()) return it->second;
  // Each derivation is slow on purpose; an archive that asks for very many is damaged.
  if (keys_.size() >= kMaxKeys) fail(RAR_BAD_DATA);
  return keys_.emplace(k, deriveAesKey(password, salt, quirk)).first->second;
}

std::unique_ptr<Decryptor> Archive::makeDecryptor(const FileHeader& f) {
  if (!(f.flags & kFileEncrypted)) return nullptr;
  if (!havePassword) fail(RAR_BAD_DATA);
  if (f.hasSalt || f.unpVer >= 29) return std::make_unique<AesDecryptor>(aesKey(f.hasSalt ? f.salt : nullptr, f.unpVer < 36));
  if (f.unpVer == 20 || f.unpVer == 26) return std::make_unique<Rar20Decryptor>(password);
  if (f.unpVer == 15) return std::make_unique<Rar15Decryptor>(password);
  fail(RAR_UNKNOWN_FORMAT);
}

// Volume bookkeeping without the open file.
void copyVolumeState(Volume& to, const Volume& from) {
  to.name = from.name;
  to.seqName = from.seqName;
  to.start = from.start;
  to.mainFlags = from.mainFlags;
  to.encVer = from.encVer;
  to.hasEncVer = from.hasEncVer;
  to.next = from.next;
  to.ended = from.ended;
  to.endSaysMore = from.endSaysMore;
  to.sawEndBlock = from.sawEndBlock;
  to.lastSplitAfter = from.lastSplitAfter;
}

// Goes back to the start of the last reported entry. A solid entry that continues
// the stream cannot be decoded again: the state it started from is gone.
bool Archive::restoreEntry() {
  const FileHeader& f = entryHead_;
  bool compressed = !f.isDir() && f.method != 0x30;
  bool continues = f.unpVer == 15 ? (entryVol_.mainFlags & kMainSolid) && !entryFirstCompressed_
                                  : (f.flags & kFileSolid) != 0;
  if (compressed && continues) return false;
  if (vol.name != entryVol_.name) {
    int err = 0;
    if (!openVolume(entryVol_.name, true, &err)) return false;
  }
  copyVolumeState(vol, entryVol_);
  beginEntry(f);
  firstCompressed_ = entryFirstCompressed_;
  chainBroken_ = false;
  return true;
}

int Archive::readHeader(TRarHeaderRecord* out) {
  canRetry_ = false;
  if (chainBroken_) return RAR_BROKEN_CHAIN;
  if (entryPending_) {
    try {
      skipEntry();
    } catch (const RarError& e) {
      if (e.code == RAR_BROKEN_CHAIN) chainBroken_ = true;
      throw;
    }
  }
  Block b;
  for (;;) {
    if (!readBlock(b)) {
      bool more = (vol.mainFlags & kMainVolume) &&
                  (vol.sawEndBlock ? vol.endSaysMore : vol.lastSplitAfter);
      if (!more) return RAR_END_ARCHIVE;
      if (!nextVolume()) {
        chainBroken_ = true;
        return RAR_BROKEN_CHAIN;
      }
      continue;
    }
    if (b.type == kEndArc) {
      vol.sawEndBlock = true;
      vol.endSaysMore = (b.flags & kEndNextVolume) != 0;
      vol.ended = true;
      continue;
    }
    if (b.type != kFileHead) continue;
    FileHeader f;
    if (vol.mainFlags & kMainEncHeaders) {
      // Garbage from a wrong password must not pass for a header.
      try {
        parseFileHeader(b, f);
      } catch (const RarError&) {
        fail(RAR_BAD_DATA);
      }
      if (!f.crcOk) fail(RAR_BAD_DATA);
    } else {
      parseFileHeader(b, f);
    }
    vol.lastSplitAfter = (f.flags & kFileSplitAfter) != 0;
    if (f.flags & kFileSplitBefore) continue;  // the rest of an entry begun before this volume
    beginEntry(f);
    canRetry_ = true;
    entryHead_ = f;
    copyVolumeState(entryVol_, vol);
    entryFirstCompressed_ = firstCompressed_;
    if (out) {
      memset(out->ArcName, 0, sizeof out->ArcName);
      memset(out->FileName, 0, sizeof out->FileName);
      snprintf(out->ArcName, sizeof out->ArcName, "%s", vol.name.c_str());
      snprintf(out->FileName, sizeof out->FileName, "%s", f.name.c_str());
      out->Flags = f.flags;
      out->PackSize = uint32_t(f.packSize);
      out->UnpSize = uint32_t(f.unpSize);
      out->HostOS = f.hostOS;
      out->FileCRC = f.fileCrc;
      out->FileTime = f.ftime;
      out->UnpVer = f.unpVer;
      out->Method = f.method;
      out->FileAttr = f.attr;
      out->CmtSize = 0;
      out->CmtState = 0;
    }
    return f.crcOk ? RAR_SUCCESS : RAR_BAD_DATA;
  }
}

// Decodes (or copies) the current entry into sink and checks it.
void Archive::runEntry(Sink& sink, bool test) {
  (void)test;
  FileHeader& f = cur;
  if (f.isDir()) return;
  auto dec = makeDecryptor(f);
  PackedStream src(*this, std::move(dec));
  if (f.method == 0x30) {
    std::vector<uint8_t> buf(1 << 16);
    uint64_t left = f.unpSize;
    while (f.unknownSize || left > 0) {
      size_t want = f.unknownSize ? buf.size() : size_t(std::min<uint64_t>(buf.size(), left));
      size_t got = src.read(buf.data(), want);
      if (got == 0) break;
      sink.write(buf.data(), got);
      left -= std::min<uint64_t>(left, got);
    }
    if (!f.unknownSize && left) fail((f.flags & kFileEncrypted) ? RAR_BAD_DATA : RAR_EREAD);
    return;
  }
  if (f.method < 0x31 || f.method > 0x35) fail(RAR_UNKNOWN_FORMAT);
  int v = f.unpVer;
  if (v != 15 && v != 20 && v != 26 && v != 29 && v != 36) fail(RAR_UNKNOWN_FORMAT);
  bool solid;
  if (v == 15) solid = (vol.mainFlags & kMainSolid) && !firstCompressed_;
  else solid = (f.flags & kFileSolid) != 0;
  if (!solid) solidBroken_ = false;
  if (solidBroken_) fail(RAR_BAD_DATA);
  firstCompressed_ = false;
  try {
    unpacker_.decode(v, solid, f.unpSize, f.unknownSize, src, sink);
  } catch (const RarError&) {
    solidBroken_ = true;  // the stream stopped somewhere inside this entry
    throw;
  }
}

// Passes over the current entry. In a solid stream its data is decoded all the same.
void Archive::skipEntry() {
  entryPending_ = false;
  FileHeader& f = cur;
  bool decodeIt = !f.isDir() && f.method != 0x30 && (vol.mainFlags & kMainSolid);
  if (decodeIt) {
    NullSink sink;
    try {
      runEntry(sink, true);
    } catch (const RarError& e) {
      if (e.code == RAR_BROKEN_CHAIN) throw;
      solidBroken_ = true;
    }
  }
  while (cur.flags & kFileSplitAfter) {
    partLeft = 0;
    continueEntry();
  }
  partLeft = 0;
}

// Creates the missing folders above path.
bool makeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); i++) {
    if (path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void setFileTime(const std::string& path, uint32_t dos) {
  struct tm t = {};
  t.tm_sec = int(dos & 0x1F) * 2;
  t.tm_min = int((dos >> 5) & 0x3F);
  t.tm_hour = int((dos >> 11) & 0x1F);
  t.tm_mday = int((dos >> 16) & 0x1F);
  t.tm_mon = int((dos >> 21) & 0x0F) - 1;
  t.tm_year = int((dos >> 25) & 0x7F) + 80;
  t.tm_isdst = -1;
  time_t tt = mktime(&t);
  if (tt == time_t(-1)) return;
  struct timespec ts[2] = {{tt, 0}, {tt, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

bool unixHost(const FileHeader& f) { return f.hostOS == 3 || f.hostOS == 4 || f.hostOS == 5; }

// A link target that stays below the link's own folder tree: relative, no "..".
bool safeLinkTarget(const std::string& t) {
  if (t.empty() || t[0] == '/' || t.find('\0') != std::string::npos) return false;
  size_t i = 0;
  while (i <= t.size()) {
    size_t j = t.find('/', i);
    if (j == std::string::npos) j = t.size();
    if (t.compare(i, j - i, "..") == 0) return false;
    i = j + 1;
  }
  return true;
}

mode_t hostMode(const FileHeader& f, bool dir) {
  // A Unix mode without its file type bits is a DOS attribute written over it.
  if (unixHost(f) && (f.attr & 0xF000) != 0) {
    mode_t m = mode_t(f.attr & 0777);
    return dir ? (m | 0700) : (m | 0600) & 0777;
  }
  if (f.hostOS <= 2) {
    mode_t m = dir ? 0755 : 0644;
    if (f.attr & 0x01) m &= ~mode_t(0222);
    return dir ? (m | 0700) : m;
  }
  return dir ? 0755 : 0644;
}

int Archive::processFile(int op, const char* destPath, const char* destName) {
  if (!entryPending_ && !(canRetry_ && restoreEntry())) return RAR_BAD_ARCHIVE;
  if (op != RAR_TEST && op != RAR_EXTRACT) {
    skipEntry();
    return RAR_SUCCESS;
  }
  entryPending_ = false;
  std::string target;
  if (op == RAR_EXTRACT) {
    std::string win;
    if (destName && *destName) {
      win = destName;
    } else {
      win = destPath ? destPath : "";
      if (!win.empty() && win.back() != '\\' && win.back() != '/') win += '\\';
      win += safeRelativeName(cur.name);
    }
    target = hostPath(win);
  }
  int fd = -1;
  int result = RAR_SUCCESS;
  bool dir = cur.isDir();
  // Unix symbolic links: the data is the target. Made as links when the target
  // stays inside the tree, else written as a file holding the target text.
  bool link = op == RAR_EXTRACT && !dir && unixHost(cur) && (cur.attr & 0xF000) == 0xA000 && cur.unpSize < 4096;
  std::string linkText;
  try {
    if (link) {
      // decoded below, made afterwards
    } else if (op == RAR_EXTRACT && dir) {
      if (mkdir(target.c_str(), hostMode(cur, true)) != 0 && errno != EEXIST) fail(RAR_ECREATE);
    } else if (op == RAR_EXTRACT) {
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == ENOENT && makeParents(target))
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno == ELOOP && unlink(target.c_str()) == 0)
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) fail(RAR_ECREATE);
    }
    EntrySink sink(dataProc, fd, cur.unknownSize ? UINT64_MAX : cur.unpSize, link ? &linkText : nullptr);
    runEntry(sink, op == RAR_TEST);
    if (!dir && !cur.unknownSize && sink.produced() != cur.unpSize) fail(RAR_BAD_DATA);
    if (!dir && sink.crc() != cur.fileCrc) fail(RAR_BAD_DATA);
  } catch (const RarError& e) {
    result = e.code;
  } catch (const std::bad_alloc&) {
    result = RAR_NO_MEMORY;
  }
  // Leave the archive after the entry's last part whatever happened.
  if (result == RAR_BROKEN_CHAIN) chainBroken_ = true;
  try {
    while (!chainBroken_ && (cur.flags & kFileSplitAfter)) {
      partLeft = 0;
      continueEntry();
    }
  } catch (const RarError& e) {
    if (result == RAR_SUCCESS) result = e.code;
  }
  partLeft = 0;
  if (link && result == RAR_SUCCESS) {
    unlink(target.c_str());
    makeParents(target);
    bool made = safeLinkTarget(linkText) && symlink(linkText.c_str(), target.c_str()) == 0;
    if (!made) {
      fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 && errno == ENOENT && makeParents(target))
        fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, linkText.data(), linkText.size()) != ssize_t(linkText.size())) result = RAR_EWRITE;
    }
  }
  if (fd >= 0) {
    if (::close(fd) != 0 && result == RAR_SUCCESS) result = RAR_ECLOSE;
    if (result != RAR_SUCCESS) {
      unlink(target.c_str());  // never leave a complete-looking damaged file
    } else {
      fchmodat(AT_FDCWD, target.c_str(), link ? 0644 : hostMode(cur, false), 0);
      setFileTime(target, cur.ftime);
    }
  } else if (op == RAR_EXTRACT && dir && result == RAR_SUCCESS) {
    setFileTime(target, cur.ftime);
  }
  return result;
}

}  // namespace
}  // namespace rar

using rar::Archive;

extern "C" {

RAR_EXPORT void* RAROpenArchive(TRarOpenRecord* data) {
  if (!data) return nullptr;
  data->CmtSize = 0;
  data->CmtState = 0;
  auto* a = new (std::nothrow) Archive;
  if (!a) {
    data->OpenResult = RAR_NO_MEMORY;
    return nullptr;
  }
  int r;
  try {
    r = a->open(data->ArcName);
  } catch (const rar::RarError& e) {
    r = e.code;
  } catch (const std::bad_alloc&) {
    r = RAR_NO_MEMORY;
  }
  data->OpenResult = uint32_t(r);
  if (r != 0) {
    delete a;
    return nullptr;
  }
  return a;
}

RAR_EXPORT int RARCloseArchive(void* h) {
  delete static_cast<Archive*>(h);
  return RAR_SUCCESS;
}

RAR_EXPORT int RARReadHeader(void* h, TRarHeaderRecord* hd) {
  if (!h) return RAR_BAD_ARCHIVE;
  try {
    return static_cast<Archive*>(h)->readHeader(hd);
  } catch (const rar::RarError& e) {
    if (hd) memset(hd, 0, offsetof(TRarHeaderRecord, CmtBuf));
    return e.code == RAR_STOPPED ? RAR_BAD_DATA : e.code;
  } catch (const std::bad_alloc&) {
    return RAR_NO_MEMORY;
  }
}

RAR_EXPORT int RARProcessFile(void* h, int op, char* destPath, char* destName) {
  if (!h) return RAR_BAD_ARCHIVE;
  try {
    return static_cast<Archive*>(h)->processFile(op, destPath, destName);
  } catch (const rar::RarError& e) {
    return e.code;
  } catch (const std::bad_alloc&) {
    return RAR_NO_MEMORY;
  }
}

RAR_EXPORT void RARSetChangeVolProc(void* h, RARChangeVolProc p) {
  if (h) static_cast<Archive*>(h)->volProc = p;
}

RAR_EXPORT void RARSetProcessDataProc(void* h, RARProcessDataProc p) {
  if (h) static_cast<Archive*>(h)->dataProc = p;
}

RAR_EXPORT void RARSetPassword(void* h, char* pw) {
  if (!h) return;
  auto* a = static_cast<Archive*>(h);
  a->password = pw ? std::string(pw).substr(0, 127) : std::string();
  a->havePassword = pw != nullptr;
}

}  // extern "C"
