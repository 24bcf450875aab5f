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
#include "control/config_actions.h"
#include "control/daemon_config.h"
#include "orvasoap/daemon_requests.h"

namespace {

using ActionFn = int (*)(ControlArgs*, LogHandle);

struct ActionEntry {
  ControlAction action;
  ActionFn run;
  bool needsUserName;  // AddUserName
  bool needsUserPass;  // AddUserPass
};

// In the order of ControlAction.
constexpr ActionEntry kActions[] = {
    {ControlAction::ReadConfig, ReadConfig, false, false},
    {ControlAction::WriteConfig, WriteConfig, false, false},
    {ControlAction::AddUser, AddUser, true, true},
    {ControlAction::DeleteUser, DeleteUser, true, false},
    {ControlAction::GetDBInfo, GetDBInfo, false, false},
    {ControlAction::ClearDB, ClearDB, false, false},
    {ControlAction::UploadData, UploadData, false, false},
    {ControlAction::ExportDB, ExportDB, false, false},
    {ControlAction::Login, Login, false, false},
    {ControlAction::GetDaemonTimeStamp, GetDaemonTimeStamp, false, false},
    {ControlAction::ListUsers, ListUsers, false, false},
    {ControlAction::GetDaemonVersion, GetDaemonVersion, false, false},
    {ControlAction::GetTZ, GetTZ, false, false},
    {ControlAction::RunDiagnostics, RunDiagnostics, false, false},
};

constexpr bool tableInOrder() {
  for (size_t i = 0; i < std::size(kActions); ++i)
    if (static_cast<size_t>(kActions[i].action) != i) return false;
  return true;
}
static_assert(tableInOrder(), "kActions must follow ControlAction");

const ActionEntry* entryFor(ControlAction a) {
  auto i = static_cast<size_t>(a);
  return i < std::size(kActions) ? &kActions[i] : nullptr;
}

// Where and as whom every daemon request goes.
Endpoint daemonEndpoint(const ControlArgs* a) {
  return {a->controlDaemonIP, a->dargs->controlPort, a->controlUsername, a->controlPassword};
}

// Prints a reply text, or an empty line when the daemon sent none.
void printText(const char* text) { printf("%s\n", text ? text : ""); }

}  // namespace

bool actionParamsPresent(const ControlArgs& args) {
  const ActionEntry* e = entryFor(args.action);
  if (!e) return false;
  return (!e->needsUserName || args.addUserName) && (!e->needsUserPass || args.addUserPass);
}

int runAction(ControlArgs* args, LogHandle log) {
  const ActionEntry* e = entryFor(args->action);
  return e ? e->run(args, log) : RC_INVALID_PARAM;
}

int AddUser(ControlArgs* args, LogHandle log) {
  ORVA_TRACE_IN(log);
  int rc = dAddUser(args->addUserName, args->addUserPass, daemonEndpoint(args), log);
  if (rc < 0)
    printf("Adding %s FAILED!!!\n", args->addUserName);
  else
    printf("Added %s\n", args->addUserName);
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int DeleteUser(ControlArgs* args, LogHandle log) {
  ORVA_TRACE_IN(log);
  int rc = dDeluser(args->addUserName, daemonEndpoint(args), log);
  if (rc < 0)
    printf("Deleting %s FAILED!!!\n", args->addUserName);
  else
    printf("Deleted %s\n", args->addUserName);
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int GetDBInfo(ControlArgs* args, LogHandle log) {
  ORVA_TRACE_IN(log);
  char* text = nullptr;
  int rc = dGetDBInfo(&text, args->dbType, daemonEndpoint(args), log);
  CBuffer owned(text);
  if (rc >= 0) printText(text);
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int ClearDB(ControlArgs* args, LogHandle log) {
  ORVA_TRACE_IN(log);
  int rc = dClearDB(args->dbType, args->dbStart, args->dbEnd, daemonEndpoint(args), log);
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int UploadData(ControlArgs* args, LogHandle log) {
  ORVA_TRACE_IN(log);
  int rc = dUploadData(args->dataFile, daemonEndpoint(args), log);
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int ExportDB(ControlArgs* args, LogHandle log) {
  ORVA_TRACE_IN(log);
  int rc = dExportDB(args->dbType, args->dbStart, args->dbEnd, daemonEndpoint(args), log);
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int Login(ControlArgs* args, LogHandle log) {
  ORVA_TRACE_IN(log);
  int rc = controlLogin(args->dargs->workDir, args->controlUsername, args->controlPassword, log);
  if (rc < 0)
    printf("%d\n", rc);
  else
    printf("%s\n", args->controlUsername);
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int GetDaemonTimeStamp(ControlArgs* args, LogHandle log) {
  ORVA_TRACE_IN(log);
  uint64_t usec = 0;
  int rc = GetSystemDateTime(&usec, daemonEndpoint(args), log);
  if (rc >= 0) printf("%s\n", formatDaemonTime(usec).c_str());
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int ListUsers(ControlArgs* args, LogHandle log) {
  ORVA_TRACE_IN(log);
  char* text = nullptr;
  int rc = dListUser(&text, daemonEndpoint(args), log);
  CBuffer owned(text);
  if (rc >= 0) printText(text);
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int GetDaemonVersion(ControlArgs* args, LogHandle log) {
  ORVA_TRACE_IN(log);
  char* text = nullptr;
  int rc = dGetServerVersion(&text, daemonEndpoint(args), log);
  CBuffer owned(text);
  if (rc >= 0) printText(text);
  return ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
}

int GetTZ(ControlArgs*, LogHandle log) {
  ORVA_TRACE_IN(log);
  printf("%s\n", currentZoneName());
  return ORVA_TRACE_EXIT(log, 0, TraceCode::Compact);
}

int RunDiagnostics(ControlArgs* args, LogHandle log) {
  ORVA_TRACE_IN(log);
  std::string why;
  if (writeHandoverFile(kHandoverPath, args->controlPassword, &why) < 0) {
    fprintf(stderr, "RunDiagnostics: cannot write %s: %s\n", kHandoverPath, why.c_str());
    ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - %s: %s", kHandoverPath,
               why.c_str());
  }
  // The host's scheduled job needs the time to pick the file up.
  struct timespec left = {kHandoverWaitSeconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return ORVA_TRACE_EXIT(log, 0, TraceCode::Compact);
}

std::string formatDaemonTime(uint64_t usec) {
  char buf[APR_CTIME_LEN];
  apr_ctime(buf, static_cast<apr_time_t>(usec));
  return buf;
}

const char* currentZoneName() {
  tzset();
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return local.tm_isdst == 1 ? tzname[1] : tzname[0];
}

int writeHandoverFile(const char* path, const char* password, std::string* why) {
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
  if (lstat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail("not a regular file", 0);
    if (st.st_uid != geteuid()) return fail("owned by another user", 0);
    if (st.st_nlink != 1) return fail("has other links", 0);
  } else if (errno != ENOENT) {
    return fail("cannot examine it", errno);
  }

  // A new file beside it, 0600 from its creation, then renamed over the name:
  // the password is never written through an existing directory entry.
  std::string content;
  content.reserve(strlen(password) + 1);  // one buffer, so one copy to wipe
  content.append(password).push_back('\n');
  ReplaceStep step = ReplaceStep::None;
  int err = replaceFile(path, content.data(), content.size(), 0600, &step);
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
    case ReplaceStep::None:
      break;
  }
  return fail("cannot rename it into place", err);
}
