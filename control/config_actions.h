// The two configuration-file actions of orvaControl. Both are refused
// (-5035) unless the logged-in user is exactly "admin".
#pragma once

#include <cstdio>

#include "runtime/log.h"

struct ActionResult;
struct ControlArgs;
struct Dargs;

// Prints "<status>+<file text>\n", where status is "Daemon running\n",
// "Daemon not running\n" or "Daemon status undetermined\n" (from
// "systemctl is-active orvadaemon") and the file text is the configuration
// file as read again now, or "Invalid config\n" when that text does not
// begin with "<". Returns 0, -5035, -5004 (the status command cannot be
// started), or the code of the second read (after printing).
int ReadConfig(ControlArgs* args, LogHandle log);
// Writes the configuration record into the file: the code of
// writeDaemonConfig, or -5035.
int WriteConfig(ControlArgs* args, LogHandle log);

// The same with their inputs spelled out, for callers without ControlArgs.
int readConfigAction(const char* loginUser, Dargs* dargs, FILE* out, LogHandle log);
int writeConfigAction(const char* loginUser, Dargs* dargs, LogHandle log);

// The actions' results, typed, printing nothing: ReadConfig's state, file
// text and settings (after a failed second read, the text only);
// WriteConfig's outcome, with dryRun everything but the write
// (writeDaemonConfig's dry run). Each returns r->code.
int readConfigResult(const char* loginUser, Dargs* dargs, ActionResult* r, LogHandle log);
int writeConfigResult(const char* loginUser, Dargs* dargs, bool dryRun, ActionResult* r, LogHandle log);
