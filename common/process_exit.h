// The end of a short-lived program's run. libc only.
#pragma once

// True in builds made with AddressSanitizer or ThreadSanitizer.
bool sanitizedBuild();

// Ends the process with status once the run is complete (the log closed,
// standard output checked): every stdio stream still open is flushed, then
// _exit skips the libraries' teardown (the atexit handlers, the shared
// objects' destructors), which only gives back to the system what the
// process's end gives back anyway, and costs a request a noticeable share
// of its time. In sanitizer builds it returns, so that the caller's teardown
// runs and the leak check sees what is left.
void exitSkippingTeardown(int status);
