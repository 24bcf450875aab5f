#include "auth/user_pass.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>


#define PASS_IN(log) ((void)logMessage(LVL_ENTRY, (log), "%s: %d", __FILE_NAME__, __LINE__))
#define PASS_OUT(log, rc)                                                                        \
  ((rc) < 0 ? (void)logMessage(LVL_EXIT | LVL_ERROR, (log), "%s: %d (%d)", __FILE_NAME__, __LINE__, \
                               (int)(rc))                                                        \
            : (void)logMessage(LVL_EXIT, (log), "%s: %d", __FILE_NAME__, __LINE__))

namespace {

constexpr int kMemory = -5004;
constexpr int kFileLock = -5008;
constexpr int kRecordRead = -5011;
constexpr int kOpen = -5012;
constexpr int kInvalidFile = -5014;
constexpr int kPermission = -5015;
constexpr int kMissingFile = -5016;
constexpr int kUnknownUser = -5032;
constexpr int kBadPassword = -5033;
constexpr int kBadEntry = -5049;
constexpr size_t kSaltLength = 11;  // "$1$" and 8 salt characters
constexpr size_t kPaddedEnd = kUserPassRecordSize - 1;  // the last byte is the newline

const char* errText(int err, char* buf, size_t len) { return strerror_r(err, buf, len); }

// Reads exactly len bytes unless the file ends or fails first.
ssize_t readFull(int fd, void* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, static_cast<char*>(buf) + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

void dropRecords(UserPassStore* s) {
  std::free(s->records);
  s->records = nullptr;
  s->count = 0;
}

}  // namespace

const char* userPassRecordHash(const char* record, const char* user, bool* named) {
  *named = false;
  const void* end = std::memchr(record, '\0', kPaddedEnd);
  if (!end) return nullptr;
  size_t nameLen = static_cast<const char*>(end) - record;
  if (nameLen != std::strlen(user) || std::memcmp(record, user, nameLen) != 0) return nullptr;
  *named = true;
  const char* hash = record + nameLen + 1;
  const void* hashEnd = std::memchr(hash, '\0', kPaddedEnd - (nameLen + 1));
  if (!hashEnd || static_cast<size_t>(static_cast<const char*>(hashEnd) - hash) != kUserPassHashLength)
    return nullptr;
  return hash;
}

int createOrvaPass(const char* path, UserPassStore** store, LogHandle log) {
  PASS_IN(log);
  *store = nullptr;
  auto* s = new (std::nothrow) UserPassStore;
  if (!s) {
    PASS_OUT(log, kMemory);
    return kMemory;
  }
  try {
    s->path = path ? path : "";
  } catch (const std::bad_alloc&) {
    delete s;
    PASS_OUT(log, kMemory);
    return kMemory;
  }
  *store = s;
  PASS_OUT(log, 0);
  return 0;
}

int lockUserPass(UserPassStore* s, LogHandle log) {
  PASS_IN(log);
  char buf[128];
  // Read only and never created: this program does not write the file, and
  // a password file that appeared here would be open to everyone.
  int err = s->file.open(s->path, O_RDONLY, 0, LOCK_EX);
  if (err != 0) {
    const bool lock = s->file.lockFailed();
    const char* what = err == EINVAL && !lock ? "not a regular file" : errText(err, buf, sizeof buf);
    (void)logMessage(LVL_EXIT | LVL_ERROR, log, lock ? "%s: %d - %d:%s\n" : "%s: %d - %d:%s", __FILE_NAME__,
                     __LINE__, err, what);
    return lock ? kFileLock : kOpen;
  }
  PASS_OUT(log, 0);
  return 0;
}

int unlockUserPass(UserPassStore* s, LogHandle log) {
  PASS_IN(log);
  if (!s->file.isOpen()) {
    (void)logMessage(LVL_EXIT | LVL_ERROR, log, "%s: %d - not locked", __FILE_NAME__, __LINE__);
    return kFileLock;
  }
  int err = s->file.close();
  if (err != 0) {
    char buf[128];
    (void)logMessage(LVL_EXIT | LVL_ERROR, log, "%s: %d - %s", __FILE_NAME__, __LINE__, errText(err, buf, sizeof buf));
    return kFileLock;
  }
  PASS_OUT(log, 0);
  return 0;
}

int readUserPass(UserPassStore* s, LogHandle log) {
  PASS_IN(log);
  struct stat st {};
  if (::stat(s->path.c_str(), &st) != 0) {
    int rc = (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) ? kMissingFile
             : errno == EACCES                                              ? kPermission
                                                                            : kInvalidFile;
    PASS_OUT(log, rc);
    return rc;
  }
  int rc = lockUserPass(s, log);
  if (rc != 0) return rc;
  dropRecords(s);
  rc = [&]() -> int {
    int32_t count = 0;
    if (readFull(s->file.fd(), &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return kInvalidFile;
    // A negative count is a broken file, not a size to allocate.
    if (count < 0) return kInvalidFile;
    // Fewer records than counted: known from the file's size, before
    // allocating room for records that are not there.
    struct stat fst {};
    if (::fstat(s->file.fd(), &fst) != 0) return kInvalidFile;
    off_t present = fst.st_size - static_cast<off_t>(sizeof count);
    if (static_cast<off_t>(count) * static_cast<off_t>(kUserPassRecordSize) > present) return kRecordRead;
    if (count > 0) {
      s->records = static_cast<char*>(std::calloc(static_cast<size_t>(count), kUserPassRecordSize));
      if (!s->records) return kMemory;
    }
    for (int32_t i = 0; i < count; ++i) {
      if (readFull(s->file.fd(), s->records + static_cast<size_t>(i) * kUserPassRecordSize, kUserPassRecordSize) !=
          static_cast<ssize_t>(kUserPassRecordSize))
        return kRecordRead;
    }
    s->count = count;
    return 0;
  }();
  if (rc != 0) dropRecords(s);
  unlockUserPass(s, log);
  PASS_OUT(log, rc);
  return rc;
}

int findUserPass(const char* user, UserPassStore* s, const char** record, LogHandle log) {
  PASS_IN(log);
  *record = nullptr;
  if (!user || std::strlen(user) > kUserNameMax) {
    PASS_OUT(log, kUnknownUser);
    return kUnknownUser;
  }
  int rc = lockUserPass(s, log);
  if (rc != 0) return rc;
  rc = kBadEntry;
  for (int32_t i = 0; i < s->count; ++i) {
    const char* rec = s->records + static_cast<size_t>(i) * kUserPassRecordSize;
    bool named = false;
    const char* hash = userPassRecordHash(rec, user, &named);
    if (named) {
      *record = rec;
      rc = hash ? 0 : kBadEntry;
      break;
    }
  }
  unlockUserPass(s, log);
  PASS_OUT(log, rc);
  return rc;
}

int checkUserPass(const char* user, const char* password, UserPassStore* s, LogHandle log) {
  PASS_IN(log);
  const char* record = nullptr;
  int rc = findUserPass(user, s, &record, log);
  if (rc != 0) return rc;
  bool named = false;
  const char* hash = userPassRecordHash(record, user, &named);
  char salt[kSaltLength + 1];
  std::memcpy(salt, hash, kSaltLength);
  salt[kSaltLength] = '\0';
  // The work area is large; zero-filled means "not yet initialised".
  auto data = std::make_unique<crypt_data>();
  const char* computed = password ? crypt_r(password, salt, data.get()) : nullptr;
  rc = (computed && std::strcmp(computed, hash) == 0) ? 0 : kBadPassword;
  explicit_bzero(data.get(), sizeof *data);  // it held the password
  PASS_OUT(log, rc);
  return rc;
}

void freeUserPass(UserPassStore* s, LogHandle log) {
  if (!s) return;
  (void)log;
  std::free(s->records);
  delete s;
}
