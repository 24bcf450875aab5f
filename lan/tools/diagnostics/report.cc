#include "lan/tools/diagnostics/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lan/tools/diagnostics/step_result.h"
#include "lan/tools/diagnostics/progress.h"

namespace sitediag {

std::string reportPath(const char* name) { return std::string(kCollectionDir) + name; }

int createFresh(const std::string& path) {
  // A leftover or planted entry goes first; if it cannot, the exclusive open fails.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  // The umask may only have taken bits away; the mode is exact all the same.
  if (fd >= 0 && fchmod(fd, kFileMode) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

File openRegular(const char* path) {
  // Non-blocking, so that a FIFO without a writer cannot hold the open.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return File();
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return File();
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* f = fdopen(fd, "rb");
  if (!f) close(fd);
  return File(f);
}

unsigned char entryType(const std::string& dir, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st;
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += e->d_name;
  if (lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
  return static_cast<unsigned char>(IFTODT(st.st_mode));
}

unsigned char entryTypeAt(int dirFd, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st;
  if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return static_cast<unsigned char>(IFTODT(st.st_mode));
}

namespace {

int openAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

}  // namespace

File openReport(const char* name, bool append) {
  std::string path = reportPath(name);
  int fd = append ? openAppend(path) : createFresh(path);
  FILE* f = fd >= 0 ? fdopen(fd, append ? "a" : "w") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    noteReportNotCreated();
    progressClear();
    printf("File open error for %s, continuing...\n", path.c_str());
    progressRedraw();
  }
  return File(f);
}

void writeHeader(FILE* report) {
  time_t now = time(nullptr);
  char buf[64];
  if (!ctime_r(&now, buf)) snprintf(buf, sizeof buf, "?\n");
  fprintf(report, "%s\n", buf);
}

void writeHostLine(FILE* report) {
  struct utsname u;
  if (uname(&u) != 0) {
    fprintf(report, "uname error, continuing...\n");
    return;
  }
  fprintf(report, "%s %s %s %s %s\n\n", u.sysname, u.nodename, u.release, u.version, u.machine);
}

void copyStream(FILE* in, FILE* report) {
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, n, report);
}

void noteCopyFailure(const char* src, const char* dest, int err) {
  // A source that is missing, or not a regular file, is left out on purpose.
  if (src && (err == ENOENT || err == EINVAL)) return;
  noteFailure(std::string("copy of ") + (src ? src : "/dev/null") + " to " + dest + " failed: " + strerror(err));
}

void copyFile(const char* src, const char* dest, FILE* report, CopyTransform transform) {
  File in = openRegular(src);
  if (!in) {
    noteCopyFailure(src, dest, errno);
    fprintf(report, "failure to open %s, continuing...\n", src);
    return;
  }
  int fd = createFresh(dest);
  File out(fd >= 0 ? fdopen(fd, "wb") : nullptr);
  if (!out) {
    noteCopyFailure(nullptr, dest, errno);
    if (fd >= 0) close(fd);
    fprintf(report, "failure to open %s, continuing...\n", dest);
    return;
  }
  if (transform) {
    std::string text;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) text.append(buf, n);
    std::string changed = transform(text);
    fwrite(changed.data(), 1, changed.size(), out.get());
  } else {
    copyStream(in.get(), out.get());
  }
  // A short copy (a read error, a full disk) is no copy.
  errno = EIO;
  if (ferror(in.get()) || fflush(out.get()) != 0 || ferror(out.get())) noteCopyFailure(nullptr, dest, errno);
}

void makeMarker(const char* dest, FILE* report) {
  Fd fd(createFresh(dest));
  if (!fd) {
    noteCopyFailure(nullptr, dest, errno);
    fprintf(report, "failure to open %s, continuing...\n", dest);
  }
}

bool nameEndsWith(const char* name, const char* suffix) {
  const char* p = strstr(name, suffix);
  return p && p[strlen(suffix)] == '\0';
}

bool pathExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

}  // namespace sitediag
