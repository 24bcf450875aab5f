// The standard descriptors of every program: open before anything else is,
// and standard output checked at the end. libc only.
#pragma once

// Puts /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no
// log, lock or configuration file opened later becomes one of them. Call it
// first in main. The direction is the opposite of the descriptor's use (0
// write-only, 1 and 2 read-only), as glibc does for set-user-id programs: a
// program started with stdout closed still fails to write its output, and
// closeStdout says so, instead of the output vanishing into /dev/null.
// Returns 0, or errno when a descriptor could not be opened (the caller
// should stop).
int sanitiseStdFds();

// Flushes and closes standard output, as coreutils' close_stdout does at
// exit. Returns 0 when everything written arrived, or when the reader closed
// the pipe early (EPIPE: `| head -1` is no error); otherwise the errno of the
// lost write (EIO when the stream lost it without one).
int closeStdout();

// closeStdout, and on failure the one line "PROGRAM: write error on standard
// output: REASON" on stderr. Returns true when stdout was fine.
bool stdoutWritten(const char* program);
