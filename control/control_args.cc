// The option table of orvaControl and everything derived from it: the APR
// long-option array, the value checks and stores, the usage text and the
// masking of password values.
#include "control/control_args.h"

#include <apr_getopt.h>
#include <apr_pools.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "runtime/mem_pool.h"
#include "common/password_file.h"
#include "common/result_code.h"
#include "common/std_streams.h"
#include "control/daemon_config.h"
#include "control/hints.h"
#include "control/json_report.h"
#include "xmldoc/xml_chars.h"

namespace {

enum class Group : uint8_t { Daemon, Control, ActionParam, Action };
enum class Kind : uint8_t { Int32, Date, Text, Flag, Action, Help, Version };

// Where a value goes: one accessor per row, so that the table stays the only
// place that ties an option to its destination.
using IntSlot = int32_t* (*)(ControlArgs&);
using DateSlot = uint64_t* (*)(ControlArgs&);
using TextSlot = char** (*)(ControlArgs&);
using FlagSlot = bool* (*)(ControlArgs&);

struct OptionRow {
  const char* name;
  Group group;
  Kind kind;
  const char* usage;
  const char* indent;  // what printUsage writes before the usage text
  size_t minLen;
  size_t maxLen;  // 0: no limit
  IntSlot intSlot;
  DateSlot dateSlot;
  TextSlot textSlot;
  ControlAction action;
  const char* refusal;
  bool secret;  // value masked in dumps and records, wiped from argv
  // What the usage text shows on a terminal instead of usage, where that
  // text misleads (scripts keep reading the old one); null: usage.
  const char* terminalUsage = nullptr;
  // Listed in the usage text only on a terminal: scripts read that text as
  // it always was.
  bool terminalOnly = false;
  // A password file row: the name of the password row whose value it reads
  // from a file or standard input; null for every other row.
  const char* passwordOf = nullptr;
  FlagSlot flagSlot = nullptr;  // Kind::Flag: set when the option is given
  // A port: stored as text, read by the daemon as a number, so decimal
  // digits only.
  bool digitsOnly = false;
};

constexpr const char* kTabs = "\t\t";
constexpr const char* kTabSpace = "\t ";
constexpr const char* kTabsSpace = "\t\t ";

constexpr OptionRow intRow(const char* name, Group g, const char* usage, const char* indent,
                           size_t limit, IntSlot slot, const char* refusal) {
  return {name, g, Kind::Int32, usage, indent, 0, limit, slot, nullptr, nullptr,
          ControlAction::None, refusal, false};
}
constexpr OptionRow textRow(const char* name, Group g, const char* usage, const char* indent,
                            size_t limit, TextSlot slot, const char* refusal, bool secret = false) {
  return {name, g, Kind::Text, usage, indent, 0, limit, nullptr, nullptr, slot,
          ControlAction::None, refusal, secret};
}
constexpr OptionRow dateRow(const char* name, const char* usage, DateSlot slot, const char* refusal) {
  return {name, Group::ActionParam, Kind::Date, usage, kTabs, 9, 10, nullptr, slot, nullptr,
          ControlAction::None, refusal, false};
}
constexpr OptionRow actionRow(const char* name, const char* usage, ControlAction action) {
  return {name, Group::Action, Kind::Action, usage, kTabs, 0, 0, nullptr, nullptr, nullptr,
          action, nullptr, false};
}

constexpr OptionRow portRow(OptionRow row) {
  row.digitsOnly = true;
  return row;
}

// A modifier without a value. Listed only on a terminal: scripts read the
// usage text as it always was.
constexpr OptionRow flagRow(const char* name, Group g, const char* usage, FlagSlot slot) {
  OptionRow row{name, g, Kind::Flag, usage, kTabs, 0, 0, nullptr, nullptr, nullptr,
                ControlAction::None, nullptr, false};
  row.terminalOnly = true;
  row.flagSlot = slot;
  return row;
}

constexpr OptionRow withTerminalUsage(OptionRow row, const char* usage) {
  row.terminalUsage = usage;
  return row;
}
constexpr OptionRow onlyOnTerminal(OptionRow row) {
  row.terminalOnly = true;
  return row;
}
// The password of row `of` from a file or from standard input ("-"), so that
// it never shows in the process list. Listed only on a terminal.
constexpr OptionRow passwordFileRow(const char* name, Group g, const char* usage, const char* indent,
                                    TextSlot slot, const char* refusal, const char* of) {
  OptionRow row = onlyOnTerminal(textRow(name, g, usage, indent, 4096, slot, refusal));
  row.passwordOf = of;
  return row;
}

#define INT_SLOT(expr) [](ControlArgs& a) -> int32_t* { return &(expr); }
#define TEXT_SLOT(expr) [](ControlArgs& a) -> char** { return &(expr); }
#define FLAG_SLOT(expr) [](ControlArgs& a) -> bool* { return &(expr); }

constexpr OptionRow kRows[] = {
    intRow("DaemonBackLog", Group::Daemon, "--DaemonBackLog number", kTabs, 10,
           INT_SLOT(a.dargs->backlog), "--DParamBackLog invalid value\n"),
    portRow(textRow("DaemonPort", Group::Daemon, "--DaemonPort number", kTabs, 10,
                    TEXT_SLOT(a.dargs->daemonPort), "--DParamDaemonPort invalid value\n")),
    intRow("IOThMax", Group::Daemon, "--IOThMax number", kTabs, 10, INT_SLOT(a.dargs->ioMax),
           "--DParamIOThMax invalid value\n"),
    intRow("IOThMin", Group::Daemon, "--IOThMin number", kTabs, 10, INT_SLOT(a.dargs->ioMin),
           "--DParamIOThMin invalid value\n"),
    intRow("DaemonLogLevel", Group::Daemon, "--DaemonLogLevel level", kTabSpace, 3,
           INT_SLOT(a.dargs->logLevel), "--DParamLogLevel invalid value\n"),
    intRow("DaemonMaxLog", Group::Daemon, "--DaemonMaxLog size [kb]", kTabsSpace, 10,
           INT_SLOT(a.dargs->logMax), "--DParamMaxLog invalid value\n"),
    intRow("DaemonLogQLen", Group::Daemon, "--DaemonLogQLen length", kTabsSpace, 1000,
           INT_SLOT(a.dargs->logQLen), "--DParamLogQLen invalid value\n"),
    textRow("DaemonProxyIP", Group::Daemon, "--DaemonProxyIP IP_Addr", kTabsSpace, 1024,
            TEXT_SLOT(a.dargs->proxyIP), "--DParamProxyIP invalid value\n"),
    textRow("DaemonProxyPass", Group::Daemon, "--DaemonProxyPass password", kTabsSpace, 256,
            TEXT_SLOT(a.dargs->proxyPass), "--DParamProxyPass invalid value\n", true),
    passwordFileRow("DaemonProxyPassFile", Group::Daemon, "--DaemonProxyPassFile file|-", kTabsSpace,
                    TEXT_SLOT(a.proxyPassFile), "--DaemonProxyPassFile invalid file name\n", "DaemonProxyPass"),
    portRow(textRow("DaemonProxyPort", Group::Daemon, "--DaemonProxyPort Port_number", kTabsSpace, 10,
                    TEXT_SLOT(a.dargs->proxyPort), "--DParamProxyPort invalid value\n")),
    textRow("DaemonProxyUser", Group::Daemon, "--DaemonProxyUser username", kTabs, 256,
            TEXT_SLOT(a.dargs->proxyUser), "--DParamProxyUser invalid value\n"),
    intRow("WorkThMax", Group::Daemon, "--WorkThMax number", kTabsSpace, 10,
           INT_SLOT(a.dargs->workMax), "--DParamWorkThMax invalid value\n"),
    intRow("WorkThMin", Group::Daemon, "--WorkThM number", kTabs, 10, INT_SLOT(a.dargs->workMin),
           "--DParamWorkThMin invalid value\n"),

    intRow("ControlLogLevel", Group::Control, "--ControlLogLevel level", kTabsSpace, 3,
           INT_SLOT(a.controlLogLevel), "--CParamLogLevel invalid value\n"),
    withTerminalUsage(intRow("ControlMaxLog", Group::Control, "--ControlMaxLog size [kb]", kTabsSpace,
                             10, INT_SLOT(a.controlMaxLog), "--CParamMaxLog invalid value\n"),
                      "--ControlMaxLog size [bytes]"),
    intRow("ControlLogQLen", Group::Control, "--ControlLogQLen length", kTabsSpace, 1000,
           INT_SLOT(a.controlLogQLen), "--CParamLogQLen invalid value\n"),
    textRow("ControlUsername", Group::Control, "--ControlUsername username", kTabs, 256,
            TEXT_SLOT(a.controlUsername), "--CParamLoginUser invalid Username\n"),
    textRow("ControlPassword", Group::Control, "--ControlPassword password", kTabs, 256,
            TEXT_SLOT(a.controlPassword), "--CParamLoginPass invalid password\n", true),
    passwordFileRow("ControlPasswordFile", Group::Control, "--ControlPasswordFile file|-", kTabs,
                    TEXT_SLOT(a.controlPasswordFile), "--ControlPasswordFile invalid file name\n",
                    "ControlPassword"),
    textRow("ControlDaemonIP", Group::Control, "--ControlDaemonIP IPAddr", kTabs, 256,
            TEXT_SLOT(a.controlDaemonIP), "--CParamDaemonIP invalid IP Address\n"),
    flagRow("json", Group::Control, "--json", FLAG_SLOT(a.json)),

    textRow("AddUserName", Group::ActionParam, "--AddUserName username", kTabs, 256,
            TEXT_SLOT(a.addUserName), "--AddUserName invalid username\n"),
    textRow("AddUserPass", Group::ActionParam, "--AddUserPass password", kTabs, 256,
            TEXT_SLOT(a.addUserPass), "--AddUserPass invalid password\n", true),
    passwordFileRow("AddUserPassFile", Group::ActionParam, "--AddUserPassFile file|-", kTabs,
                    TEXT_SLOT(a.addUserPassFile), "--AddUserPassFile invalid file name\n", "AddUserPass"),
    textRow("DBType", Group::ActionParam, "--DBType kra | krl | ...", kTabs, 10,
            TEXT_SLOT(a.dbType), "--DBType invalid DB (kra | daemondata)\n"),
    textRow("DataFile", Group::ActionParam, "--DataFile /path/to/datafile.csv", kTabs, 0,
            TEXT_SLOT(a.dataFile), nullptr),
    dateRow("DBStart", "--DBStart start date in epoch sec",
            [](ControlArgs& a) -> uint64_t* { return &a.dbStart; }, "--DBStart invalid date\n"),
    dateRow("DBEnd", "--DBEnd end date in epoch sec",
            [](ControlArgs& a) -> uint64_t* { return &a.dbEnd; }, "--DBEnd invalid date\n"),
    flagRow("DryRun", Group::ActionParam, "--DryRun", FLAG_SLOT(a.dryRun)),

    actionRow("ReadConfig", "--ReadConfig", ControlAction::ReadConfig),
    actionRow("WriteConfig", "--WriteConfig", ControlAction::WriteConfig),
    actionRow("AddUser", "--AddUser", ControlAction::AddUser),
    actionRow("DeleteUser", "--DeleteUser", ControlAction::DeleteUser),
    actionRow("GetDBInfo", "--GetDBInfo", ControlAction::GetDBInfo),
    actionRow("ClearDB", "--ClearDB", ControlAction::ClearDB),
    actionRow("UploadData", "--UploadData", ControlAction::UploadData),
    actionRow("ExportDB", "--ExportDB", ControlAction::ExportDB),
    actionRow("Login", "--Login", ControlAction::Login),
    actionRow("GetDaemonTimeStamp", "--GetDaemonTimeStamp", ControlAction::GetDaemonTimeStamp),
    actionRow("ListUsers", "--ListUsers", ControlAction::ListUsers),
    actionRow("GetDaemonVersion", "--GetDaemonVersion", ControlAction::GetDaemonVersion),
    actionRow("GetTZ", "--GetTZ", ControlAction::GetTZ),
    actionRow("RunDiagnostics", "--RunDiagnostics", ControlAction::RunDiagnostics),
    {"help", Group::Action, Kind::Help, "--help", kTabs, 0, 0, nullptr, nullptr, nullptr,
     ControlAction::None, nullptr, false},
    onlyOnTerminal({"version", Group::Action, Kind::Version, "--version", kTabs, 0, 0, nullptr, nullptr,
                    nullptr, ControlAction::None, nullptr, false}),
};

#undef INT_SLOT
#undef TEXT_SLOT
#undef FLAG_SLOT

constexpr size_t kRowCount = std::size(kRows);
constexpr int kFirstId = 0x100;

constexpr bool takesArgument(const OptionRow& r) {
  return r.kind == Kind::Int32 || r.kind == Kind::Date || r.kind == Kind::Text;
}

// APR's view of the table: ids from 0x100 in table order, ended by a zero row.
constexpr std::array<apr_getopt_option_t, kRowCount + 1> makeAprOptions() {
  std::array<apr_getopt_option_t, kRowCount + 1> out{};
  for (size_t i = 0; i < kRowCount; ++i)
    out[i] = {kRows[i].name, kFirstId + static_cast<int>(i), takesArgument(kRows[i]) ? 1 : 0,
              kRows[i].usage};
  out[kRowCount] = {nullptr, 0, 0, nullptr};
  return out;
}
constexpr auto kAprOptions = makeAprOptions();

const OptionRow* findRow(std::string_view name) {
  for (const auto& r : kRows)
    if (name == r.name) return &r;
  return nullptr;
}

struct GroupHeading {
  Group group;
  const char* text;
};
constexpr GroupHeading kHeadings[] = {
    {Group::Daemon, "\nDaemon Parameters\n"},
    {Group::Control, "\n\nControl Paramers\n"},
    {Group::ActionParam, "\n\nAction Paramers\n"},
    {Group::Action, "\n\nActions\n"},
};

struct ScratchPool {
  apr_pool_t* p = nullptr;
  void release() { memPoolDestroy(&p, nullptr); }
  ~ScratchPool() { release(); }
};

// Replaces *slot with a copy of value; the old text is wiped when secret.
bool storeText(char** slot, const char* value, bool secret) {
  char* copy = strdup(value);
  if (!copy) return false;
  if (secret) wipeText(*slot);
  free(*slot);
  *slot = copy;
  return true;
}

// The text settings, which WriteConfig puts into the configuration file.
bool isFileSetting(const OptionRow& r) {
  return r.group == Group::Daemon && r.kind == Kind::Text && !r.passwordOf;
}

std::string withoutLineEnd(const char* text) {
  std::string out = text;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool lengthAccepted(const OptionRow& r, const char* value) {
  size_t n = strlen(value);
  return n >= r.minLen && (r.maxLen == 0 || n <= r.maxLen);
}

// What APR said about a malformed option, kept for the hint that ends the
// usage text.
struct OptionFault {
  std::string err;
  std::string arg;
  bool quiet = false;  // --json: the fault is reported once, as the document says
};

// APR reports a malformed option with the whole argument; for an unknown
// "--name=value" that value may be a password typed under a misspelt name,
// so the report stops at the "=".
__attribute__((format(printf, 2, 3))) void reportOptionError(void* faultOut, const char* fmt, ...) {
  auto* fault = static_cast<OptionFault*>(faultOut);
  va_list ap;
  va_start(ap, fmt);
  if (strcmp(fmt, "%s: %s: %s\n") == 0) {
    const char* prog = va_arg(ap, const char*);
    const char* err = va_arg(ap, const char*);
    const char* arg = va_arg(ap, const char*);
    int shown = static_cast<int>(strcspn(arg, "="));
    if (!fault->quiet) fprintf(stderr, "%s: %s: %.*s\n", prog, err, shown, arg);
    *fault = {err, std::string(arg, static_cast<size_t>(shown))};
  } else if (strcmp(fmt, "%s: %s: %c\n") == 0) {
    const char* prog = va_arg(ap, const char*);
    const char* err = va_arg(ap, const char*);
    char c = static_cast<char>(va_arg(ap, int));
    if (!fault->quiet) fprintf(stderr, "%s: %s: %c\n", prog, err, c);
    *fault = {err, std::string("-") + c};
  } else if (!fault->quiet) {
    vfprintf(stderr, fmt, ap);
  }
  va_end(ap);
}

std::vector<std::string> optionNames() {
  std::vector<std::string> out;
  for (const auto& r : kRows) out.emplace_back(r.name);
  return out;
}

void writeUsage() {
  fputs("usage:\n", stderr);
  for (const auto& h : kHeadings) {
    fputs(h.text, stderr);
    for (const auto& r : kRows)
      if (r.group == h.group && (!r.terminalOnly || hintsWanted()))
        fprintf(stderr, "%s%s\n", r.indent,
                hintsWanted() && r.terminalUsage ? r.terminalUsage : r.usage);
  }
}

// Checks a value against its row and stores it, the same for an argument
// and for a password read from a file. `typed` is the option the user gave,
// which the terminal hint names. Ends the process through printUsage on a
// refused value; false only when memory runs out.
bool acceptValue(const OptionRow& row, const char* value, ControlArgs* args, ScratchPool& pool,
                 const OptionRow& typed) {
  if (!lengthAccepted(row, value)) {
    // The documented message may name the option differently
    // (--CParamLogLevel): the hint names the one typed.
    pool.release();
    refuseCommandLine(*args, row.refusal, withoutLineEnd(row.refusal),
                      refusedValueHint(typed.name, strlen(value), row.minLen, row.maxLen, row.secret));
  }
  // A setting's text goes into the configuration file: one byte that XML
  // cannot hold would leave a file that no later run can read.
  if (XmlCharsFault fault; isFileSetting(row) && !xmlCharsAllowed(value, &fault)) {
    pool.release();
    refuseCommandLine(*args, row.refusal, withoutLineEnd(row.refusal),
                      refusedCharacterHint(typed.name, fault.offset, fault.byte, fault.why, row.secret));
  }
  // "abc" as the daemon's port would stop it at its next start.
  if (size_t at = strspn(value, "0123456789"); row.digitsOnly && value[at] != '\0') {
    pool.release();
    refuseCommandLine(*args, row.refusal, withoutLineEnd(row.refusal),
                      refusedNonDigitHint(typed.name, at, row.secret));
  }
  if (row.kind == Kind::Int32) {
    *row.intSlot(*args) = static_cast<int32_t>(strtol(value, nullptr, 10));
  } else if (row.kind == Kind::Date) {
    *row.dateSlot(*args) = strtoul(value, nullptr, 10);
  } else if (!storeText(row.textSlot(*args), value, row.secret)) {
    return false;
  }
  // WriteConfig applies only what this command line gives.
  if (row.group == Group::Daemon && !row.passwordOf)
    markSettingGiven(args->dargs, row.kind == Kind::Int32 ? static_cast<const void*>(row.intSlot(*args))
                                                          : static_cast<const void*>(row.textSlot(*args)));
  return true;
}

// The order in which password file rows read their line from standard input
// when several are "-": the login's password, then the action's, then the
// daemon's; the table's order within a group. One pipe then carries them all.
constexpr Group kStdinOrder[] = {Group::Control, Group::ActionParam, Group::Daemon};

// The rows this command line gave, by index: a slot may already hold a value
// from the configuration file.
using GivenRows = std::array<bool, kRowCount>;

size_t rowIndex(const OptionRow& r) { return static_cast<size_t>(&r - kRows); }

// The passwords of the password file rows given, into the rows they stand
// for, under those rows' limits and checks. Ends the process on a refusal;
// false only when memory runs out.
bool takePasswordFiles(ControlArgs* args, const GivenRows& given, ScratchPool& pool) {
  // Every refusal of the command line comes before anything is read.
  for (const auto& r : kRows) {
    if (!r.passwordOf || !given[rowIndex(r)]) continue;
    if (given[rowIndex(*findRow(r.passwordOf))]) {
      std::string fault = std::string("--") + r.passwordOf + " and --" + r.name + " exclude each other";
      pool.release();
      refuseCommandLine(*args, fault + "\n", fault,
                        std::string("give the password one way: --") + r.name +
                            " (a file or - for standard input) keeps it out of the process list");
    }
  }
  for (Group g : kStdinOrder) {
    for (const auto& r : kRows) {
      if (r.group != g || !r.passwordOf || !given[rowIndex(r)]) continue;
      const OptionRow& target = *findRow(r.passwordOf);
      SecretString password;
      std::string why;
      if (!readPasswordFile(*r.textSlot(*args), target.maxLen, &password, &why)) {
        pool.release();
        // Refused before the usage text is any help: the one line only.
        if (args->json) endWithJsonFailure(actionOptionName(args->action), RC_INVALID_PARAM, why, {}, 1);
        fprintf(stderr, "orvaControl: %s\n", why.c_str());
        exit(1);
      }
      if (!acceptValue(target, password.c_str(), args, pool, r)) return false;
    }
  }
  return true;
}

}  // namespace

ControlArgs::~ControlArgs() {
  wipeText(controlPassword);
  wipeText(addUserPass);
  for (char* s : {controlUsername, controlPassword, controlPasswordFile, controlDaemonIP, addUserName,
                  addUserPass, addUserPassFile, proxyPassFile, dbType, dataFile})
    free(s);
  freeDargs(dargs);
}

int createControlArgs(ControlArgs** args) {
  *args = nullptr;
  auto* a = new (std::nothrow) ControlArgs;
  if (!a) return RC_DAEMON_MEMORY;
  a->controlDaemonIP = strdup("127.0.0.1");
  if (!a->controlDaemonIP) {
    delete a;
    return RC_DAEMON_MEMORY;
  }
  int rc = createDargs(&a->dargs);
  if (rc < 0) {
    delete a;
    return rc;
  }
  *args = a;
  return 0;
}

void freeControlArgs(ControlArgs* args) { delete args; }

void printUsage() {
  writeUsage();
  exit(1);
}

void printUsageWithHint(const std::string& hint) {
  writeUsage();
  showHints({hint, kSeeHelp});
  exit(1);
}

void refuseCommandLine(const ControlArgs& args, const std::string& lines, const std::string& fault,
                       const std::string& hint) {
  if (args.json) endWithJsonFailure(actionOptionName(args.action), RC_INVALID_PARAM, fault, hint, 1);
  fputs(lines.c_str(), stderr);
  printUsageWithHint(hint);
}

CommandLineScan scanCommandLine(int argc, const char* const* argv) {
  CommandLineScan scan;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() <= 2 || arg.substr(0, 2) != "--") continue;
    size_t eq = arg.find('=');
    const OptionRow* row = findRow(arg.substr(2, eq == std::string_view::npos ? eq : eq - 2));
    if (!row) continue;
    if (row->kind == Kind::Action) scan.action = row->action;
    if (row->flagSlot) {
      ControlArgs probe;  // which flag: compare the slot's place in a record
      if (row->flagSlot(probe) == &probe.json) scan.json = true;
    }
    if (takesArgument(*row) && eq == std::string_view::npos) ++i;  // its value
  }
  return scan;
}

int parseControlArgs(int argc, char** argv, ControlArgs* args) {
  // A refusal on the way is reported as the whole line asks, whatever the
  // order of its options; the parse itself sets the same again.
  const CommandLineScan scan = scanCommandLine(argc, argv);
  args->json = scan.json;
  args->action = scan.action;

  ScratchPool pool;
  int rc = memPoolCreate(&pool.p, nullptr, 0, nullptr);
  if (rc < 0) return rc;

  apr_getopt_t* os = nullptr;
  apr_getopt_init(&os, pool.p, argc, argv);
  OptionFault fault;
  fault.quiet = args->json;
  os->errfn = reportOptionError;
  os->errarg = &fault;
  os->interleave = 0;
  GivenRows given{};

  for (;;) {
    int id = 0;
    const char* value = nullptr;
    apr_status_t st = apr_getopt_long(os, kAprOptions.data(), &id, &value);
    if (st == APR_EOF) {
      // Only a command line that is accepted as a whole reads the password:
      // a stray word ends the run before anything is taken from a pipe.
      if (os->ind == argc && !takePasswordFiles(args, given, pool)) return RC_DAEMON_MEMORY;
      return os->ind;
    }
    if (st != APR_SUCCESS || id < kFirstId || id >= kFirstId + static_cast<int>(kRowCount)) {
      pool.release();
      std::string what = malformedOptionHint(fault.err, fault.arg, optionNames());
      // With --json the hint is the line that names the fault.
      refuseCommandLine(*args, "bad options\n", what, args->json ? std::string() : what);
    }
    const OptionRow& row = kRows[id - kFirstId];
    switch (row.kind) {
      case Kind::Help:
        pool.release();
        if (!args->json) printUsage();
        writeUsage();  // asked for: standard error has it in either mode
        endWithJsonFailure("help", RC_INVALID_PARAM, "usage requested: the usage text is on standard error",
                           {}, 1);
      case Kind::Version:
        pool.release();
        if (args->json)
          printJsonDocument(jsonVersionReport(ORVA_VERSION_TEXT));
        else
          printf("orvaControl %s\n", ORVA_VERSION_TEXT);
        exit(stdoutWritten("orvaControl") ? 0 : kExitOutputLost);
      case Kind::Action:
        args->action = row.action;
        continue;
      case Kind::Flag:
        *row.flagSlot(*args) = true;
        continue;
      default:
        break;
    }
    if (!acceptValue(row, value, args, pool, row)) return RC_DAEMON_MEMORY;
    given[rowIndex(row)] = true;
    // The value is copied: take it out of the process list.
    if (row.secret) wipeText(const_cast<char*>(value));
  }
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

size_t editDistance(std::string_view a, std::string_view b, size_t most) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > most) return most + 1;
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t sub = prev[j - 1] + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
        cur[j] = std::min(cur[j], before[j - 2] + 1);
    }
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  return std::min(prev[b.size()], most + 1);
}

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view start) {
  if (start.size() > text.size()) return false;
  for (size_t i = 0; i < start.size(); ++i)
    if (lower(text[i]) != lower(start[i])) return false;
  return true;
}

// Whether an option name stands for a password: a password row's own name,
// or a name that is no row at all but close to a password row's, as typed by
// mistake ("ControlPasword", "controlpassword", "ControlPass"). Its value is
// then most likely a password too.
bool secretOrNearName(std::string_view name) {
  constexpr size_t kMostEdits = 2;
  constexpr size_t kShortestStart = 8;  // "ControlP", "AddUserP", "DaemonPr"
  if (const OptionRow* row = findRow(name)) return row->secret;
  for (const auto& r : kRows) {
    if (!r.secret) continue;
    if (editDistance(name, r.name, kMostEdits) <= kMostEdits) return true;
    if (name.size() >= kShortestStart && startsWithIgnoringCase(r.name, name)) return true;
  }
  return false;
}

}  // namespace

std::vector<size_t> secretValueOffsets(int argc, const char* const* argv) {
  std::vector<size_t> at(static_cast<size_t>(argc > 0 ? argc : 0), std::string_view::npos);
  // Walk the line the way the parser consumes it, and keep walking past where
  // it would stop: masking too much is harmless.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() <= 2 || arg.substr(0, 2) != "--") continue;
    size_t eq = arg.find('=');
    std::string_view name = arg.substr(2, eq == std::string_view::npos ? eq : eq - 2);
    const OptionRow* row = findRow(name);
    if (!row || !takesArgument(*row)) continue;
    if (eq != std::string_view::npos) {  // "--name=value"
      if (row->secret) at[i] = eq + 1;
    } else if (i + 1 < argc) {
      ++i;
      if (row->secret) at[i] = 0;
    }
  }
  // Whatever the parse made of it, the word after a password option's name
  // is taken for a password: "--ControlUsername --ControlPassword SECRET"
  // leaves SECRET as a stray word, and it is still the password. So is the
  // value of a misspelt one ("--ControlPasword=SECRET", "-ControlPassword
  // SECRET"), which the parser refuses only after the wait for the
  // configuration file's lock.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    size_t dashes = arg.find_first_not_of('-');
    if (dashes == 0 || dashes == std::string_view::npos) continue;
    size_t eq = arg.find('=', dashes);
    std::string_view name = arg.substr(dashes, eq == std::string_view::npos ? eq : eq - dashes);
    if (!secretOrNearName(name)) continue;
    if (eq == std::string_view::npos) {
      if (i + 1 < argc) at[i + 1] = 0;
    } else if (at[i] == std::string_view::npos || at[i] > eq + 1) {
      at[i] = eq + 1;
    }
  }
  return at;
}

void wipeSecretArguments(int argc, char** argv) {
  std::vector<size_t> at = secretValueOffsets(argc, argv);
  for (int i = 0; i < argc; ++i)
    if (at[i] != std::string_view::npos) wipeText(argv[i] + at[i]);
}

std::vector<std::string> maskedArguments(int argc, const char* const* argv) {
  std::vector<std::string> out(argv, argv + argc);
  std::vector<size_t> at = secretValueOffsets(argc, argv);
  for (int i = 0; i < argc; ++i)
    if (at[i] != std::string_view::npos) out[i] = out[i].substr(0, at[i]) + kPasswordMask;
  return out;
}

ArgumentCopy::ArgumentCopy(int argc, const char* const* argv) : texts_(argv, argv + argc) {
  pointers_.reserve(texts_.size() + 1);
  for (auto& t : texts_) pointers_.push_back(t.data());
  pointers_.push_back(nullptr);
}

ArgumentCopy::~ArgumentCopy() {
  for (auto& t : texts_) explicit_bzero(t.data(), t.size());
}

std::string paramDump(int argc, const char* const* argv) {
  std::string out = "============PARAM DUMP==============\n";
  for (const auto& a : maskedArguments(argc, argv)) out += a + "\n";
  return out + "============END==============\n";
}

void dumpParams(int argc, const char* const* argv) { fputs(paramDump(argc, argv).c_str(), stderr); }

std::string commandLineRecord(int argc, const char* const* argv) {
  std::string out = "\norvaControl started with: ";
  for (const auto& a : maskedArguments(argc, argv)) {
    out += a;
    out += ' ';
  }
  return out;
}

std::vector<OptionInfo> optionTable() {
  static constexpr const char* kGroupNames[] = {"daemon", "control", "action-parameter", "action"};
  std::vector<OptionInfo> out;
  for (const auto& r : kRows)
    out.push_back({r.name, kGroupNames[static_cast<int>(r.group)], r.usage, takesArgument(r),
                   r.minLen, r.maxLen, r.secret});
  return out;
}

std::vector<SettingOption> settingOptions() {
  // Only the members' places are looked at, in a record of defaults.
  Dargs dargs;
  ControlArgs probe;
  probe.dargs = &dargs;
  std::vector<SettingOption> out;
  for (const auto& r : kRows) {
    if (r.group != Group::Daemon || r.passwordOf) continue;
    const void* member = r.kind == Kind::Int32 ? static_cast<const void*>(r.intSlot(probe))
                                               : static_cast<const void*>(r.textSlot(probe));
    if (int field = settingField(&dargs, member); field >= 0) out.push_back({r.name, field});
  }
  probe.dargs = nullptr;
  return out;
}

const char* actionOptionName(ControlAction action) {
  if (action == ControlAction::None) return nullptr;
  for (const auto& r : kRows)
    if (r.kind == Kind::Action && r.action == action) return r.name;
  return nullptr;
}
