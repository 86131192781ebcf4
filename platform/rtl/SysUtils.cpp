/*
 * Provides number and text conversion, Windows-style path handling, file and directory operations,
 * directory searches, and date arithmetic on POSIX. File operations pass names through HostPathOf,
 * so a mapping set with SetPathMapping takes effect from the next call. Date-times are day counts
 * with the time of day as the fraction; DOS file dates are packed 32-bit values, and conversions
 * to and from Unix time use the local time zone. A directory search keeps its state behind
 * TSearchRec::FindHandle from FindFirst until FindClose.
 */
#include "platform/rtl/SysUtils.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {
// While a mapper is null, paths pass through unchanged.
TPathMapper gToHost = nullptr;
TPathMapper gToWindows = nullptr;

// Letters beyond ASCII stay as they are, whatever the locale, so comparisons built on this ignore
// case for A to Z alone.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

[[noreturn]] void ConvertError(const AnsiString& s) {
  throw EConvertError("'" + s + "' is not a valid integer value");
}

// Parses the class library's integer forms; false when s is not one of them.
bool ParseInt(const AnsiString& s, Integer& out) {
  // Accepts leading spaces, one sign, then decimal digits or hexadecimal ones after $, x, X or 0x.
  // Trailing spaces, a bare sign and a bare prefix all fail. out is written only on success.
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && s[i + 1] == 'x') {
    hex = true;
    i += 2;
  }
  if (i >= s.size()) return false;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
    // Testing after each digit keeps v far below the 64-bit limit, so a long run of digits cannot
    // wrap round to a valid value.
    if (v > 0xFFFFFFFFull) return false;
  }
  if (hex) {
    // Hexadecimal fills all 32 bits.
    std::uint32_t u = static_cast<std::uint32_t>(v);
    // The sign negates the 32-bit pattern: "$FFFFFFFF" and "-$1" both give -1.
    if (neg) u = 0u - u;
    out = static_cast<Integer>(u);
    return true;
  }
  // The negative range reaches one further, so "-2147483648" is accepted and "2147483648" is not.
  // The negation is done in 64 bits because the positive value does not fit an Integer.
  if (neg ? v > 2147483648ull : v > 2147483647ull) return false;
  out = neg ? static_cast<Integer>(-static_cast<Int64>(v)) : static_cast<Integer>(v);
  return true;
}

int Errno(int e) { return e == 0 ? EIO : e; }

// Packs local time as year since 1980, month, day, hour, minute and half seconds, from the top
// bits down. 2000-01-02 03:04:06 becomes 0x28221883. Years that do not fit in seven bits give 0,
// which no real date yields because its month is at least 1.
Integer ToDos(time_t t) {
  struct tm tm{};
  localtime_r(&t, &tm);
  int y = tm.tm_year + 1900;
  if (y < 1980 || y > 2107) return 0;
  return static_cast<Integer>((static_cast<std::uint32_t>(y - 1980) << 25) | (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21) |
                              (static_cast<std::uint32_t>(tm.tm_mday) << 16) | (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
                              (static_cast<std::uint32_t>(tm.tm_min) << 5) | static_cast<std::uint32_t>(tm.tm_sec / 2));
}

// State of one search, owned by the TSearchRec through its untyped FindHandle; the destructor
// closes the directory.
struct FindState {
  std::string hostDir;
  std::string pattern;
  DIR* dir = nullptr;
  ~FindState() {
    if (dir) closedir(dir);
  }
};

Integer AttrOf(const struct stat& st) {
  Integer a = 0;
  if (S_ISDIR(st.st_mode)) a |= faDirectory;
  else a |= faArchive;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a |= faReadOnly;
  return a;
}

// Continues from where the last call stopped reading the directory, so FindFirst and FindNext
// share it. f is filled only when a match is found.
Integer FindMatch(TSearchRec& f) {
  auto* st = static_cast<FindState*>(f.FindHandle);
  if (!st || !st->dir) return ENOENT;
  while (dirent* e = readdir(st->dir)) {
    std::string name = e->d_name;
    // Case is ignored as on Windows, and '*' also matches names that begin with a dot.
    if (fnmatch(st->pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
    struct stat sb{};
    // An entry that cannot be examined, such as a dangling link, is skipped and does not end the
    // search.
    if (stat((st->hostDir + "/" + name).c_str(), &sb) != 0) continue;
    Integer attr = AttrOf(sb);
    // Directories need faDirectory in the requested attributes; files are returned whatever was
    // requested.
    if ((attr & faDirectory) && !(f.ExcludeAttr & faDirectory)) continue;
    f.Name = name;
    f.Attr = attr;
    f.Size = sb.st_size;
    f.Time = ToDos(sb.st_mtime);
    return 0;
  }
  return ENOENT;
}
}  // namespace

void SetPathMapping(TPathMapper toHost, TPathMapper toWindows) {
  gToHost = toHost;
  gToWindows = toWindows;
}
std::string HostPathOf(const AnsiString& name) { return gToHost ? gToHost(name) : name; }
AnsiString WindowsPathOf(const std::string& hostPath) { return gToWindows ? gToWindows(hostPath) : hostPath; }

AnsiString Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring call uses up ap, so the formatting call needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminating NUL, which lands on the string's own terminator.
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  return out;
}

AnsiString UpperCase(const AnsiString& s) {
  AnsiString r = s;
  for (char& c : r) c = AsciiUpper(c);
  return r;
}
AnsiString LowerCase(const AnsiString& s) {
  AnsiString r = s;
  for (char& c : r) c = AsciiLower(c);
  return r;
}
AnsiString Trim(const AnsiString& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}
AnsiString IntToStr(Int64 v) { return std::to_string(v); }
AnsiString IntToHex(Int64 v, int digits) {
  // A negative 32-bit value shows its 32-bit pattern.
  std::uint64_t u = (v < 0 && v >= INT32_MIN) ? static_cast<std::uint32_t>(v) : static_cast<std::uint64_t>(v);
  static const char kHex[] = "0123456789ABCDEF";
  AnsiString r;
  // The test comes last so that 0 still yields one digit. digits is a minimum width: 255 with 4
  // gives "00FF", and longer results are not cut.
  do {
    r.insert(r.begin(), kHex[u & 15]);
    u >>= 4;
  } while (u);
  if (digits > 0 && static_cast<size_t>(digits) > r.size()) r.insert(0, static_cast<size_t>(digits) - r.size(), '0');
  return r;
}
Integer StrToInt(const AnsiString& s) {
  Integer v = 0;
  if (!ParseInt(s, v)) ConvertError(s);
  return v;
}
Integer StrToIntDef(const AnsiString& s, Integer def) {
  Integer v = 0;
  return ParseInt(s, v) ? v : def;
}

// The result is a 1-based position, with 0 for none, so it also equals the length up to and
// including the delimiter. For "C:\a\b.txt" it is 5, which splits the name into "C:\a\" and
// "b.txt" without further adjustment.
int LastDelimiter(const AnsiString& delims, const AnsiString& s) {
  for (size_t i = s.size(); i > 0; --i)
    if (delims.find(s[i - 1]) != AnsiString::npos) return static_cast<int>(i);
  return 0;
}
AnsiString ExtractFilePath(const AnsiString& name) { return name.substr(0, static_cast<size_t>(LastDelimiter("\\:", name))); }
AnsiString ExtractFileDir(const AnsiString& name) {
  size_t i = static_cast<size_t>(LastDelimiter("\\:", name));
  // The closing backslash is dropped unless it belongs to a root: "C:\a\b" gives "C:\a", but
  // "C:\b" keeps "C:\" because "C:" alone means something else.
  if (i > 1 && name[i - 1] == '\\' && name[i - 2] != '\\' && name[i - 2] != ':') --i;
  return name.substr(0, i);
}
AnsiString ExtractFileName(const AnsiString& name) { return name.substr(static_cast<size_t>(LastDelimiter("\\:", name))); }
AnsiString ExtractFileExt(const AnsiString& name) {
  // Separators are searched along with the dot, so a dot in a directory name does not count:
  // "a.b\c" has no extension.
  int i = LastDelimiter(".\\:", name);
  if (i > 0 && name[static_cast<size_t>(i) - 1] == '.') return name.substr(static_cast<size_t>(i) - 1);
  return "";
}
AnsiString ExtractFileDrive(const AnsiString& name) {
  if (name.size() >= 2 && name[1] == ':') return name.substr(0, 2);
  if (name.size() >= 2 && name[0] == '\\' && name[1] == '\\') {
    // \\server\share
    size_t j = 2;
    int seps = 0;
    while (j < name.size()) {
      // The second backslash after the leading pair ends the share name, so "\\srv\share\x" gives
      // "\\srv\share". With fewer separators the whole name is returned.
      if (name[j] == '\\' && ++seps == 2) break;
      ++j;
    }
    return name.substr(0, j);
  }
  return "";
}
AnsiString IncludeTrailingBackslash(const AnsiString& s) { return (!s.empty() && s.back() == '\\') ? s : s + "\\"; }

bool FileExists(const AnsiString& name) {
  if (name.empty()) return false;
  struct stat st{};
  return stat(HostPathOf(name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}
bool DirectoryExists(const AnsiString& name) {
  if (name.empty()) return false;
  struct stat st{};
  return stat(HostPathOf(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool CreateDir(const AnsiString& name) {
  std::string h = HostPathOf(name);
  return !h.empty() && mkdir(h.c_str(), 0777) == 0;
}
bool RemoveDir(const AnsiString& name) {
  std::string h = HostPathOf(name);
  return !h.empty() && rmdir(h.c_str()) == 0;
}
bool DeleteFile(const AnsiString& name) {
  std::string h = HostPathOf(name);
  struct stat st{};
  // lstat looks at a link itself, so a link is removed even when it points to a directory or to
  // nothing.
  if (h.empty() || lstat(h.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return unlink(h.c_str()) == 0;
}
bool RenameFile(const AnsiString& from, const AnsiString& to) {
  std::string a = HostPathOf(from), b = HostPathOf(to);
  struct stat st{};
  // POSIX rename would silently replace an existing file, so the target is tested first.
  if (stat(b.c_str(), &st) == 0) return false;  // never replaces
  return std::rename(a.c_str(), b.c_str()) == 0;
}
Integer FileGetAttr(const AnsiString& name) {
  struct stat st{};
  std::string h = HostPathOf(name);
  if (h.empty() || stat(h.c_str(), &st) != 0) return -1;
  return AttrOf(st);
}
Integer FileSetAttr(const AnsiString& name, Integer attr) {
  std::string h = HostPathOf(name);
  struct stat st{};
  if (h.empty() || stat(h.c_str(), &st) != 0) return Errno(errno);
  mode_t m = st.st_mode & 07777;
  // Read-only clears all write bits. Otherwise the owner's write bit is added only if no write bit
  // is left: 0444 becomes 0644's owner-writable form, while 0664 stays unchanged.
  if (attr & faReadOnly) m &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else if ((m & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) m |= S_IWUSR;
  if (chmod(h.c_str(), m) != 0) return Errno(errno);
  return 0;
}
Integer FileAge(const AnsiString& name) {
  struct stat st{};
  std::string h = HostPathOf(name);
  if (h.empty() || stat(h.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  // A time that no DOS date-time holds fails, as the conversion does on Windows.
  const Integer dos = ToDos(st.st_mtime);
  return dos == 0 ? -1 : dos;
}
// Both halves are encoded as a test first, because FileDateToDateTime ignores invalid fields.
// Month 0, day 0 and a seconds field of 30 or 31, meaning 60 or 62, are refused and leave unixTime
// untouched.
bool TryFileDateToUnixTime(Integer dosDate, Int64& unixTime) {
  const std::uint32_t v = static_cast<std::uint32_t>(dosDate);
  TDateTime d, t;
  if (!TryEncodeDate(static_cast<Word>(1980 + (v >> 25)), static_cast<Word>((v >> 21) & 15), static_cast<Word>((v >> 16) & 31), d) ||
      !TryEncodeTime(static_cast<Word>((v >> 11) & 31), static_cast<Word>((v >> 5) & 63), static_cast<Word>((v & 31) * 2), 0, t))
    return false;
  unixTime = FileDateToUnixTime(dosDate);
  return true;
}
Int64 FileDateToUnixTime(Integer dosDate) {
  TDateTime dt = FileDateToDateTime(dosDate);
  Word y, mo, d, h, mi, s, ms;
  DecodeDate(dt, y, mo, d);
  DecodeTime(dt, h, mi, s, ms);
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 makes mktime work out whether daylight saving applied on that date.
  tm.tm_isdst = -1;
  return mktime(&tm);
}
Integer FileSetDate(const AnsiString& name, Integer dosDate) {
  Int64 u = 0;
  if (!TryFileDateToUnixTime(dosDate, u)) return EINVAL;
  time_t t = static_cast<time_t>(u);
  struct utimbuf ub{t, t};
  std::string hp = HostPathOf(name);
  if (hp.empty() || utime(hp.c_str(), &ub) != 0) return Errno(errno);
  return 0;
}
AnsiString GetCurrentDir() {
  std::vector<char> buf(4096);
  if (!getcwd(buf.data(), buf.size())) return "";
  return WindowsPathOf(buf.data());
}
bool SetCurrentDir(const AnsiString& dir) {
  std::string h = HostPathOf(dir);
  return !h.empty() && chdir(h.c_str()) == 0;
}
// Names with a drive or a leading double backslash are returned unchanged, even "C:x". With "C:\a"
// current, "\x" becomes "C:\x" and "x" becomes "C:\a\x". Parts such as ".." are not resolved.
AnsiString ExpandFileName(const AnsiString& name) {
  if (name.size() >= 2 && (name[1] == ':' || (name[0] == '\\' && name[1] == '\\'))) return name;
  AnsiString cur = GetCurrentDir();
  if (!name.empty() && name[0] == '\\') return ExtractFileDrive(cur) + name;
  return IncludeTrailingBackslash(cur) + name;
}

Integer FindFirst(const AnsiString& path, Integer attr, TSearchRec& f) {
  // Ends a search still held by f, so FindHandle must be null or come from an earlier FindFirst.
  FindClose(f);
  AnsiString dir = ExtractFilePath(path);
  auto st = std::make_unique<FindState>();
  // Windows patterns know only '*' and '?'; "*.*" matches every name.
  AnsiString pat = ExtractFileName(path);
  if (pat == "*.*") pat.resize(1);  // "*"
  for (char c : pat) {
    // fnmatch gives brackets and backslashes a special meaning; escaping them makes them match as
    // plain characters.
    if (c == '[' || c == ']' || c == '\\') st->pattern += '\\';
    st->pattern += c;
  }
  st->hostDir = HostPathOf(dir.empty() ? AnsiString(".") : dir);
  if (st->hostDir.empty()) return ENOENT;
  st->dir = opendir(st->hostDir.c_str());
  if (!st->dir) return Errno(errno);
  f.ExcludeAttr = attr;  // the attributes asked for
  // From here f owns the state; on the earlier returns the unique_ptr frees it.
  f.FindHandle = st.release();
  Integer r = FindMatch(f);
  // A search without a match is closed at once, so FindClose is needed only after a result of 0.
  if (r != 0) FindClose(f);
  return r;
}
Integer FindNext(TSearchRec& f) { return FindMatch(f); }
void FindClose(TSearchRec& f) {
  delete static_cast<FindState*>(f.FindHandle);
  f.FindHandle = nullptr;
}

bool IsLeapYear(Word y) { return (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0); }
Word DaysInMonth(Word y, Word m) {
  static const Word days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0;
  return static_cast<Word>(days[m - 1] + ((m == 2 && IsLeapYear(y)) ? 1 : 0));
}
bool TryEncodeDate(Word y, Word m, Word d, TDateTime& out) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  Int64 days = 0;
  for (Word i = 1; i < m; ++i) days += DaysInMonth(y, i);
  Int64 yy = y - 1;
  // Counts days with 0001-01-01 as day 1, adding a leap day for every fourth year except centuries
  // not divisible by 400. Subtracting 693594 puts day 0 at 1899-12-30, so 1900-01-01 is 2.
  days += d + yy * 365 + yy / 4 - yy / 100 + yy / 400;
  out = static_cast<TDateTime>(days - 693594);
  return true;
}
bool TryEncodeTime(Word h, Word mi, Word s, Word ms, TDateTime& out) {
  if (h > 23 || mi > 59 || s > 59 || ms > 999) return false;
  // The time is a fraction of a day: 06:00 gives 0.25.
  out = (h * 3600000.0 + mi * 60000.0 + s * 1000.0 + ms) / 86400000.0;
  return true;
}
TDateTime EncodeDate(Word y, Word m, Word d) {
  TDateTime r;
  if (!TryEncodeDate(y, m, d, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}
TDateTime EncodeTime(Word h, Word mi, Word s, Word ms) {
  TDateTime r;
  if (!TryEncodeTime(h, mi, s, ms, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}
void DecodeDate(TDateTime dt, Word& y, Word& m, Word& d) {
  // Rounding down, not towards zero, matches DecodeTime: -0.25 is 18:00 on 1899-12-29.
  Int64 days = static_cast<Int64>(std::floor(dt)) + 693594;  // days since 0001-01-01, counting from 1
  if (days <= 0) {
    y = m = d = 0;
    return;
  }
  Int64 n = days - 1;
  Int64 y400 = n / 146097; n %= 146097;
  Int64 y100 = n / 36524; n %= 36524;
  // The last day of a 400-year cycle divides out as a fifth century, and the last day of a leap
  // year as a fifth year; both are moved back. For 2000-12-31, y100 comes out as 4 and becomes 3,
  // then y1 does the same, leaving n at 365, the 366th day.
  if (y100 == 4) { y100 = 3; n += 36524; }
  Int64 y4 = n / 1461; n %= 1461;
  Int64 y1 = n / 365; n %= 365;
  if (y1 == 4) { y1 = 3; n += 365; }
  y = static_cast<Word>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
  m = 1;
  while (n >= DaysInMonth(y, m)) {
    n -= DaysInMonth(y, m);
    ++m;
  }
  d = static_cast<Word>(n + 1);
}
void DecodeTime(TDateTime dt, Word& h, Word& mi, Word& s, Word& ms) {
  double frac = dt - std::floor(dt);
  // Rounding to the nearest millisecond hides the inexact binary fraction; truncation could show a
  // time one millisecond early.
  Int64 t = static_cast<Int64>(std::llround(frac * 86400000.0));
  // Rounding can reach a full day, which would give hour 24 while DecodeDate still reports the old
  // date, so the last millisecond is used.
  if (t >= 86400000) t = 86399999;
  h = static_cast<Word>(t / 3600000);
  mi = static_cast<Word>(t / 60000 % 60);
  s = static_cast<Word>(t / 1000 % 60);
  ms = static_cast<Word>(t % 1000);
}
TDateTime Now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  time_t t = system_clock::to_time_t(now);
  struct tm tm{};
  localtime_r(&t, &tm);
  // Taken from the same clock reading as the seconds, so the two belong together.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  TDateTime d = EncodeDate(static_cast<Word>(tm.tm_year + 1900), static_cast<Word>(tm.tm_mon + 1), static_cast<Word>(tm.tm_mday));
  return d + EncodeTime(static_cast<Word>(tm.tm_hour), static_cast<Word>(tm.tm_min), static_cast<Word>(tm.tm_sec), static_cast<Word>(ms));
}
Integer DateTimeToFileDate(TDateTime dt) {
  Word y, m, d, h, mi, s, ms;
  DecodeDate(dt, y, m, d);
  DecodeTime(dt, h, mi, s, ms);
  if (y < 1980 || y > 2107) return 0;
  return static_cast<Integer>((static_cast<std::uint32_t>(y - 1980) << 25) | (static_cast<std::uint32_t>(m) << 21) |
                              (static_cast<std::uint32_t>(d) << 16) | (static_cast<std::uint32_t>(h) << 11) |
                              (static_cast<std::uint32_t>(mi) << 5) | (static_cast<std::uint32_t>(s) / 2));
}
TDateTime FileDateToDateTime(Integer dosDate) {
  std::uint32_t v = static_cast<std::uint32_t>(dosDate);
  // An invalid half leaves its zero in place, so a bad date with a good time yields that time on
  // day 0.
  TDateTime d = 0, t = 0;
  TryEncodeDate(static_cast<Word>(1980 + (v >> 25)), static_cast<Word>((v >> 21) & 15), static_cast<Word>((v >> 16) & 31), d);
  TryEncodeTime(static_cast<Word>((v >> 11) & 31), static_cast<Word>((v >> 5) & 63), static_cast<Word>((v & 31) * 2), 0, t);
  return d + t;
}

DWORD GetTickCount() {
  struct timespec ts{};
  // The monotonic clock is not moved by setting the system time, so differences between two calls
  // stay meaningful.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<DWORD>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

AnsiString SysErrorMessage(int code) {
  char buf[256];
  // This form of strerror_r may return a fixed string and leave buf unused, so the returned
  // pointer must be read, not buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? s : "";
}
