// unpack: extracts an archive with the system's own readers.
//
//   unpack [-d DIR] [-m] [-t] [-p PASSWORD]... ARCHIVE [PATTERN]...
//
// Prints the detected kind, one line per event and a summary:
//   kind NAME
//   begin NAME / end NAME pass|fail / error CODE NAME MSGEX
//   volume NAME                    (the next volume of a set, when it exists)
//   entry NAME SIZE CRC            (-m only, one per entry in the stream)
//   stream SIZE CRC                (-m only, readers that record no entries)
//   begun N, passed N, failed N
// Exit status: 0 when every begun entry passed and no error was reported,
// 1 otherwise, 2 for a usage error or an unreadable archive.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/Qorbase.h"
#include "archive/Qorunace.h"
#include "archive/Qorunrar.h"
#include "archive/Qorunzip.h"
#include "platform/win/winpath.h"

namespace {

// Which reader reads which kinds; a reader joins with one line. The drivers
// over decoder libraries ask for volumes and passwords through events.
struct TReaderKind {
  TArcTypeSet Kinds;
  TUnBase* (*Make)();
  bool Driver;
};
const TReaderKind kReaders[] = {
    {Zip_ArcType, []() -> TUnBase* { return new TUnZIP(nullptr); }, false},
    {MakeArcTypeSet({atRar, atRarExe}), []() -> TUnBase* { return new TUnRAR(nullptr); }, true},
    {MakeArcTypeSet({atACE}), []() -> TUnBase* { return new TUnACE(nullptr); }, true},
};

const TReaderKind* ReaderFor(TArcType kind) {
  for (const TReaderKind& r : kReaders)
    if (r.Kinds.Contains(kind)) return &r;
  return nullptr;
}

const char* KindName(TArcType kind) {
  return static_cast<int>(kind) < kArcTypeCount ? ArcTypeNames[kind] : "atUnknown";
}

int Usage(const char* msg) {
  if (msg) std::fprintf(stderr, "unpack: %s\n", msg);
  std::fputs(
      "usage: unpack [-d DIR] [-m] [-t] [-p PASSWORD]... ARCHIVE [PATTERN]...\n"
      "  -d DIR       extract into DIR (default: the current folder); existing files are replaced\n"
      "  -m           extract into memory and list each entry's size and CRC-32\n"
      "  -t           print the detected kind only\n"
      "  -p PASSWORD  a password to try (repeatable)\n"
      "  PATTERN      entries to extract ('*' any run, '?' one character; default *)\n",
      stderr);
  return 2;
}

// A host path as the system names it.
std::string SystemPath(const std::string& host) {
  std::string abs = host;
  if (abs.empty() || abs[0] != '/') {
    std::vector<char> cwd(4096);
    if (!getcwd(cwd.data(), cwd.size())) return "";
    abs = std::string(cwd.data()) + (abs.empty() ? "" : "/" + abs);
  }
  return win::WindowsPath(abs);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool toMemory = false, kindOnly = false;
  std::vector<std::string> passwords, patterns;
  std::string archive;
  bool haveArchive = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!haveArchive && a.size() > 1 && a[0] == '-') {
      if (a == "-m") toMemory = true;
      else if (a == "-t") kindOnly = true;
      else if (a == "-d" || a == "-p") {
        if (i + 1 >= argc) return Usage(("option " + a + " needs a value").c_str());
        const std::string value = argv[++i];
        if (a == "-p") passwords.push_back(value);
        else if (value.empty()) return Usage("empty folder name");
        else dir = value;
      } else if (a == "--") {
        if (i + 1 >= argc) return Usage("no archive given");
        archive = argv[++i];
        haveArchive = true;
      } else {
        return Usage(("unknown option " + a).c_str());
      }
    } else if (!haveArchive) {
      archive = a;
      haveArchive = true;
    } else {
      patterns.push_back(a);
    }
  }
  if (!haveArchive || archive.empty()) return Usage("no archive given");

  const std::string archiveName = SystemPath(archive);
  TArcType kind;
  {
    TqorMain probe(nullptr);
    probe.SetArchiveFile(archiveName);
    kind = probe.ArcType();
  }
  std::printf("kind %s\n", KindName(kind));
  std::fflush(stdout);
  if (kindOnly) return kind == atFileOpenErr ? 2 : 0;

  const TReaderKind* rk = ReaderFor(kind);
  if (!rk && !Invalid_ArcType.Contains(kind)) {
    std::fprintf(stderr, "unpack: no reader for %s\n", KindName(kind));
    return 2;
  }
  // An unreadable or unknown archive goes to the ZIP reader, whose run refuses it with its own error.
  std::unique_ptr<TUnBase> reader(rk ? rk->Make() : new TUnZIP(nullptr));
  TUnBase& r = *reader;

  int passed = 0, errors = 0;
  r.OnBegin = [](TObject*, const AnsiString& fn, Integer, bool&) { std::printf("begin %s\n", fn.c_str()); };
  r.OnEnd = [&](TObject*, const AnsiString& fn, bool pass) {
    std::printf("end %s %s\n", fn.c_str(), pass ? "pass" : "fail");
    if (pass) ++passed;
  };
  r.OnError = [&](TObject*, const AnsiString& fn, const AnsiString& msgEx, const AnsiString&, Integer code) {
    std::printf("error %d %s%s%s\n", code, fn.c_str(), msgEx.empty() ? "" : " ", msgEx.c_str());
    ++errors;
  };
  r.ConfirmOverwrites = false;
  for (const std::string& p : passwords) r.Passwords().Add(p);
  size_t answered = 0;
  if (rk && rk->Driver) {
    // Each password once, in the order given.
    r.OnGetPassword = [&](TObject*, const AnsiString&, AnsiString& pw, bool& again) {
      if (answered < passwords.size()) pw = passwords[answered++];
      else again = false;
    };
    r.OnNextVolume = [](TObject*, AnsiString& name, const AnsiString&, bool exists, bool& cancel) {
      if (exists) std::printf("volume %s\n", name.c_str());
      cancel = !exists;
    };
  }
  r.FileSpec().Clear();
  if (patterns.empty()) patterns.push_back("*");
  for (const std::string& p : patterns) r.FileSpec().Add(p);
  r.SetArchiveFile(archiveName);

  int status = 0;
  Integer begun = 0;
  try {
    if (toMemory) {
      TDecompMemoryStream stream;
      begun = r.ExtractToMemoryStream(&stream);
      const Byte* data = static_cast<const Byte*>(stream.Memory());
      const Int64 size = stream.Size();
      for (Integer i = 0; i < stream.HeaderCount(); ++i) {
        const Int64 off = stream.GetFileOffset(i), len = stream.GetFileSize(i);
        LongWord crc = CRC_MASK;
        if (off >= 0 && len > 0 && off < size) crc32_buf(data + off, static_cast<Integer>(std::min(len, size - off)), crc);
        std::printf("entry %s %d %08X\n", stream.GetFileName(i).c_str(), stream.GetFileSize(i), crc ^ CRC_MASK);
      }
      if (stream.HeaderCount() == 0 && size > 0) {
        LongWord crc = CRC_MASK;
        crc32_buf(data, static_cast<Integer>(size), crc);
        std::printf("stream %lld %08X\n", static_cast<long long>(size), crc ^ CRC_MASK);
      }
    } else {
      r.SetExtractDir(SystemPath(dir.empty() ? "." : dir));
      begun = r.Extract();
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "unpack: %s\n", e.Message.c_str());
    status = 2;
  }
  // An entry begun without an end report has not passed.
  const int failed = begun > passed ? begun - passed : 0;
  std::printf("begun %d, passed %d, failed %d\n", begun, passed, failed);
  if (status == 0 && (failed > 0 || errors > 0)) status = 1;
  return status;
}
