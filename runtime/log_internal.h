// The log's records and file writer, shared by log.cc, log_write.cc, their
// tests and the benchmarks. Not for other modules.
#pragma once

#include <apr_time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/locked_file.h"
#include "runtime/log.h"
#include "runtime/orva_thread.h"

constexpr const char* kLogSyslogPrefix = "Orvantide: log thread";

struct LogHandleRec {
  OrvaThread worker = nullptr;  // log thread, queue, pool; userMutex guards the file
  int32_t mask = 0;
  int32_t labelLen = 0;
  char* label = nullptr;        // malloc'd; null until logSetLabel
  char* path = nullptr;         // malloc'd
  uint32_t sizeLimit = 0;       // 0: never rotate
  int32_t queueLen = 0;
  int fd = -1;                  // the log file, owned; -1 once closed
  apr_time_t (*copyTime)() = apr_time_now;  // names the rotated copies; tests fix it
  int64_t lockedSize = 0;       // file size found by logLock's seek to the end
  FileLock fileLock;            // held from logLock to logUnlock
  // The log thread starts with the first queued record, not in logOpen: a
  // run that logs nothing (the default level on success) never pays for it.
  std::atomic<bool> writerStarted{false};
  std::mutex writerStart;       // one producer starts it
};

struct LogRecord {
  uint64_t threadId = 0;
  char* text = nullptr;         // malloc'd, header to trailing newline
  int32_t textLen = 0;
  LogHandle handle = nullptr;
};

void freeLogRecord(LogRecord* record);

// Takes the user mutex, then an exclusive flock, then seeks to the end.
int logLock(LogHandle h);
int logUnlock(LogHandle h);
// Writes one record under the locks, rotating the file first when it has
// reached the size limit.
int logTruncation(LogHandle h, const LogRecord* record);
// Writes bytes at the end of the file; the caller holds the locks.
int logWriteLocked(LogHandle h, const char* text, size_t len);
