/*
 * Wraps POSIX descriptors in File records. AssignFile sets the name, Reset or Rewrite opens the
 * mapped host path, the block, seek and size calls work on the handle, and CloseFile or
 * TryCloseFile ends its use. Most failures go through IoError, which raises; FileSetDate and
 * TryCloseFile report through their results instead.
 */
#include "platform/rtl/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

Byte FileMode = 2;

namespace {
[[noreturn]] void IoError(int code) {
  // Code 0 would read as success, so it becomes a general I/O error.
  if (code == 0) code = EIO;
  throw EInOutError("I/O error " + IntToStr(code), code);
}
constexpr int kNotOpen = 103;  // the run-time library's "file not open"
void CheckOpen(const File& f) {
  if (!f.IsOpen()) IoError(kNotOpen);
}
// A file with the read-only attribute cannot be opened for writing, even by
// root, whom the host would let through.
void DenyReadOnly(const std::string& hostPath) {
  struct stat st{};
  // A missing file passes, which lets Rewrite create it; directories and devices pass too.
  if (::stat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    IoError(EACCES);
}
}  // namespace

void AssignFile(File& f, const AnsiString& name) {
  f.Handle = -1;
  f.Name = name;
}

void Reset(File& f) {
  if (f.IsOpen()) TryCloseFile(f);
  int flags = FileMode == 0 ? O_RDONLY : FileMode == 1 ? O_WRONLY : O_RDWR;
  std::string h = HostPathOf(f.Name);
  if (h.empty()) IoError(ENOENT);
  if (flags != O_RDONLY) DenyReadOnly(h);
  int fd = ::open(h.c_str(), flags | O_CLOEXEC);
  if (fd < 0) IoError(errno);
  struct stat st{};
  // A directory can be opened read only by open(), so it has to be refused here, and the
  // descriptor closed before raising.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    IoError(EISDIR);
  }
  f.Handle = fd;
}

void Rewrite(File& f) {
  if (f.IsOpen()) TryCloseFile(f);
  std::string h = HostPathOf(f.Name);
  if (h.empty()) IoError(ENOENT);
  DenyReadOnly(h);
  int fd = ::open(h.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) IoError(errno);
  f.Handle = fd;
}

void BlockRead(File& f, void* buf, Integer count, Integer& result) {
  CheckOpen(f);
  result = 0;
  auto* p = static_cast<char*>(buf);
  // read() may deliver fewer bytes than asked, so it is repeated until count is reached or it
  // returns 0 at the end of the file. An interrupted call is simply retried. A result below count
  // without an exception therefore means end of file.
  while (result < count) {
    ssize_t n = ::read(f.Handle, p + result, static_cast<size_t>(count - result));
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError(errno);
    }
    if (n == 0) break;
    result += static_cast<Integer>(n);
  }
}
void BlockRead(File& f, void* buf, Integer count) {
  Integer got = 0;
  BlockRead(f, buf, count, got);
  if (got != count) IoError(100);  // read beyond end of file
}
void BlockWrite(File& f, const void* buf, Integer count, Integer& result) {
  CheckOpen(f);
  result = 0;
  auto* p = static_cast<const char*>(buf);
  while (result < count) {
    ssize_t n = ::write(f.Handle, p + result, static_cast<size_t>(count - result));
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError(errno);
    }
    if (n == 0) break;
    result += static_cast<Integer>(n);
  }
}
void BlockWrite(File& f, const void* buf, Integer count) {
  Integer done = 0;
  BlockWrite(f, buf, count, done);
  if (done != count) IoError(101);  // disk write error
}
void Seek(File& f, Int64 pos) {
  CheckOpen(f);
  if (pos < 0 || ::lseek(f.Handle, pos, SEEK_SET) < 0) IoError(pos < 0 ? EINVAL : errno);
}
Int64 FilePos(File& f) {
  CheckOpen(f);
  off_t p = ::lseek(f.Handle, 0, SEEK_CUR);
  if (p < 0) IoError(errno);
  return p;
}
Int64 FileSize(File& f) {
  CheckOpen(f);
  struct stat st{};
  if (fstat(f.Handle, &st) != 0) IoError(errno);
  return st.st_size;
}
bool Eof(File& f) { return FilePos(f) >= FileSize(f); }
void CloseFile(File& f) {
  CheckOpen(f);
  int fd = f.Handle;
  // The handle is cleared before the close, so the record counts as closed even when that fails,
  // and a second close cannot hit a descriptor number that has been reused.
  f.Handle = -1;
  if (::close(fd) != 0) IoError(errno);
}
Integer FileSetDate(File& f, Integer dosDate) {
  if (!f.IsOpen()) return EBADF;
  Int64 u = 0;
  if (!TryFileDateToUnixTime(dosDate, u)) return EINVAL;
  struct timespec ts[2];
  // Access and modification time both get the converted value, in whole seconds.
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(u);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  return futimens(f.Handle, ts) == 0 ? 0 : errno;
}

bool TryCloseFile(File& f) {
  if (!f.IsOpen()) return false;
  int fd = f.Handle;
  f.Handle = -1;
  return ::close(fd) == 0;
}
