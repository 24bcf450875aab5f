// The actions of orvaControl and their dispatch.
#include "control/actions.h"

#include <apr_time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "auth/control_login.h"
#include "common/file_io.h"
#include "common/result_code.h"
#include "common/secret.h"
#include "runtime/trace.h"
#include "common/unique_handle.h"
#include "control/action_result.h"
#include "control/config_actions.h"
#include "control/daemon_config.h"
#include "orvasoap/daemon_requests.h"

namespace {

// Each action fills its typed result and returns its code; printing is the
// caller's (printActionText, or the JSON document).
using ResultFn = int (*)(ControlArgs*, ActionResult*, LogHandle);

int addUserResult(ControlArgs* args, ActionResult* r, LogHandle log);
int deleteUserResult(ControlArgs* args, ActionResult* r, LogHandle log);
int getDBInfoResult(ControlArgs* args, ActionResult* r, LogHandle log);
int clearDBResult(ControlArgs* args, ActionResult* r, LogHandle log);
int uploadDataResult(ControlArgs* args, ActionResult* r, LogHandle log);
int exportDBResult(ControlArgs* args, ActionResult* r, LogHandle log);
int loginResult(ControlArgs* args, ActionResult* r, LogHandle log);
int daemonTimeResult(ControlArgs* args, ActionResult* r, LogHandle log);
int listUsersResult(ControlArgs* args, ActionResult* r, LogHandle log);
int daemonVersionResult(ControlArgs* args, ActionResult* r, LogHandle log);
int zoneResult(ControlArgs* args, ActionResult* r, LogHandle log);
int runDiagnosticsResult(ControlArgs* args, ActionResult* r, LogHandle log);

// Adapts readConfigResult, which takes the login user's name and dargs rather than ControlArgs, to
// the ResultFn shape so that the config actions sit in the same table as the rest. The login name
// is what decides there whether the file may be shown.
int readConfigFor(ControlArgs* args, ActionResult* r, LogHandle log) {
  return readConfigResult(args->controlUsername, args->dargs, r, log);
}
// Passes args->dryRun through. Only WriteConfig's row carries kTakesDryRun, so this is the one
// action that ever receives a true value from an accepted command line.
int writeConfigFor(ControlArgs* args, ActionResult* r, LogHandle log) {
  return writeConfigResult(args->controlUsername, args->dargs, args->dryRun, r, log);
}

// What an action needs beyond the login, checked after it: an option that
// must be given, or --DryRun, which only some actions take.
enum Need : uint8_t {
  // Bit flags, combined with | into ActionEntry::needs. The first two require an option to be
  // present; kTakesDryRun only permits one.
  kNeedsUserName = 1 << 0,  // --AddUserName
  kNeedsUserPass = 1 << 1,  // --AddUserPass (or --AddUserPassFile)
  kTakesDryRun = 1 << 2,
};

// One row of the dispatch table: the action, the function that fills its ActionResult, and its
// Need bits.
struct ActionEntry {
  ControlAction action;
  ResultFn run;
  uint8_t needs;
};

// In the order of ControlAction: the one place that says what each action
// runs and needs.
constexpr ActionEntry kActions[] = {
    {ControlAction::ReadConfig, readConfigFor, 0},
    {ControlAction::WriteConfig, writeConfigFor, kTakesDryRun},
    {ControlAction::AddUser, addUserResult, kNeedsUserName | kNeedsUserPass},
    {ControlAction::DeleteUser, deleteUserResult, kNeedsUserName},
    {ControlAction::GetDBInfo, getDBInfoResult, 0},
    {ControlAction::ClearDB, clearDBResult, 0},
    {ControlAction::UploadData, uploadDataResult, 0},
    {ControlAction::ExportDB, exportDBResult, 0},
    {ControlAction::Login, loginResult, 0},
    {ControlAction::GetDaemonTimeStamp, daemonTimeResult, 0},
    {ControlAction::ListUsers, listUsersResult, 0},
    {ControlAction::GetDaemonVersion, daemonVersionResult, 0},
    {ControlAction::GetTZ, zoneResult, 0},
    {ControlAction::RunDiagnostics, runDiagnosticsResult, 0},
};

// Checks that row i holds the action whose enum value is i. entryFor indexes by that value, so a
// reordered or inserted row would otherwise run another action's function. The static_assert below
// evaluates this at compile time.
constexpr bool tableInOrder() {
  for (size_t i = 0; i < std::size(kActions); ++i)
    if (static_cast<size_t>(kActions[i].action) != i) return false;
  return true;
}
static_assert(tableInOrder(), "kActions must follow ControlAction");

// Constant-time lookup by enum value. A value at or past the table's end gives null, which
// runAction turns into RC_INVALID_PARAM and missingActionParams into an empty list.
const ActionEntry* entryFor(ControlAction a) {
  auto i = static_cast<size_t>(a);
  return i < std::size(kActions) ? &kActions[i] : nullptr;
}

// Where and as whom every daemon request goes.
Endpoint daemonEndpoint(const ControlArgs* a) {
  // Every daemon request is made as the control login, to the given IP and the port held in dargs.
  return {a->controlDaemonIP, a->dargs->controlPort, a->controlUsername, a->controlPassword};
}

// One function per action, under its documented name: the typed result, printed as ever.
int runAndPrint(ControlAction action, ResultFn fn, ControlArgs* args, LogHandle log) {
  // A fresh result, so fields fn does not set keep their defaults (empty text, handoverWritten
  // true) when printed. The returned value is fn's return, which each result function makes equal
  // to r.code.
  ActionResult r;
  r.action = action;
  int rc = fn(args, &r, log);
  printActionText(r, stdout);
  return rc;
}

// Seconds since the epoch, to the microsecond, from the real-time clock.
double nowEpochSeconds() {
  struct timespec t {};
  clock_gettime(CLOCK_REALTIME, &t);
  // Example: tv_sec 1700000000 and tv_nsec 250000000 give 1700000000.25.
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Takes a reply text the daemon sent (null: none).
void takeText(ActionResult* r, const char* text) { r->text = text ? text : ""; }

int addUserResult(ControlArgs* args, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  // The name is recorded whatever the outcome, since printActionText names the user on both its
  // success line and its failure line.
  int rc = dAddUser(args->addUserName, args->addUserPass, daemonEndpoint(args), log);
  r->user = args->addUserName;
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int deleteUserResult(ControlArgs* args, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  int rc = dDeluser(args->addUserName, daemonEndpoint(args), log);
  r->user = args->addUserName;
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int getDBInfoResult(ControlArgs* args, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  // The daemon call allocates the reply. CBuffer releases it when the function returns, after
  // takeText has already copied it. A text still null after the call becomes "".
  char* text = nullptr;
  int rc = dGetDBInfo(&text, args->dbType, daemonEndpoint(args), log);
  CBuffer owned(text);
  takeText(r, text);
  r->store = args->dbType ? args->dbType : "";
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int clearDBResult(ControlArgs* args, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  // These three actions record only their code; the text mode prints nothing for them.
  int rc = dClearDB(args->dbType, args->dbStart, args->dbEnd, daemonEndpoint(args), log);
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int uploadDataResult(ControlArgs* args, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  int rc = dUploadData(args->dataFile, daemonEndpoint(args), log);
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int exportDBResult(ControlArgs* args, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  int rc = dExportDB(args->dbType, args->dbStart, args->dbEnd, daemonEndpoint(args), log);
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int loginResult(ControlArgs* args, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  // Checks the credentials against the work directory, not through daemonEndpoint. On success the
  // text mode prints the user; on failure it prints the code.
  int rc = controlLogin(args->dargs->workDir, args->controlUsername, args->controlPassword, log);
  r->user = args->controlUsername;
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int daemonTimeResult(ControlArgs* args, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  uint64_t usec = 0;
  // The local clock around the request bounds the moment the daemon read
  // its own: the skew is measured against the middle of that window.
  r->localBefore = nowEpochSeconds();
  // usec starts at 0, so a call that does not set it records 0. The text mode shows the time only
  // when the code is not negative.
  int rc = GetSystemDateTime(&usec, daemonEndpoint(args), log);
  r->localAfter = nowEpochSeconds();
  r->daemonUsec = usec;
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int listUsersResult(ControlArgs* args, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  char* text = nullptr;
  int rc = dListUser(&text, daemonEndpoint(args), log);
  CBuffer owned(text);
  takeText(r, text);
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int daemonVersionResult(ControlArgs* args, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  char* text = nullptr;
  int rc = dGetServerVersion(&text, daemonEndpoint(args), log);
  CBuffer owned(text);
  takeText(r, text);
  r->code = rc;
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int zoneResult(ControlArgs*, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  // Never touches args and never fails, so it can run with null args (the tests call
  // GetTZ(nullptr, nullptr)). The zone name is copied into a std::string at once.
  r->zone = currentZoneName();
  r->code = 0;
  return ORVA_TRACE_EXIT(log, 0, TraceCode::Compact);
}

int runDiagnosticsResult(ControlArgs* args, ActionResult* r, LogHandle log) {
  ORVA_TRACE_IN(log);
  std::string why;
  // A failed write leaves the code at 0. It only clears handoverWritten, which makes jsonCode
  // report RC_FILE_WRITE, and the message on standard error carries why, never the password.
  if (writeHandoverFile(kHandoverPath, args->controlPassword, &why) < 0) {
    r->handoverWritten = false;
    fprintf(stderr, "RunDiagnostics: cannot write %s: %s\n", kHandoverPath, why.c_str());
    ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - %s: %s", kHandoverPath,
               why.c_str());
  }
  // The host's scheduled job needs the time to pick the file up.
  struct timespec left = {kHandoverWaitSeconds, 0};
  // nanosleep stores the time still left in left, so a signal resumes the wait with the remainder
  // instead of restarting the full kHandoverWaitSeconds. Any other error ends the wait. The wait
  // also runs when the write failed.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  r->code = 0;
  return ORVA_TRACE_EXIT(log, 0, TraceCode::Compact);
}

}  // namespace

// The order of the checks fixes the order of the list: name before password. An action without a
// row yields an empty list.
std::vector<std::string> missingActionParams(const ControlArgs& args) {
  std::vector<std::string> out;
  const ActionEntry* e = entryFor(args.action);
  if (!e) return out;
  if ((e->needs & kNeedsUserName) && !args.addUserName) out.emplace_back("--AddUserName");
  if ((e->needs & kNeedsUserPass) && !args.addUserPass) out.emplace_back("--AddUserPass");
  return out;
}

bool actionTakesDryRun(ControlAction action) {
  const ActionEntry* e = entryFor(action);
  return e && (e->needs & kTakesDryRun);
}

// Example: AddUser with name and password but dryRun set gives an empty missing list, yet
// actionTakesDryRun is false, so the result is false. An action without a row is false through
// entryFor.
bool actionParamsPresent(const ControlArgs& args) {
  return entryFor(args.action) && missingActionParams(args).empty() &&
         (!args.dryRun || actionTakesDryRun(args.action));
}

int runAction(ControlArgs* args, ActionResult* r, LogHandle log) {
  r->action = args->action;
  const ActionEntry* e = entryFor(args->action);
  // The action is recorded before running, so even an action without a row reports which one was
  // asked, with RC_INVALID_PARAM.
  r->code = e ? e->run(args, r, log) : RC_INVALID_PARAM;
  return r->code;
}

int runAction(ControlArgs* args, LogHandle log) {
  const ActionEntry* e = entryFor(args->action);
  // An action without a row prints nothing and returns RC_INVALID_PARAM.
  return e ? runAndPrint(e->action, e->run, args, log) : RC_INVALID_PARAM;
}

// The named wrappers call their result function directly, without the table or
// actionParamsPresent, and print as runAction does.
int AddUser(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::AddUser, addUserResult, args, log);
}
int DeleteUser(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::DeleteUser, deleteUserResult, args, log);
}
int GetDBInfo(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::GetDBInfo, getDBInfoResult, args, log);
}
int ClearDB(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::ClearDB, clearDBResult, args, log);
}
int UploadData(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::UploadData, uploadDataResult, args, log);
}
int ExportDB(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::ExportDB, exportDBResult, args, log);
}
int Login(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::Login, loginResult, args, log);
}
int GetDaemonTimeStamp(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::GetDaemonTimeStamp, daemonTimeResult, args, log);
}
int ListUsers(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::ListUsers, listUsersResult, args, log);
}
int GetDaemonVersion(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::GetDaemonVersion, daemonVersionResult, args, log);
}
int GetTZ(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::GetTZ, zoneResult, args, log);
}
int RunDiagnostics(ControlArgs* args, LogHandle log) {
  return runAndPrint(ControlAction::RunDiagnostics, runDiagnosticsResult, args, log);
}

void printActionText(const ActionResult& r, FILE* out) {
  // Tests code, not jsonCode, so a failed hand-over file does not change the text output.
  const bool ok = r.code >= 0;
  switch (r.action) {
    case ControlAction::AddUser:
      fprintf(out, ok ? "Added %s\n" : "Adding %s FAILED!!!\n", r.user.c_str());
      break;
    case ControlAction::DeleteUser:
      fprintf(out, ok ? "Deleted %s\n" : "Deleting %s FAILED!!!\n", r.user.c_str());
      break;
    case ControlAction::GetDBInfo:
    case ControlAction::ListUsers:
    case ControlAction::GetDaemonVersion:
      // A reply without a text shows as an empty line.
      if (ok) fprintf(out, "%s\n", r.text.c_str());
      break;
    case ControlAction::Login:
      if (ok)
        fprintf(out, "%s\n", r.user.c_str());
      else
        fprintf(out, "%d\n", r.code);
      break;
    case ControlAction::GetDaemonTimeStamp:
      if (ok) fprintf(out, "%s\n", formatDaemonTime(r.daemonUsec).c_str());
      break;
    case ControlAction::GetTZ:
      fprintf(out, "%s\n", r.zone.c_str());
      break;
    case ControlAction::ReadConfig:
      if (r.configShown) {
        // Indexed by the DaemonState value: Running 0, NotRunning 1, Undetermined 2, in the enum's
        // order in action_result.h. Reordering either one mismatches the lines.
        static constexpr const char* kStatus[] = {"Daemon running\n", "Daemon not running\n",
                                                  "Daemon status undetermined\n"};
        // The file's text only when it looks like XML at all.
        const bool valid = !r.configText.empty() && r.configText[0] == '<';
        // Each status line ends in its own newline, so "+" starts the next line. Example: "Daemon
        // running\n+<config>...\n". The "Invalid config\n" text plus the format's newline leaves a
        // blank line after it.
        fprintf(out, "%s+%s\n", kStatus[static_cast<int>(r.daemon)],
                valid ? r.configText.c_str() : "Invalid config\n");
      }
      break;
    case ControlAction::WriteConfig:
    case ControlAction::ClearDB:
    case ControlAction::UploadData:
    case ControlAction::ExportDB:
    case ControlAction::RunDiagnostics:
    // Every enumerator is listed, so the actions that print nothing stay visible as cases.
    case ControlAction::None:
      break;
  }
}

std::string formatDaemonTime(uint64_t usec) {
  char buf[APR_CTIME_LEN];
  // apr_ctime takes microseconds since the epoch and writes the fixed-width local-time layout into
  // a buffer whose size APR sets; the tests check 24 characters.
  apr_ctime(buf, static_cast<apr_time_t>(usec));
  return buf;
}

const char* currentZoneName() {
  // Re-reads TZ so that a changed environment takes effect. A tm_isdst of 1 picks the daylight
  // name; 0, or a negative "unknown", picks the standard one. The pointer is into the C library's
  // tzname, not owned by the caller.
  tzset();
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return local.tm_isdst == 1 ? tzname[1] : tzname[0];
}

int writeHandoverFile(const char* path, const char* password, std::string* why) {
  // Builds *why from a fixed phrase, plus strerror when err is non-zero. It never includes the
  // path or the password, and it always returns RC_FILE_WRITE.
  auto fail = [why](const char* what, int err) {
    *why = what;
    if (err) {
      *why += ": ";
      *why += strerror(err);
    }
    return RC_FILE_WRITE;
  };
  // Whatever sits at the fixed path must be our own plain file: a planted
  // link would otherwise steer the password elsewhere.
  struct stat st;
  // lstat examines a symbolic link itself rather than its target. ENOENT falls through: an absent
  // file is simply created.
  if (lstat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail("not a regular file", 0);
    if (st.st_uid != geteuid()) return fail("owned by another user", 0);
    // A link count above 1 means another name shares the same file, whose contents the replacement
    // would otherwise leave in question.
    if (st.st_nlink != 1) return fail("has other links", 0);
  } else if (errno != ENOENT) {
    return fail("cannot examine it", errno);
  }

  // A new file beside it, 0600 from its creation, then renamed over the name:
  // the password is never written through an existing directory entry.
  std::string content;
  // An exact reservation means append and push_back never reallocate, which would leave an unwiped
  // copy of the password in freed memory.
  content.reserve(strlen(password) + 1);  // one buffer, so one copy to wipe
  content.append(password).push_back('\n');
  ReplaceStep step = ReplaceStep::None;
  // On failure, step tells which stage of the replacement stopped, and err holds its errno value.
  int err = replaceFile(path, content.data(), content.size(), 0600, &step);
  // The wipe runs before err is examined, so it happens on success and failure alike.
  wipeBytes(content.data(), content.size());
  if (err == 0) return 0;
  switch (step) {
    case ReplaceStep::Create:
      return fail("cannot create a new file beside it", err);
    case ReplaceStep::Mode:
      return fail("cannot set its mode", err);
    case ReplaceStep::Write:
      return fail("cannot write it", err);
    case ReplaceStep::Rename:
    // None means replaceFile failed without naming a stage; it shares the rename message with
    // Rename.
    case ReplaceStep::None:
      break;
  }
  return fail("cannot rename it into place", err);
}
