#include "runtime/log.h"

#include <apr_time.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "build_settings.h"
#include "runtime/log_internal.h"
#include "runtime/trace.h"
#include "common/result_code.h"
#include "common/unique_handle.h"

namespace {

constexpr char kHeader[] = "<logmessage type=\"%s\" gress=\"%s\" loglevel=%d thid=%llu, pid=%lu>";
constexpr char kTail[] = "</logmessage>\n";

int32_t maskForLevel(int32_t level) {
  if (level >= 4) return 63;
  return (1 << level) - 1;
}

void releaseHandle(LogHandle h) {
  if (!h) return;
  if (h->worker) destroyOrvaThread(&h->worker, nullptr);
  if (h->fd >= 0) close(h->fd);
  free(h->label);
  free(h->path);
  delete h;
}

void writeRecordOrComplain(LogHandle h, LogRecord* record) {
  if (h->fd >= 0 && logTruncation(h, record) < 0) {
    static const char kMsg[] = "logging queue\n";
    [[maybe_unused]] ssize_t ignored = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  }
  freeLogRecord(record);
}

void* APR_THREAD_FUNC logThreadMain(apr_thread_t*, void* arg) {
  LogHandle h = static_cast<LogHandle>(arg);
  for (;;) {
    void* item = nullptr;
    int32_t stop = 0;
    int rc = threadQueuePopWait(h->worker, &item, &stop, nullptr);
    if (stop) {
      // A record popped after the stop flag was set is written here, so that
      // logClose, which writes the rest, keeps the queue's order.
      if (item) writeRecordOrComplain(h, static_cast<LogRecord*>(item));
      break;
    }
    if (rc != RC_OK) break;
    if (item) writeRecordOrComplain(h, static_cast<LogRecord*>(item));
  }
  // Returning, not apr_thread_exit(): pthread_exit's forced unwind through
  // C++ frames trips AddressSanitizer, and nobody reads the exit status.
  return nullptr;
}

void writeQueuedRecord(void* item, LogHandle) {
  auto* record = static_cast<LogRecord*>(item);
  writeRecordOrComplain(record->handle, record);
}

}  // namespace

void freeLogRecord(LogRecord* record) {
  if (!record) return;
  free(record->text);
  delete record;
}

void reportToSyslog(int priority, const char* prefix, const char* text) {
  if (!prefix || !text) return;
  syslog(priority, "%s %s", prefix, text);
}

static int traceSink(int32_t level, LogHandle handle, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

int logOpen(LogHandle* handle, uint32_t sizeLimit, int32_t queueLen, int32_t level, const char* path) {
  if (!handle) return RC_INVALID_PARAM;
  *handle = nullptr;
  if (level < 1) return RC_OK;
  if (!path) return RC_LOG_FILE;
  setTraceSink(traceSink);

  LogHandle h = new (std::nothrow) LogHandleRec;
  if (!h) return RC_MEMORY;
  h->mask = maskForLevel(level);
  h->sizeLimit = sizeLimit;
  h->queueLen = queueLen;
  h->path = strdup(path);
  if (!h->path) {
    releaseHandle(h);
    return RC_MEMORY;
  }
  int rc = createOrvaThread(&h->worker, queueLen, nullptr);
  if (rc != RC_OK) {
    releaseHandle(h);
    return rc;
  }

  // Never through a symbolic link: one planted at the log's name would
  // receive the records, and the mode set later, in another file's stead.
  h->fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (h->fd < 0) {
    char err[256];
    reportToSyslog(LOG_ERR, kLogSyslogPrefix, strerror_r(errno, err, sizeof err));
    releaseHandle(h);
    return RC_LOG_OPEN;
  }

  char start[256];
  int n = snprintf(start, sizeof start, "<logstart>%lu: %s %s</logstart>\n",
                   static_cast<unsigned long>(apr_time_now()), ORVA_VERSION_TEXT, ORVA_REVISION_TEXT);
  rc = logLock(h);
  if (rc != RC_OK) {
    releaseHandle(h);
    return rc;
  }
  int wrc = logWriteLocked(h, start, static_cast<size_t>(n));
  if (logUnlock(h) != RC_OK) {
    releaseHandle(h);
    return RC_LOG_UNLOCK;
  }
  if (wrc != RC_OK) {
    releaseHandle(h);
    return RC_LOG_START;
  }

  *handle = h;
  return RC_OK;
}

int logSetLabel(const char* label, LogHandle handle) {
  if (!handle) return RC_OK;
  if (!label) return RC_LOG_HEADER;
  char* copy = strdup(label);
  if (!copy) return RC_MEMORY;
  free(handle->label);
  handle->label = copy;
  handle->labelLen = static_cast<int32_t>(strnlen(copy, INT32_MAX));
  return RC_OK;
}

// Starts the log thread for the record just queued. A failure leaves the
// record queued: the next record tries again, and logClose writes whatever
// is still waiting.
static int startWriter(LogHandle h) {
  std::lock_guard<std::mutex> guard(h->writerStart);
  if (h->writerStarted.load(std::memory_order_relaxed)) return RC_OK;
  int rc = startOrvaThread(h->worker, logThreadMain, h, nullptr);
  if (rc != RC_OK) {
    reportToSyslog(LOG_ERR, kLogSyslogPrefix, "Orvantide: log thread cannot be started.");
    return rc;
  }
  h->writerStarted.store(true, std::memory_order_release);
  return RC_OK;
}

// The formatting and queuing half of logMessage, kept out of line so that a
// masked-out call costs little more than the level test.
[[gnu::noinline]] static int queueRecord(int32_t level, LogHandle handle, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

int logMessage(int32_t level, LogHandle handle, const char* format, ...) {
  if (!handle || (level & handle->mask) == 0) [[likely]]
    return RC_OK;
  va_list ap;
  va_start(ap, format);
  int rc = queueRecord(level, handle, format, ap);
  va_end(ap);
  return rc;
}

// The trace records' way in (runtime/trace.h): the same record as logMessage.
static int traceSink(int32_t level, LogHandle handle, const char* format, va_list args) {
  if (!handle || (level & handle->mask) == 0) [[likely]]
    return RC_OK;
  return queueRecord(level, handle, format, args);
}

static int queueRecord(int32_t level, LogHandle handle, const char* format, va_list args) {
  va_list ap;
  va_copy(ap, args);
  int bodyLen = vsnprintf(nullptr, 0, format, ap);
  va_end(ap);

  const char* gress = (level & LVL_ENTRY) ? "in" : (level & LVL_EXIT) ? "out" : "none";
  const char* label = handle->label ? handle->label : "";
  auto threadId = static_cast<unsigned long long>(pthread_self());
  auto pid = static_cast<unsigned long>(getpid());
  int headerLen = snprintf(nullptr, 0, kHeader, label, gress, level, threadId, pid);

  size_t total = 0;
  if (bodyLen >= 0 && headerLen >= 0)
    total = static_cast<size_t>(headerLen) + static_cast<size_t>(bodyLen) + sizeof kTail - 1;
  CBuffer text(bodyLen < 0 || headerLen < 0 || total > INT32_MAX ? nullptr
                                                                 : static_cast<char*>(malloc(total + 1)));
  if (!text) {
    reportToSyslog(LOG_ERR, kLogSyslogPrefix, "Memory message error in logging");
    return RC_MEMORY;
  }
  char* p = text.get();
  snprintf(p, static_cast<size_t>(headerLen) + 1, kHeader, label, gress, level, threadId, pid);
  p += headerLen;
  va_copy(ap, args);
  vsnprintf(p, static_cast<size_t>(bodyLen) + 1, format, ap);
  va_end(ap);
  p += bodyLen;
  memcpy(p, kTail, sizeof kTail);  // with the terminating NUL

  auto* record = new (std::nothrow) LogRecord;
  if (!record) {
    reportToSyslog(LOG_ERR, kLogSyslogPrefix, "Memory error in logging");
    return RC_MEMORY;
  }
  record->threadId = threadId;
  record->text = text.release();
  record->textLen = static_cast<int32_t>(total);
  record->handle = handle;

  int rc = threadQueuePush(handle->worker, record, nullptr);
  if (rc == RC_OK) return handle->writerStarted.load(std::memory_order_acquire) ? RC_OK : startWriter(handle);
  freeLogRecord(record);
  if (rc == RC_QUEUE_FULL) {
    char msg[96];
    snprintf(msg, sizeof msg, "Orvantide: Max log queue len exceeded (%d)", handle->queueLen);
    reportToSyslog(LOG_ERR, kLogSyslogPrefix, msg);
    return RC_MEMORY;
  }
  reportToSyslog(LOG_ERR, kLogSyslogPrefix, "Orvantide: log queue error.");
  return rc;
}

int logClose(LogHandle handle) {
  if (!handle) return RC_OK;
  // The thread must be gone before anything it uses is released; what it
  // left queued is written here, in order, under the same locks.
  stopOrvaThread(handle->worker, nullptr);
  threadQueueDrain(handle->worker, writeQueuedRecord, nullptr);
  if (handle->fd >= 0) {
    char end[64];
    int n = snprintf(end, sizeof end, "<logend>%lu</logend>\n", static_cast<unsigned long>(apr_time_now()));
    if (logLock(handle) == RC_OK) {
      logWriteLocked(handle, end, static_cast<size_t>(n));
      logUnlock(handle);
    }
    close(handle->fd);
    handle->fd = -1;
  }
  releaseHandle(handle);
  return RC_OK;
}

int logSetMode(LogHandle handle, const char* path, mode_t mode) {
  if (handle && handle->fd >= 0) return fchmod(handle->fd, mode) == 0 ? RC_OK : RC_CHMOD;
  if (!path) return RC_CHMOD;
  // O_NONBLOCK: a FIFO at the name must not hold the run up.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  return fd && fchmod(fd.get(), mode) == 0 ? RC_OK : RC_CHMOD;
}
