// The control parameters of one orvaControl run, the option table that fills
// them, and the command-line helpers around it (usage text, parameter dump,
// the masked command-line record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/secret.h"

struct Dargs;  // daemon configuration record (control/daemon_config.h)

// One per action option, in the order of the option table.
enum class ControlAction : int8_t {
  None = -1,
  ReadConfig,
  WriteConfig,
  AddUser,
  DeleteUser,
  GetDBInfo,
  ClearDB,
  UploadData,
  ExportDB,
  Login,
  GetDaemonTimeStamp,
  ListUsers,
  GetDaemonVersion,
  GetTZ,
  RunDiagnostics,
};

// Owns every text in it (malloc'd, null when absent) and the Dargs record.
// Password texts are wiped before they are freed.
struct ControlArgs {
  Dargs* dargs = nullptr;
  int32_t controlLogLevel = 2;
  int32_t controlLogQLen = 500;
  int32_t controlMaxLog = 20000000;
  uint64_t dbStart = 0;
  uint64_t dbEnd = 0;
  ControlAction action = ControlAction::None;
  char* controlUsername = nullptr;
  char* controlPassword = nullptr;
  char* controlPasswordFile = nullptr;  // path, or "-" for standard input
  char* controlDaemonIP = nullptr;  // "127.0.0.1" after createControlArgs
  char* addUserName = nullptr;
  char* addUserPass = nullptr;
  char* addUserPassFile = nullptr;  // path, or "-" for standard input
  char* proxyPassFile = nullptr;    // path, or "-": the password into dargs->proxyPass
  char* dbType = nullptr;
  char* dataFile = nullptr;
  bool json = false;    // --json: one JSON document on stdout (control/json_report.h)
  bool dryRun = false;  // --DryRun: WriteConfig checks and merges, writes nothing

  ControlArgs() = default;
  ControlArgs(const ControlArgs&) = delete;
  ControlArgs& operator=(const ControlArgs&) = delete;
  ~ControlArgs();
};

// Makes the record with its defaults and its Dargs (createDargs); the
// configuration file is not read here. -5004 when memory runs out, or the
// code of createDargs.
int createControlArgs(ControlArgs** args);
// Frees the record, its texts and its Dargs; null is accepted.
void freeControlArgs(ControlArgs* args);

// Parses the options into args. Returns the index of the first argument not
// consumed, or a negative code when the scratch pool cannot be made. Ends the
// process through printUsage on a refused option or --help. Password values
// are copied and then overwritten in argv, so the process list no longer
// shows them. When every argument was consumed, the passwords of
// --ControlPasswordFile, --AddUserPassFile and --DaemonProxyPassFile are read
// into the options they stand for and checked as those are; a refused file
// ends the process with status 1 and one line naming the file and the rule,
// and both forms of one password ends it through printUsage. Several "-"
// read one line each from standard input, in this order: the control
// password, the new user's, the proxy's; nothing past those lines is read.
// --json and the action are taken from scanCommandLine first, so that a
// refusal before the parse reaches them is reported as the line asks
// (refuseCommandLine).
int parseControlArgs(int argc, char** argv, ControlArgs* args);

// What a first walk over the arguments finds before the parse: whether
// --json was asked for and the last action option, so that a command line
// refused before the parse reaches them is still reported as asked. The walk
// skips option values and goes past stray words.
struct CommandLineScan {
  bool json = false;
  ControlAction action = ControlAction::None;
};
CommandLineScan scanCommandLine(int argc, const char* const* argv);

// Ends a run whose command line is refused, with status 1.
// Text mode: `lines` (what scripts have always read on standard error before
// the usage text: the option's message, "bad options", the parameter dump),
// the usage text and, on a terminal, the hint.
// --json: "orvaControl: <fault>" on standard error, the JSON document with
// fault as its message on standard output, and on a terminal the hint.
// Standard output lost: status 74.
[[noreturn]] void refuseCommandLine(const ControlArgs& args, const std::string& lines,
                                    const std::string& fault, const std::string& hint);

// Writes the usage text to standard error and exits with status 1. On a
// terminal the text also lists the password file options, --json, --DryRun and --version and gives
// --ControlMaxLog's unit as bytes (the "[kb]" that scripts read is wrong, and
// kept).
[[noreturn]] void printUsage();
// printUsage, with, on a terminal only, the hint (control/hints.h) and a
// pointer to --help after the usage text.
[[noreturn]] void printUsageWithHint(const std::string& hint);

// The option name of an action ("AddUser"), or null for None.
const char* actionOptionName(ControlAction action);

// Writes the arguments to standard error between the dump markers, with
// password values masked.
void dumpParams(int argc, const char* const* argv);
// The text dumpParams writes.
std::string paramDump(int argc, const char* const* argv);

// The options that stand for the configuration file's settings, in table
// order, each with its field (DaemonConfigField): "DaemonPort" and
// CONF_DAEMON_PORT...
struct SettingOption {
  const char* name;
  int field;
};
std::vector<SettingOption> settingOptions();

// The fixed text that stands for a password value in every record and dump.
inline constexpr const char* kPasswordMask = kSecretMask;

// For each argument, the offset in it where a password value starts, or
// std::string_view::npos: the value of a password option (next argument or
// after "="), and the word after a literal --ControlPassword, --AddUserPass
// or --DaemonProxyPass whatever the parse makes of it. Misspelt password
// options count too: any number of dashes, any case, up to two edits away
// from a password option's name or its first 8 or more letters, when the
// name is no other option's.
std::vector<size_t> secretValueOffsets(int argc, const char* const* argv);

// Overwrites those values in argv itself, which is what the process list
// (/proc/PID/cmdline) shows. Call it on a vector the program keeps a copy of.
void wipeSecretArguments(int argc, char** argv);

// The arguments as they may be shown: every password value replaced by
// kPasswordMask.
std::vector<std::string> maskedArguments(int argc, const char* const* argv);

// An owned copy of the argument vector, so that the process's own one can be
// wiped before anything may block; the copy is wiped when it goes.
class ArgumentCopy {
 public:
  ArgumentCopy(int argc, const char* const* argv);  // may throw std::bad_alloc
  ArgumentCopy(const ArgumentCopy&) = delete;
  ArgumentCopy& operator=(const ArgumentCopy&) = delete;
  ~ArgumentCopy();
  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// "\norvaControl started with: " followed by each argument and a blank, with
// password values masked.
std::string commandLineRecord(int argc, const char* const* argv);

// One row of the option table as the generated documents see it (the bash
// completion, the manual page's option check).
struct OptionInfo {
  const char* name;
  const char* group;  // "daemon", "control", "action-parameter" or "action"
  const char* usage;
  bool takesValue;
  size_t minLen;
  size_t maxLen;  // 0: no limit
  bool secret;
};
// Every row, in table order.
std::vector<OptionInfo> optionTable();
