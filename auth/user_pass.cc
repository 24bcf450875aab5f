/*
 * Reads the daemon's password file into memory and checks a user's password against the MD5-crypt
 * hash in that user's record. A store is created empty by createOrvaPass and filled by
 * readUserPass. findUserPass and checkUserPass search it, and freeUserPass releases it. Each
 * reader and each search is bracketed by lockUserPass and unlockUserPass, so the file's exclusive
 * flock is held throughout. Records stay as raw 75-byte blocks and are parsed only when a name is
 * looked up. A new read first discards what an earlier read left.
 */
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

#include "common/file_io.h"
#include "common/result_code.h"
#include "runtime/trace.h"

namespace {

constexpr size_t kSaltLength = 11;  // "$1$" and 8 salt characters
constexpr size_t kPaddedEnd = kUserPassRecordSize - 1;  // the last byte is the newline

// Because the result is taken as a pointer, this is the GNU strerror_r, which returns the text to
// print, either placed in buf or a static string.
const char* errText(int err, char* buf, size_t len) { return strerror_r(err, buf, len); }

void dropRecords(UserPassStore* s) {
  std::free(s->records);
  s->records = nullptr;
  s->count = 0;
}

}  // namespace

const char* userPassRecordHash(const char* record, const char* user, bool* named) {
  *named = false;
  // The name ends at the first zero byte in the first 74 bytes. A record with no zero there has no
  // name and matches nobody.
  const void* end = std::memchr(record, '\0', kPaddedEnd);
  if (!end) return nullptr;
  size_t nameLen = static_cast<const char*>(end) - record;
  // Comparing lengths first keeps "adm" from matching "admin" and "admin" from matching "adminX".
  if (nameLen != std::strlen(user) || std::memcmp(record, user, nameLen) != 0) return nullptr;
  *named = true;
  const char* hash = record + nameLen + 1;
  // The search for the hash's terminator stops before the newline byte. For the name "admin" it
  // spans 74 - 6 = 68 bytes, and the terminator must fall exactly 34 bytes after the hash starts.
  const void* hashEnd = std::memchr(hash, '\0', kPaddedEnd - (nameLen + 1));
  if (!hashEnd || static_cast<size_t>(static_cast<const char*>(hashEnd) - hash) != kUserPassHashLength)
    return nullptr;
  return hash;
}

int createOrvaPass(const char* path, UserPassStore** store, LogHandle log) {
  ORVA_TRACE_IN(log);
  *store = nullptr;
  // nothrow new yields null instead of throwing, so running out of memory becomes a return code.
  auto* s = new (std::nothrow) UserPassStore;
  if (!s) {
    return ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
  }
  try {
    s->path = path ? path : "";
  } catch (const std::bad_alloc&) {
    delete s;
    return ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
  }
  *store = s;
  return ORVA_TRACE_EXIT(log, 0);
}

int lockUserPass(UserPassStore* s, LogHandle log) {
  ORVA_TRACE_IN(log);
  char buf[128];
  // Read only and never created: this program does not write the file, and
  // a password file that appeared here would be open to everyone.
  int err = s->file.open(s->path, O_RDONLY, 0, LOCK_EX);
  if (err != 0) {
    const bool lock = s->file.lockFailed();
    // EINVAL without a lock failure is taken to mean the open refused something that is not a
    // regular file.
    const char* what = err == EINVAL && !lock ? "not a regular file" : errText(err, buf, sizeof buf);
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, lock ? "%s: %d - %d:%s\n" : "%s: %d - %d:%s", err, what);
    return lock ? RC_DAEMON_LOCK : RC_DAEMON_OPEN;
  }
  return ORVA_TRACE_EXIT(log, 0);
}

int unlockUserPass(UserPassStore* s, LogHandle log) {
  ORVA_TRACE_IN(log);
  // A store with no open file was never locked, for example after a failed lockUserPass, so
  // unlocking it is reported as a lock error.
  if (!s->file.isOpen()) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - not locked");
    return RC_DAEMON_LOCK;
  }
  int err = s->file.close();
  if (err != 0) {
    char buf[128];
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - %s", errText(err, buf, sizeof buf));
    return RC_DAEMON_LOCK;
  }
  return ORVA_TRACE_EXIT(log, 0);
}

int readUserPass(UserPassStore* s, LogHandle log) {
  ORVA_TRACE_IN(log);
  struct stat st {};
  if (::stat(s->path.c_str(), &st) != 0) {
    // ENOENT, ENOTDIR and ENAMETOOLONG all mean there is no file at this path, whether the file, a
    // directory on the way, or the name's length is to blame. EACCES means a directory on the way
    // cannot be searched.
    int rc = (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) ? RC_DAEMON_PASS_MISSING
             : errno == EACCES                                              ? RC_DAEMON_PASS_PERMS
                                                                            : RC_DAEMON_PASS_INVALID;
    return ORVA_TRACE_EXIT(log, rc);
  }
  int rc = lockUserPass(s, log);
  if (rc != 0) return ORVA_TRACE_EXIT(log, rc);
  // Old records are discarded before reading, so a failed read can never leave an earlier read's
  // records behind.
  dropRecords(s);
  // The lambda gives every failure a single exit, so the records are dropped and the lock is
  // released on each path.
  rc = [&]() -> int {
    int32_t count = 0;
    if (readFull(s->file.fd(), &count, sizeof count) != 0) return RC_DAEMON_PASS_INVALID;
    // A negative count is a broken file, not a size to allocate.
    if (count < 0) return RC_DAEMON_PASS_INVALID;
    // Fewer records than counted: known from the file's size, before
    // allocating room for records that are not there.
    struct stat fst {};
    if (::fstat(s->file.fd(), &fst) != 0) return RC_DAEMON_PASS_INVALID;
    off_t present = fst.st_size - static_cast<off_t>(sizeof count);
    // For example, a count of 2 over a file of 4 + 75 bytes needs 150 bytes where only 75 are
    // present, giving RC_DAEMON_READ. Extra bytes after the counted records are ignored.
    if (static_cast<off_t>(count) * static_cast<off_t>(kUserPassRecordSize) > present) return RC_DAEMON_READ;
    if (count > 0) {
      s->records = static_cast<char*>(std::calloc(static_cast<size_t>(count), kUserPassRecordSize));
      if (!s->records) return RC_DAEMON_MEMORY;
    }
    for (int32_t i = 0; i < count; ++i) {
      if (readFull(s->file.fd(), s->records + static_cast<size_t>(i) * kUserPassRecordSize, kUserPassRecordSize) != 0)
        return RC_DAEMON_READ;
    }
    // count is set only after every record is read, so a partly filled block is never searched.
    s->count = count;
    return 0;
  }();
  if (rc != 0) dropRecords(s);
  unlockUserPass(s, log);
  return ORVA_TRACE_EXIT(log, rc);
}

int findUserPass(const char* user, UserPassStore* s, const char** record, LogHandle log) {
  ORVA_TRACE_IN(log);
  *record = nullptr;
  // The name is checked before locking, so a null or overlong name touches no file.
  if (!user || std::strlen(user) > kUserNameMax) {
    return ORVA_TRACE_EXIT(log, RC_DAEMON_UNKNOWN_USER);
  }
  int rc = lockUserPass(s, log);
  if (rc != 0) return ORVA_TRACE_EXIT(log, rc);
  // The result stays RC_DAEMON_PASS_ENTRY when no record carries the name, including when the
  // store holds none.
  rc = RC_DAEMON_PASS_ENTRY;
  for (int32_t i = 0; i < s->count; ++i) {
    const char* rec = s->records + static_cast<size_t>(i) * kUserPassRecordSize;
    bool named = false;
    const char* hash = userPassRecordHash(rec, user, &named);
    // The first record with the name decides. If its hash is malformed, a later record for the
    // same user is not tried.
    if (named) {
      *record = rec;
      rc = hash ? 0 : RC_DAEMON_PASS_ENTRY;
      break;
    }
  }
  unlockUserPass(s, log);
  return ORVA_TRACE_EXIT(log, rc);
}

int checkUserPass(const char* user, const char* password, UserPassStore* s, LogHandle log) {
  ORVA_TRACE_IN(log);
  const char* record = nullptr;
  int rc = findUserPass(user, s, &record, log);
  if (rc != 0) return ORVA_TRACE_EXIT(log, rc);
  bool named = false;
  // findUserPass returned 0, so this record's name matches and its hash is 34 characters long.
  // Parsing it again recovers the hash pointer.
  const char* hash = userPassRecordHash(record, user, &named);
  char salt[kSaltLength + 1];
  // The stored hash cut after its salt serves as crypt_r's setting, so a correct password rebuilds
  // the same 34 characters.
  std::memcpy(salt, hash, kSaltLength);
  salt[kSaltLength] = '\0';
  // The work area is large; zero-filled means "not yet initialised".
  auto data = std::make_unique<crypt_data>();
  // A null password counts as a mismatch. A null from crypt_r also ends as RC_DAEMON_BAD_PASSWORD.
  const char* computed = password ? crypt_r(password, salt, data.get()) : nullptr;
  rc = (computed && std::strcmp(computed, hash) == 0) ? 0 : RC_DAEMON_BAD_PASSWORD;
  explicit_bzero(data.get(), sizeof *data);  // it held the password
  return ORVA_TRACE_EXIT(log, rc);
}

void freeUserPass(UserPassStore* s, LogHandle log) {
  if (!s) return;
  (void)log;
  // free accepts the null records pointer of a store that was never read.
  std::free(s->records);
  delete s;
}
