// File I/O that every layer shares: whole writes and reads that survive
// signals and short counts, the open that refuses anything but a regular
// file, and the replacement of a file by a complete new one. libc and the
// C++ library only. Every function returns 0 or an errno value.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/unique_handle.h"

// Writes all len bytes at the descriptor's offset (write(2) again after EINTR
// and short counts). A write that makes no progress is EIO.
int writeAll(int fd, const void* data, size_t len);
// The same at a fixed offset (pwrite), leaving the descriptor's offset alone.
int writeAllAt(int fd, const void* data, size_t len, off_t at);
// Reads exactly len bytes at the descriptor's offset (read(2) again after
// EINTR and short counts); ENODATA when the file or pipe ends first.
int readFull(int fd, void* data, size_t len);
// Appends everything from offset `at` to the end of the file to *out (pread),
// or stops once *out holds more than limit bytes (a file larger than any
// text the caller expects is told apart without reading it all).
int readAllAt(int fd, off_t at, std::string* out, size_t limit = SIZE_MAX);

// Opens path and keeps the descriptor only for a regular file (EINVAL
// otherwise). The open does not block, so a FIFO without a writer or a
// device cannot hold it; the descriptor is blocking again afterwards.
// O_CLOEXEC and O_NOCTTY are always added; add O_NOFOLLOW to flags to
// refuse a symbolic link at the last component (ELOOP).
int openRegular(const char* path, int flags, mode_t mode, UniqueFd* out);

// Where replaceFile stopped.
enum class ReplaceStep : unsigned char { None, Create, Mode, Write, Rename };

// Replaces the directory entry path by a new file holding len bytes: a
// TempFile beside it (path + ".XXXXXX") given mode, written, closed and
// renamed over path. A
// reader sees the old text or the new, never a part. On failure nothing is
// left beside path, and *failed (when given) names the step. No fsync: a
// caller that needs the text on disk across a crash uses LockedFile.
int replaceFile(const char* path, const void* data, size_t len, mode_t mode, ReplaceStep* failed = nullptr);
