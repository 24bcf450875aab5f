// The log thread's side: locking the shared file, writing one record, and
// rotating the file into time-stamped copies when it reaches its limit.
#include <apr_fnmatch.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "build_settings.h"
#include "runtime/log_internal.h"
#include "runtime/mem_pool.h"
#include "common/result_code.h"
#include "runtime/trace.h"
#include "common/unique_handle.h"

namespace {

constexpr size_t kCopyChunk = 8192;

std::string errorText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // GNU flavour: returns the text
}

void writeRotationError(LogHandle h, const char* text, const char* name) {
  std::string line = std::string("<logRotationError>") + text + (name ? name : "") + "</logRotationError>\n";
  logWriteLocked(h, line.data(), line.size());
}

void writeCopyError(LogHandle h, const char* text, int err) {
  std::string line = std::string("<logCopyError>") + text + " (" + errorText(err) + ")</logCopyError>\n";
  logWriteLocked(h, line.data(), line.size());
}

std::string directoryPart(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Deletes the oldest copies (by inode-change time) until two are left.
void deleteOldestCopies(LogHandle h, apr_pool_t* scratch) {
  std::string pattern = std::string(h->path) + "_*";
  apr_array_header_t* names = nullptr;
  if (apr_match_glob(pattern.c_str(), &names, scratch) != APR_SUCCESS || !names) {
    writeRotationError(h, "File glob error, skipping delete_oldest_log", nullptr);
    return;
  }
  std::string dir = directoryPart(h->path);
  std::vector<std::string> matches;
  for (int i = 0; i < names->nelts; ++i) matches.push_back(dir + APR_ARRAY_IDX(names, i, const char*));
  const int n = static_cast<int>(matches.size());
  for (int pass = 0; pass < n - 2; ++pass) {
    struct timespec oldest;
    clock_gettime(CLOCK_REALTIME, &oldest);
    int victim = -1;
    for (int i = 0; i < n; ++i) {
      // The name itself, never what a link there points to: opening it would
      // follow a link, and block on a FIFO.
      struct stat st;
      if (lstat(matches[i].c_str(), &st) != 0) {
        // Gone already (an earlier pass, or another process rotating).
        ORVA_TRACE_MSG(LVL_ERROR, h, "%s: %d - %s - %s", errorText(errno).c_str(), matches[i].c_str());
        continue;
      }
      if (st.st_ctim.tv_sec < oldest.tv_sec ||
          (st.st_ctim.tv_sec == oldest.tv_sec && st.st_ctim.tv_nsec < oldest.tv_nsec)) {
        oldest = st.st_ctim;
        victim = i;
      }
    }
    if (victim < 0) victim = 0;
    if (unlink(matches[victim].c_str()) != 0 && errno != ENOENT)
      writeRotationError(h, "File delete error for ", matches[victim].c_str());
  }
}

struct CopyFailure {
  const char* syslogText;
  const char* lineText;
};

// Copies the whole log into path_<microseconds>. Returns nullptr on success,
// else the failure, with *err set and a partial copy removed.
const CopyFailure* copyLog(LogHandle h, int* err) {
  static const CopyFailure kOpen{"Error opening log copy file, skipping log truncate.",
                                 "Error opening log copy file, skipping log truncate"};
  static const CopyFailure kRewind{"Error rewinding log, skipping log truncate.",
                                   "Error rewinding log, skipping log truncate"};
  static const CopyFailure kRead{"Error reading log, skipping log truncate.",
                                 "Error reading log, skipping log truncate"};
  static const CopyFailure kWrite{"Error writing to log copy, skipping log truncate.",
                                  "Error writing to log copy, skipping log truncate"};

  char copyPath[4096];
  snprintf(copyPath, sizeof copyPath, "%s_%lld", h->path, static_cast<long long>(h->copyTime()));
  // A new file only: whatever already has the name (a link planted there
  // above all) is neither followed nor truncated; the rotation is skipped.
  UniqueFd copy(open(copyPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) {
    *err = errno;
    return &kOpen;
  }
  const CopyFailure* failure = nullptr;
  if (lseek(h->fd, 0, SEEK_SET) != 0) {
    *err = errno;
    failure = &kRewind;
  }
  char buf[kCopyChunk];
  while (!failure) {
    ssize_t got = read(h->fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *err = errno;
      failure = &kRead;
      break;
    }
    if (got == 0) break;
    for (ssize_t off = 0; off < got;) {
      ssize_t put = write(copy.get(), buf + off, static_cast<size_t>(got - off));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        *err = put < 0 ? errno : ENOSPC;
        failure = &kWrite;
        break;
      }
      off += put;
    }
  }
  if (!failure && copy.reset() != 0) {  // a late write error shows at close
    *err = errno;
    failure = &kWrite;
  }
  if (failure) {
    copy.reset();
    unlink(copyPath);
  }
  return failure;
}

// Rotation with the locks held. Returns 0, or a code when the record must
// not be written.
int rotate(LogHandle h) {
  apr_pool_t* raw = nullptr;
  int rc = memPoolCreate(&raw, nullptr, 16, nullptr);
  if (rc != RC_OK) {
    ORVA_TRACE_MSG(LVL_ERROR, h, "%s: %d");
    return rc;
  }
  AprPool scratch(raw);
  deleteOldestCopies(h, scratch.get());

  int err = 0;
  const CopyFailure* f = copyLog(h, &err);
  // The copy read from the start; whatever follows goes at the end.
  lseek(h->fd, 0, SEEK_END);
  if (f) {
    reportToSyslog(LOG_ERR, kLogSyslogPrefix, f->syslogText);
    reportToSyslog(LOG_ERR, kLogSyslogPrefix, errorText(err).c_str());
    writeCopyError(h, f->lineText, err);
    return RC_OK;  // the log keeps its content; the record still goes in
  }
  scratch.reset();
  if (ftruncate(h->fd, 0) != 0 || lseek(h->fd, 0, SEEK_SET) != 0) return RC_LOG_FILE;
  char line[256];
  int n = snprintf(line, sizeof line, "<logTruncated>%lu: %s %s %s</logTruncated>\n",
                   static_cast<unsigned long>(apr_time_now()), ORVA_VERSION_TEXT, ORVA_VERSION_TEXT,
                   ORVA_REVISION_TEXT);
  logWriteLocked(h, line, static_cast<size_t>(n));
  return RC_OK;
}

}  // namespace

int logLock(LogHandle h) {
  if (apr_thread_mutex_lock(h->worker->userMutex) != APR_SUCCESS) return RC_LOG_LOCK;
  // The log thread and the thread that opens and closes the log share the
  // file: the mutex orders them, the flock orders the processes.
  if (h->fileLock.take(h->fd, LOCK_EX) != 0) {
    apr_thread_mutex_unlock(h->worker->userMutex);
    return RC_LOG_LOCK;
  }
  off_t end = lseek(h->fd, 0, SEEK_END);
  if (end < 0) {
    (void)h->fileLock.release();
    apr_thread_mutex_unlock(h->worker->userMutex);
    return RC_LOG_SEEK;
  }
  h->lockedSize = end;
  return RC_OK;
}

int logUnlock(LogHandle h) {
  int rc = h->fileLock.release();
  apr_thread_mutex_unlock(h->worker->userMutex);
  return rc == 0 ? RC_OK : RC_LOG_UNLOCK;
}

int logWriteLocked(LogHandle h, const char* text, size_t len) {
  ssize_t put;
  while ((put = write(h->fd, text, len)) < 0 && errno == EINTR) {
  }
  return put == static_cast<ssize_t>(len) ? RC_OK : RC_LOG_WRITE;
}

int logTruncation(LogHandle h, const LogRecord* record) {
  int rc = logLock(h);
  if (rc != RC_OK) return rc;
  // Under the lock the end found by logLock is the file's size: no stat
  // call per record.
  if (h->sizeLimit != 0) {
    if (static_cast<uint64_t>(h->lockedSize) >= h->sizeLimit) {
      try {
        rc = rotate(h);
      } catch (const std::bad_alloc&) {
        rc = RC_MEMORY;
      }
      if (rc != RC_OK) {
        logUnlock(h);
        return rc;
      }
    }
  }
  rc = logWriteLocked(h, record->text, static_cast<size_t>(record->textLen));
  logUnlock(h);
  return rc == RC_OK ? RC_OK : RC_LOG_WRITE;
}
