// The actions of orvaControl: one per action option, each printing its own
// result lines on standard output and returning a result code for the common
// result step of the entry.
#pragma once

#include <apr_time.h>

#include <cstdint>
#include <string>

#include "runtime/log.h"
#include "control/control_args.h"

// The hand-over file picked up by the daemon host's scheduled job, and how
// long RunDiagnostics waits for it.
inline constexpr const char* kHandoverPath = "/tmp/file4DaemonCron";
inline constexpr int kHandoverWaitSeconds = 10;

// False when the chosen action lacks an option it needs (AddUser without
// AddUserName or AddUserPass, DeleteUser without AddUserName).
bool actionParamsPresent(const ControlArgs& args);

// Runs args->action (which must not be None) and returns its result code.
int runAction(ControlArgs* args, LogHandle log);

int AddUser(ControlArgs* args, LogHandle log);
int DeleteUser(ControlArgs* args, LogHandle log);
int GetDBInfo(ControlArgs* args, LogHandle log);
int ClearDB(ControlArgs* args, LogHandle log);
int UploadData(ControlArgs* args, LogHandle log);
int ExportDB(ControlArgs* args, LogHandle log);
int Login(ControlArgs* args, LogHandle log);
int GetDaemonTimeStamp(ControlArgs* args, LogHandle log);
int ListUsers(ControlArgs* args, LogHandle log);
int GetDaemonVersion(ControlArgs* args, LogHandle log);
int GetTZ(ControlArgs* args, LogHandle log);
int RunDiagnostics(ControlArgs* args, LogHandle log);

// The daemon's time (microseconds since the epoch) as apr_ctime shows it in
// local time: "Wed Dec 16 12:39:17 2026".
std::string formatDaemonTime(uint64_t usec);

// The abbreviation of the local time zone now, after tzset().
const char* currentZoneName();

// Writes password and a newline to path as a new 0600 file renamed over the
// old one. Refuses an existing path that is not a regular file of the running
// user with a single link. 0, or -3003 with *why set to a text without the
// password.
int writeHandoverFile(const char* path, const char* password, std::string* why);
