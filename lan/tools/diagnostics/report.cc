#include "lan/tools/diagnostics/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace sitediag {

std::string reportPath(const char* name) { return std::string(kCollectionDir) + name; }

int createFresh(const std::string& path, mode_t mode) {
  // A leftover or planted entry goes first; if it cannot, the exclusive open fails.
  unlink(path.c_str());
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
    printf("File open error for %s, continuing...\n", path.c_str());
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

void copyFile(const char* src, const char* dest, FILE* report) {
  File in(fopen(src, "rbe"));
  if (!in) {
    fprintf(report, "failure to open %s, continuing...\n", src);
    return;
  }
  int fd = createFresh(dest);
  File out(fd >= 0 ? fdopen(fd, "wb") : nullptr);
  if (!out) {
    if (fd >= 0) close(fd);
    fprintf(report, "failure to open %s, continuing...\n", dest);
    return;
  }
  copyStream(in.get(), out.get());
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
