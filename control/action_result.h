// What one action of orvaControl found, typed, for the two ways a run
// reports it: the text that scripts have always read (printActionText) and
// the JSON document of --json (control/json_report.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/result_code.h"
#include "control/control_args.h"

enum class DaemonState : uint8_t { Running, NotRunning, Undetermined };

// One setting of the configuration file, named by its option.
struct ConfigSettingView {
  const char* option = nullptr;  // "DaemonPort"
  bool isText = false;
  bool secret = false;  // only present or absent is known: never the value
  bool present = false;
  uint32_t number = 0;
  std::string text;
};

struct ActionResult {
  ControlAction action = ControlAction::None;
  int32_t code = 0;  // the action's result code: negative is a failure

  // The daemon's reply text (GetDaemonVersion, ListUsers, GetDBInfo); an
  // empty text stands for none.
  std::string text;
  std::string user;   // AddUser, DeleteUser: AddUserName; Login: the user
  std::string zone;   // GetTZ
  std::string store;  // GetDBInfo: --DBType as sent ("" when not given)

  // GetDaemonTimeStamp: the daemon's time and the local clock (seconds since
  // the epoch) read just before and just after the request.
  uint64_t daemonUsec = 0;
  double localBefore = 0;
  double localAfter = 0;

  // ReadConfig: whether the daemon's state was asked (the action got that
  // far and printed), the state, the file's text as read again, and its
  // settings.
  bool configShown = false;
  DaemonState daemon = DaemonState::Undetermined;
  std::string configText;
  std::vector<ConfigSettingView> settings;

  // WriteConfig.
  bool changed = false;
  bool written = false;

  // RunDiagnostics: the hand-over file was written. The action's result is 0
  // either way (the text mode says so on standard error only); the JSON
  // document reports the failure as -3003.
  bool handoverWritten = true;

  bool ok() const { return code >= 0; }
  // The code the JSON document and its exit status go by.
  int32_t jsonCode() const { return handoverWritten ? code : RC_FILE_WRITE; }
};

// The lines the action prints on standard output in the text mode, exactly
// as ever (the common result line of a failure is not among them).
void printActionText(const ActionResult& r, FILE* out);
