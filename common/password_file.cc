#include "common/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/file_io.h"

namespace {

// Reads until a newline, end of file or limit bytes, whichever comes first.
// A shared descriptor is read a byte at a time: what follows the line (the
// next password, a caller's data) stays for the next reader.
ssize_t readLine(int fd, char* buf, size_t limit, bool shared) {
  size_t got = 0;
  while (got < limit) {
    ssize_t n = read(fd, buf + got, shared ? 1 : limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    bool line = memchr(buf + got, '\n', static_cast<size_t>(n)) != nullptr;
    got += static_cast<size_t>(n);
    if (line) break;
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

bool readPasswordFile(const char* path, size_t maxLength, SecretString* password, std::string* why) {
  bool fromStdin = strcmp(path, "-") == 0;
  std::string shown = fromStdin ? std::string("on standard input") : std::string(path);
  UniqueFd owned;
  int fd = STDIN_FILENO;
  if (!fromStdin) {
    int err = openRegular(path, O_RDONLY | O_NOFOLLOW, 0, &owned);
    if (err == EINVAL) {
      *why = "password file " + shown + " is not a regular file";
      return false;
    }
    if (err != 0) {
      *why = "cannot open password file " + shown + ": " + strerror(err);
      return false;
    }
    fd = owned.get();
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      *why = "cannot read password file " + shown + ": " + strerror(errno);
      return false;
    }
    if (st.st_mode & 077) {
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      *why = "password file " + shown + " is accessible by others (mode " + mode +
             "); it must be readable by its owner only (chmod 600)";
      return false;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
      *why = "password file " + shown + " belongs to another user";
      return false;
    }
  }
  // Room for the longest password, its newline and one byte that shows it too long.
  std::vector<char> buf(maxLength + 2);
  struct Wipe {
    std::vector<char>& b;
    ~Wipe() { wipeBytes(b.data(), b.size()); }
  } wipe{buf};
  ssize_t n = readLine(fd, buf.data(), buf.size(), fromStdin);
  if (n < 0) {
    *why = "cannot read password " + std::string(fromStdin ? "" : "file ") + shown + ": " + strerror(errno);
    return false;
  }
  size_t len = static_cast<size_t>(n);
  if (const void* nl = memchr(buf.data(), '\n', len)) len = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
  if (len == 0 || len > maxLength || memchr(buf.data(), '\0', len)) {
    *why = "password " + std::string(fromStdin ? "" : "file ") + shown + " must hold one line of 1 to " +
           std::to_string(maxLength) + " characters";
    return false;
  }
  password->assign(std::string_view(buf.data(), len));
  return true;
}
