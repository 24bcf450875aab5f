// The actions of orvaControl: one per action option, each printing its own
// result lines on standard output and returning a result code for the common
// result step of the entry; runAction with a result gives the same typed,
// printing nothing, for either rendering (control/action_result.h).
#pragma once

#include <apr_time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "control/control_args.h"

// The hand-over file picked up by the daemon host's scheduled job, and how
// long RunDiagnostics waits for it.
inline constexpr const char* kHandoverPath = "/tmp/file4DaemonCron";
inline constexpr int kHandoverWaitSeconds = 10;

struct ActionResult;

// The options the chosen action needs and lacks ("--AddUserName"): AddUser
// needs AddUserName and AddUserPass, DeleteUser AddUserName.
std::vector<std::string> missingActionParams(const ControlArgs& args);
// Whether the action takes --DryRun (WriteConfig only).
bool actionTakesDryRun(ControlAction action);
// False when an action is chosen without an option it needs, or with
// --DryRun it does not take.
bool actionParamsPresent(const ControlArgs& args);

// Runs args->action (which must not be None) and returns its result code.
int runAction(ControlArgs* args, LogHandle log);
// The same without printing: the typed result in *r (r->code returned).
int runAction(ControlArgs* args, ActionResult* r, LogHandle log);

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
