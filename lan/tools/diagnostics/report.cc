#include "lan/tools/diagnostics/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/file_io.h"

#include "lan/tools/diagnostics/messages.h"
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

File openRegularStream(const char* path) {
  UniqueFd fd;
  if (int err = ::openRegular(path, O_RDONLY, 0, &fd); err != 0) {
    errno = err;
    return File();
  }
  FILE* f = fdopen(fd.get(), "rb");
  if (f) fd.release();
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
    sayLegacyLine(stdout, "File open error for %s, continuing...\n", path.c_str());
  }
  return File(f);
}

void writeHeader(FILE* report) {
  time_t now = time(nullptr);
  char buf[64];
  if (!ctime_r(&now, buf)) snprintf(buf, sizeof buf, "%s\n", kUnknownTime);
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

namespace {

// One read of a copy; the buffer is the copy's only memory, whatever the size.
constexpr size_t kCopyChunk = 65536;

// The archive's name of a copy: dest's last component.
std::string copyName(const char* dest) {
  const char* slash = strrchr(dest, '/');
  return slash ? slash + 1 : dest;
}

// Reads up to n bytes (fewer only at the end of the file). 0 or an errno value.
int readSome(int fd, char* buf, size_t n, size_t* got) {
  for (;;) {
    ssize_t r = read(fd, buf, n);
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// The text a transform gets: at most limit + 1 bytes, so that one byte more
// says the source is over the limit without reading it all.
int readBounded(int fd, uint64_t limit, std::string* text) {
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, limit + 1 - text->size()));
    size_t got = 0;
    if (int e = readSome(fd, buf.data(), want, &got); e != 0) return e;
    if (got == 0) return 0;
    text->append(buf.data(), got);
    if (text->size() > limit) return 0;
  }
}

}  // namespace

TailCopy copyTail(int in, int out, uint64_t limit) {
  TailCopy r;
  struct stat st;
  if (fstat(in, &st) != 0) {
    r.error = errno;
    return r;
  }
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t start = size > limit ? size - limit : 0;
  if (start > 0 && lseek(in, static_cast<off_t>(start), SEEK_SET) < 0) {
    r.error = errno;
    return r;
  }
  std::string buf(kCopyChunk, '\0');
  uint64_t left = limit;
  // A window that starts right after a newline starts a line already.
  char before = '\n';
  bool first = start > 0 && pread(in, &before, 1, static_cast<off_t>(start - 1)) == 1 && before != '\n';
  char last = '\n';
  uint64_t skipped = 0;
  while (left > 0) {
    size_t got = 0;
    if (int e = readSome(in, buf.data(), static_cast<size_t>(std::min<uint64_t>(kCopyChunk, left)), &got); e != 0) {
      r.error = e;
      return r;
    }
    if (got == 0) break;
    left -= got;
    const char* p = buf.data();
    size_t n = got;
    if (first) {
      first = false;
      // A log is read by lines: the part line before the cut goes with it.
      const char* nl = static_cast<const char*>(memchr(p, '\n', n));
      if (nl && nl + 1 < p + n) {
        skipped = static_cast<uint64_t>(nl + 1 - p);
        n -= static_cast<size_t>(skipped);
        p = nl + 1;
      }
    }
    if (int e = writeAll(out, p, n); e != 0) {
      r.error = e;
      return r;
    }
    last = p[n - 1];
  }
  if (start == 0) return r;
  r.cut = start + skipped;
  std::string line = last == '\n' ? "" : "\n";
  line += std::string(kCopyCutLead) + std::to_string(r.cut) + kCopyCutRest;
  r.error = writeAll(out, line.data(), line.size());
  return r;
}

void copyFile(const char* src, const char* dest, FILE* report, CopyTransform transform, uint64_t limit) {
  File in = openRegularStream(src);
  if (!in) {
    noteCopyFailure(src, dest, errno);
    fprintf(report, "failure to open %s, continuing...\n", src);
    return;
  }
  Fd out(createFresh(dest));
  if (!out) {
    noteCopyFailure(nullptr, dest, errno);
    fprintf(report, "failure to open %s, continuing...\n", dest);
    return;
  }
  const int inFd = fileno(in.get());
  TailCopy copy;
  if (transform) {
    std::string text;
    copy.error = readBounded(inFd, limit, &text);
    if (copy.error == 0 && text.size() > limit) {
      struct stat st;
      copy.cut = fstat(inFd, &st) == 0 && static_cast<uint64_t>(st.st_size) > text.size()
                     ? static_cast<uint64_t>(st.st_size)
                     : text.size();
      copy.error = writeAll(out.get(), kCopyWithheld, strlen(kCopyWithheld));
    } else if (copy.error == 0) {
      std::string changed = transform(text);
      copy.error = writeAll(out.get(), changed.data(), changed.size());
    }
  } else {
    copy = copyTail(inFd, out.get(), limit);
  }
  if (copy.cut > 0) noteCutFile(copyName(dest), copy.cut);
  // A short copy (a read error, a full disk) is no copy.
  if (copy.error == 0 && out.reset() != 0) copy.error = errno;
  if (copy.error != 0) noteCopyFailure(nullptr, dest, copy.error);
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
