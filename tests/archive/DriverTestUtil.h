// Helpers of the RAR and ACE driver tests: a recording harness, small archive
// writers and the files a run leaves behind.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/sha1.h>

#include "TestUtil.h"
#include "zip_builder.h"
#include "archive/Qorbase.h"

namespace drvtest {

using ziptest::Crc32;
using ziptest::Put16;
using ziptest::Put32;

inline std::uint32_t Get32(const std::string& s, size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

constexpr std::uint32_t kTime = 0x5A2C6E21;  // 2025-01-12 13:49:02

// ---- RAR 2.x archives with stored entries ----
struct RarFile {
  std::string Name;  // stored, with '\'
  std::string Data;
  std::uint8_t HostOS = 2;
  std::uint32_t Attr = 0x20;  // Unix mode for host OS 3
  bool Dir = false;
  std::uint16_t Flags = 0;  // more file header flags (split bits)
  std::string Extra{};      // bytes after the name inside the header
  bool BadHeaderCrc = false;
  std::string PackedData{}; // data as stored when not Data itself (a part of a split file)
  std::uint32_t Unpacked = 0xFFFFFFFF;
  std::uint32_t Crc = 0;    // 0: the CRC of Data
  bool UseCrc = false;
  std::string Password{};   // not empty: stored with AES-128 under this password
};

// AES-128-CBC of RAR 3.x (unpack version 29, with salt) over the zero-padded data.
inline std::string RarAes(const std::string& Password, const std::string& Salt, const std::string& Data) {
  std::string raw;
  for (char c : Password) {
    raw += c;
    raw += '\0';
  }
  raw += Salt;
  sha1_ctx h;
  sha1_init(&h);
  std::uint8_t iv[16], d[SHA1_DIGEST_SIZE];
  for (std::uint32_t i = 0; i < 0x40000; ++i) {
    sha1_update(&h, raw.size(), reinterpret_cast<const std::uint8_t*>(raw.data()));
    std::uint8_t c[3] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i >> 16)};
    sha1_update(&h, 3, c);
    if (i % 0x4000 == 0) {
      sha1_ctx copy = h;
      sha1_digest(&copy, SHA1_DIGEST_SIZE, d);
      iv[i / 0x4000] = d[19];
    }
  }
  sha1_digest(&h, SHA1_DIGEST_SIZE, d);
  std::uint8_t key[16];
  for (int g = 0; g < 4; ++g)
    for (int k = 0; k < 4; ++k) key[g * 4 + k] = d[g * 4 + 3 - k];
  aes128_ctx ctx;
  aes128_set_encrypt_key(&ctx, key);
  std::string plain = Data;
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  std::string out(plain.size(), '\0');
  cbc_encrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), 16, iv, plain.size(),
              reinterpret_cast<std::uint8_t*>(out.data()), reinterpret_cast<const std::uint8_t*>(plain.data()));
  return out;
}

inline std::string RarBlock(std::uint8_t Type, std::uint16_t Flags, const std::string& Body, bool BadCrc = false) {
  std::string h;
  h += static_cast<char>(Type);
  Put16(h, Flags);
  Put16(h, static_cast<std::uint32_t>(Body.size() + 7));
  h += Body;
  std::uint32_t crc = Crc32(h) & 0xFFFF;
  if (BadCrc) crc ^= 0x5555;
  std::string b;
  Put16(b, crc);
  return b + h;
}

inline std::string RarFileBlock(const RarFile& f) {
  const std::string salt = "QorSalt!";
  const std::string packed = !f.Password.empty() ? RarAes(f.Password, salt, f.Data) : f.PackedData.empty() ? f.Data : f.PackedData;
  std::string body;
  Put32(body, static_cast<std::uint32_t>(f.Dir ? 0 : packed.size()));
  Put32(body, f.Unpacked != 0xFFFFFFFF ? f.Unpacked : static_cast<std::uint32_t>(f.Data.size()));
  body += static_cast<char>(f.HostOS);
  Put32(body, f.Dir ? 0 : (f.UseCrc ? f.Crc : Crc32(f.Data)));
  Put32(body, kTime);
  body += static_cast<char>(f.Password.empty() ? 20 : 29);
  body += static_cast<char>(0x30);
  Put16(body, static_cast<std::uint32_t>(f.Name.size()));
  Put32(body, f.Attr);
  body += f.Name;
  if (!f.Password.empty()) body += salt;
  body += f.Extra;
  std::uint16_t flags = static_cast<std::uint16_t>(0x8000 | f.Flags | (f.Dir ? 0x00E0 : 0) | (f.Password.empty() ? 0 : 0x0404));
  return RarBlock(0x74, flags, body, f.BadHeaderCrc) + (f.Dir ? std::string() : packed);
}

inline std::string RarMarkerAndMain(std::uint16_t MainFlags = 0) {
  std::string body;
  Put16(body, 0);
  Put32(body, 0);
  return std::string("Rar!\x1a\x07\x00", 7) + RarBlock(0x73, MainFlags, body);
}

inline std::string RarEnd(std::uint16_t Flags = 0x4000) { return RarBlock(0x7B, Flags, ""); }

// An archive of Files, with Between inserted before file Index (raw blocks).
inline std::string BuildRar(const std::vector<RarFile>& Files, std::map<size_t, std::string> Between = {},
                            std::uint16_t MainFlags = 0, bool End = true) {
  std::string a = RarMarkerAndMain(MainFlags);
  for (size_t i = 0; i < Files.size(); ++i) {
    if (Between.count(i)) a += Between[i];
    a += RarFileBlock(Files[i]);
  }
  if (Between.count(Files.size())) a += Between[Files.size()];
  if (End) a += RarEnd();
  return a;
}

// Offsets of the attribute fields of the file headers in a RAR archive.
inline std::vector<size_t> RarAttrOffsets(const std::string& A) {
  std::vector<size_t> out;
  size_t p = 7 + static_cast<unsigned char>(A[7 + 5]) + (static_cast<unsigned char>(A[7 + 6]) << 8);
  while (p + 7 <= A.size()) {
    std::uint8_t type = static_cast<std::uint8_t>(A[p + 2]);
    std::uint16_t flags = static_cast<std::uint16_t>(static_cast<unsigned char>(A[p + 3]) | static_cast<unsigned char>(A[p + 4]) << 8);
    std::uint16_t hs = static_cast<std::uint16_t>(static_cast<unsigned char>(A[p + 5]) | static_cast<unsigned char>(A[p + 6]) << 8);
    if (hs < 7) break;
    std::uint64_t data = (flags & 0x8000) || type == 0x74 ? Get32(A, p + 7) : 0;
    if (type == 0x74) out.push_back(p + 28);
    p += hs + data;
  }
  return out;
}

// ---- What a run left in a folder: relative name ('/') -> content ----
inline std::map<std::string, std::string> Tree(const std::string& Host, bool WithDirs = false) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(Host, ec); it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), Host).generic_string();
    if (it->is_directory()) {
      if (WithDirs) out[rel + "/"] = "";
    }
    else
      out[rel] = testutil::ReadFile(it->path().string());
  }
  return out;
}

// Runs Child in a forked process and returns its wait status.
inline int InChild(const std::function<void()>& Child) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    Child();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

struct ErrorCall {
  AnsiString FN, MsgEx, VolumeID;
  Integer ECode;
};
struct EndCall {
  AnsiString FN;
  bool Pass;
};

// Records the events of a driver.
struct Recorder {
  std::vector<ErrorCall> Errors;
  std::vector<EndCall> Ends;
  std::vector<AnsiString> Begins;
  std::vector<AnsiString> Volumes;
  std::vector<std::pair<int, int>> Progress;

  template <class D>
  void Attach(D& d, bool withEnd = true) {
    d.OnError = [this](TObject*, const AnsiString& fn, const AnsiString& m, const AnsiString& v, Integer c) {
      Errors.push_back({fn, m, v, c});
    };
    if (withEnd) d.OnEnd = [this](TObject*, const AnsiString& fn, bool pass) { Ends.push_back({fn, pass}); };
    d.OnBegin = [this](TObject*, const AnsiString& fn, Integer, bool&) { Begins.push_back(fn); };
    d.OnProgress = [this](TObject*, Byte f, Byte a) { Progress.push_back({f, a}); };
  }
  // An OnNextVolume handler that accepts an existing volume.
  template <class D>
  void AcceptVolumes(D& d) {
    d.OnNextVolume = [this](TObject*, AnsiString& name, const AnsiString&, bool exists, bool& cancel) {
      Volumes.push_back(name);
      cancel = !exists;
    };
  }
  std::vector<Integer> Codes() const {
    std::vector<Integer> c;
    for (const ErrorCall& e : Errors) c.push_back(e.ECode);
    return c;
  }
  bool AllPassed() const {
    return std::all_of(Ends.begin(), Ends.end(), [](const EndCall& e) { return e.Pass; });
  }
};

// One driver on archives in a fresh folder, selecting every entry, with its
// events recorded; files go to "out".
template <class D>
class DriverRun {
public:
  DriverRun() : r(nullptr) {
    rec.Attach(r);
    r.FileSpec().Add("*");
  }
  // Writes the archive as Name in the folder; returns its host path.
  std::string Put(const std::string& Name, const std::string& Bytes) {
    testutil::WriteFile(t.hostPath(Name), Bytes);
    return t.hostPath(Name);
  }
  void Select(const std::string& Name) {
    r.SetArchiveFile(t.winPath(Name));
    r.SetExtractDir(t.winPath("out"));
  }
  Integer Extract(const std::string& Name) {
    Select(Name);
    return r.Extract();
  }
  std::map<std::string, std::string> Out(bool Dirs = false) const { return Tree(t.hostPath("out"), Dirs); }

  testutil::TempDir t;
  D r;
  Recorder rec;
};

struct Entry {
  std::string Name;  // as extracted, '/' between folders; "" where only the content is checked
  size_t Size;
  std::uint32_t Crc;
};

// The files a run wrote against the entries expected.
inline void ExpectEntries(const std::map<std::string, std::string>& Got, const std::vector<Entry>& Want) {
  std::multiset<std::pair<size_t, std::uint32_t>> got, want;
  for (auto& [name, data] : Got) got.insert({data.size(), Crc32(data)});
  for (const Entry& e : Want) {
    want.insert({e.Size, e.Crc});
    if (e.Name.empty()) continue;
    auto it = Got.find(e.Name);
    ASSERT_NE(it, Got.end()) << e.Name;
    EXPECT_EQ(it->second.size(), e.Size) << e.Name;
    EXPECT_EQ(Crc32(it->second), e.Crc) << e.Name;
  }
  EXPECT_EQ(got, want);
}

// A memory stream that received the entries back to back, in this order.
inline void ExpectStream(TDecompMemoryStream& Ms, const std::vector<Entry>& Want) {
  EXPECT_EQ(Ms.HeaderCount(), 0);
  EXPECT_EQ(Ms.Position(), 0);
  std::string all(static_cast<const char*>(Ms.Memory()), static_cast<size_t>(Ms.Size()));
  size_t at = 0;
  for (const Entry& e : Want) {
    ASSERT_LE(at + e.Size, all.size()) << e.Name;
    EXPECT_EQ(Crc32(all.substr(at, e.Size)), e.Crc) << e.Name;
    at += e.Size;
  }
  EXPECT_EQ(at, all.size());
}

inline std::string ParamName(const std::string& File) {
  std::string n = File;
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

// Copies the fixtures Names into Dir; false when one is missing.
inline bool CopyFixtures(const std::string& Fixtures, const std::vector<std::string>& Names, const std::string& Dir) {
  for (const std::string& n : Names) {
    std::error_code ec;
    std::filesystem::copy_file(Fixtures + "/" + n, Dir + "/" + n, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    std::filesystem::permissions(Dir + "/" + n, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ec);
  }
  return true;
}

}  // namespace drvtest
