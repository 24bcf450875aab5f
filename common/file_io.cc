/*
 * Loops that retry read(2), write(2) and their positional forms until the whole request is done,
 * an open that vets the descriptor with fstat before handing it out, and a file replacement built
 * on TempFile and writeAll. The positional helpers advance their own copy of the offset, so the
 * descriptor's offset never moves. replaceFile calls TempFile's create, then fchmod, write, close
 * and commit, in that order.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/temp_file.h"

int writeAll(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    // EINTR repeats the same request; any other negative count ends the loop with its errno.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int writeAllAt(int fd, const void* data, size_t len, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    at += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int readFull(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = ::read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENODATA;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

int readAllAt(int fd, off_t at, std::string* out, size_t limit) {
  char buf[8192];
  // *out is not cleared, so bytes it already holds count toward limit. With the default SIZE_MAX
  // the size never exceeds the limit, so only end of file or an error stops the loop.
  while (out->size() <= limit) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    try {
      out->append(buf, static_cast<size_t>(n));
    } catch (...) {
      return ENOMEM;
    }
    at += n;
  }
  return 0;
}

int openRegular(const char* path, int flags, mode_t mode, UniqueFd* out) {
  UniqueFd fd(::open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  // The type is checked while O_NONBLOCK is still set, so a FIFO or device is dropped here without
  // ever blocking.
  if (!S_ISREG(st.st_mode)) return EINVAL;
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  *out = std::move(fd);
  return 0;
}

int replaceFile(const char* path, const void* data, size_t len, mode_t mode, ReplaceStep* failed) {
  auto fail = [&](ReplaceStep s, int err) {
    if (failed) *failed = s;
    return err;
  };
  if (failed) *failed = ReplaceStep::None;
  TempFile file;
  int err = file.create(path);
  if (err != 0) return fail(ReplaceStep::Create, err);
  if (::fchmod(file.fd(), mode) != 0) return fail(ReplaceStep::Mode, errno);
  err = writeAll(file.fd(), data, len);
  // A failing close is reported as the Write step, like a failing write.
  if (err == 0) err = file.close();
  if (err != 0) return fail(ReplaceStep::Write, err);
  err = file.commit(path);
  if (err != 0) return fail(ReplaceStep::Rename, err);
  return 0;
}
