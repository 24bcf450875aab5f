// The trace log of orvaControl: records are formatted by the caller, queued,
// and written by one log thread under a whole-file lock, with size-based
// rotation into time-stamped copies.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "runtime/log_handle.h"

// Level below 1: *handle = nullptr and 0 (logging off). On any failure
// *handle is null too, so the caller can simply run without a log.
// A symbolic link at path is refused (-3078), as with O_NOFOLLOW.
// Opens the file and writes the start line; the log thread starts with the
// first record queued.
int logOpen(LogHandle* handle, uint32_t sizeLimit, int32_t queueLen, int32_t level, const char* path);
int logSetLabel(const char* label, LogHandle handle);
// Never waits for the file; a full queue drops the record (-3000).
int logMessage(int32_t level, LogHandle handle, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Sets the log file's mode through a descriptor, never by name: the open
// log's own, or else the file at path opened without following a symbolic
// link, so that a link at the log's name passes the mode on to nothing.
// 0 or -3501.
int logSetMode(LogHandle handle, const char* path, mode_t mode);
// Stops the log thread, writes the records still queued, then the end line.
int logClose(LogHandle handle);
// One system-log message "prefix text"; nothing when either is null.
void reportToSyslog(int priority, const char* prefix, const char* text);
