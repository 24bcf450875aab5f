// orvaControl: one administrative action per run against orvadaemon.
#include <apr_general.h>
#include <libxml/parser.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "auth/control_login.h"
#include "runtime/log.h"
#include "common/process_exit.h"
#include "common/result_code.h"
#include "common/std_streams.h"
#include "runtime/trace.h"
#include "control/action_result.h"
#include "control/actions.h"
#include "control/control_args.h"
#include "control/daemon_config.h"
#include "control/hints.h"
#include "control/json_report.h"
#include "control/result_codes.h"
#include "xmldoc/tamb_xml.h"

namespace {

constexpr const char* kLogPath = "/etc/orvantide/logs/control.log";

// One run: its arguments (the copy), its options and its log.
struct Run {
  int argc = 0;
  char** argv = nullptr;
  ControlArgs* args = nullptr;
  LogHandle log = nullptr;
};

// Start-up failures end the run with the code as exit status (its low eight
// bits), after one syslog line and one line on standard error that names the
// cause (and the file, when one is involved). Past the parse, --json gets
// its document too.
[[noreturn]] void startupFailed(int line, int rc, const char* what = nullptr, const std::string& hint = {},
                                const ControlArgs* args = nullptr) {
  syslog(LOG_ERR, "orvaControl failed: %s:%d(%d)", __FILE_NAME__, line, rc);
  char text[512];
  if (what)
    snprintf(text, sizeof text, "%s: %s (%d)", what, resultCodeText(rc), rc);
  else
    snprintf(text, sizeof text, "cannot start: %s (%d)", resultCodeText(rc), rc);
  if (args && args->json) endWithJsonFailure(actionOptionName(args->action), rc, text, hint, rc & 0xff);
  fprintf(stderr, "orvaControl: %s\n", text);
  showHints({hint});
  exit(rc);
}

// Where the configuration file stopped parsing, as libxml2 said, for a
// person to repair it: every run, WriteConfig's included, reads it first.
std::string unparsedHint(const Dargs& d) {
  if (d.conf->parseFault.empty()) return {};
  return std::string(d.confPath) + " is not well-formed XML at " + d.conf->parseFault +
         "; repair or restore the file (no run of orvaControl gets past it)";
}

// Ends a run whose command line is refused once the log is open; the log is
// closed first so that its records reach the file. `lines`: what the text
// mode writes before the usage text; fault: the one line that names it.
[[noreturn]] void refuse(const Run& run, const std::string& lines, const std::string& fault) {
  logClose(run.log);
  refuseCommandLine(*run.args, lines, fault, run.args->json ? std::string() : fault);
}

// The required options that are missing, by name ("--ControlPassword").
std::vector<std::string> missingRequired(const ControlArgs& a) {
  std::vector<std::string> out;
  if (!a.controlUsername) out.emplace_back("--ControlUsername");
  if (!a.controlPassword) out.emplace_back("--ControlPassword");
  if (!a.controlDaemonIP) out.emplace_back("--ControlDaemonIP");
  if (!a.dargs->controlPort) out.emplace_back("the control port");
  return out;
}

std::string strayHint(int argc, char** argv, int at) {
  if (at < 0 || at >= argc) return {};
  return strayArgumentHint(at, maskedArguments(argc, argv)[static_cast<size_t>(at)]);
}

// The code a refused login reports: which of the user name and the
// password was wrong stays unsaid, as in the hint; a password file that
// could not be used keeps its own.
int32_t refusedLoginCode(int32_t rc) {
  return rc == RC_DAEMON_UNKNOWN_USER || rc == RC_DAEMON_BAD_PASSWORD || rc == RC_DAEMON_PASS_ENTRY
             ? RC_DAEMON_AUTH_FAILED
             : rc;
}

void startLibraries() {
  apr_initialize();
  xmlInitParser();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                       OPENSSL_INIT_LOAD_CONFIG,
                   nullptr);
}

// The record with the configuration file's values; ends the run when either
// fails.
ControlArgs* readConfiguration() {
  ControlArgs* args = nullptr;
  int rc = createControlArgs(&args);
  if (rc < 0) startupFailed(__LINE__, rc);
  rc = readDaemonConfig(args->dargs);
  if (rc < 0) {
    std::string what = "cannot read " + std::string(args->dargs->confPath);
    startupFailed(__LINE__, rc, what.c_str(), unparsedHint(*args->dargs));
  }
  return args;
}

// Options: the parse, the log with the command-line record, the required
// options, the login and what the action needs. Returns only when the
// action may run.
void takeOptions(Run& run) {
  ControlArgs* args = run.args;
  int consumed = parseControlArgs(run.argc, run.argv, args);
  if (consumed != run.argc)
    refuseCommandLine(*args, paramDump(run.argc, run.argv),
                      consumed < 0 ? "cannot parse the command line: out of memory"
                                   : strayHint(run.argc, run.argv, consumed),
                      args->json ? std::string() : strayHint(run.argc, run.argv, consumed));

  int rc = logOpen(&run.log, static_cast<uint32_t>(args->controlMaxLog), args->controlLogQLen,
                   args->controlLogLevel, kLogPath);
  // A queue too long to allocate is a refused value, not a log to do
  // without: the run ends with the code.
  if (rc == RC_MEMORY) {
    char what[96];
    snprintf(what, sizeof what, "cannot allocate the log queue (--ControlLogQLen %d)", args->controlLogQLen);
    startupFailed(__LINE__, rc, what, {}, args);
  }
  if (rc < 0) {
    syslog(LOG_WARNING, "orvaControl logging failed: %s:%d(%d)", __FILE_NAME__, __LINE__, rc);
    run.log = nullptr;
  }
  if (logSetMode(run.log, kLogPath, 0664) != RC_OK)
    syslog(LOG_WARNING, "orvaControl failed: %s:%d(%d)", __FILE_NAME__, __LINE__, RC_CHMOD);

  LogHandle log = run.log;
  if (log) {
    rc = logSetLabel("orvaControl", log);
    if (rc < 0)
      syslog(LOG_WARNING, "orvaControl logging failed: %s:%d(%d)", __FILE_NAME__, __LINE__, rc);
    std::string record;
    try {
      record = commandLineRecord(run.argc, run.argv);
    } catch (const std::bad_alloc&) {
      syslog(LOG_ERR, "orvaControl memory error: %s:%d", __FILE_NAME__, __LINE__);
      logClose(log);
      if (args->json)
        endWithJsonFailure(actionOptionName(args->action), RC_DAEMON_MEMORY, failureMessage(RC_DAEMON_MEMORY),
                           {}, RC_DAEMON_MEMORY & 0xff);
      exit(RC_DAEMON_MEMORY);
    }
    logMessage(LVL_INFO, log, "%s\n", record.c_str());
  }

  if (std::vector<std::string> missing = missingRequired(*args); !missing.empty()) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s:%d Required parameters not specified");
    refuse(run, paramDump(run.argc, run.argv), missingRequiredHint(missing));
  }

  rc = controlLogin(args->dargs->workDir, args->controlUsername, args->controlPassword, log);
  if (rc < 0) {
    ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
    logClose(log);
    std::string hint = hintsWanted() ? loginHint(rc, loginFacts(args->dargs->workDir)) : std::string();
    if (args->json) {
      const int32_t code = refusedLoginCode(rc);
      endWithJsonFailure(actionOptionName(args->action), code, failureMessage(code), hint,
                         RC_DAEMON_AUTH_FAILED & 0xff);
    }
    showHints({hint});
    exit(RC_DAEMON_AUTH_FAILED);
  }

  if (args->action == ControlAction::None)
    refuse(run, paramDump(run.argc, run.argv), noActionHint());
  if (std::vector<std::string> missing = missingActionParams(*args); !missing.empty()) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s:%d Required parameters not specified");
    refuse(run, {}, missingActionParamsHint(actionOptionName(args->action), missing));
  }
  if (!actionParamsPresent(*args)) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s:%d --DryRun with an action that writes directly");
    std::string fault = std::string("--DryRun goes only with --WriteConfig, not with --") +
                        actionOptionName(args->action);
    refuse(run, fault + "\n", fault);
  }
}

// Report: the action's lines and, for a failure below -1, its message (the
// text mode, as ever), or the one JSON document. Returns the exit status.
int report(const Run& run, const ActionResult& result) {
  const ControlArgs* args = run.args;
  const int rc = result.code;
  if (args->json)
    printJsonDocument(jsonActionReport(result, actionOptionName(args->action)));
  else
    printActionText(result, stdout);

  if (rc < -1) {
    // The text as resultMessage gives it, its own line end included (the
    // document has it on one line).
    char* text = nullptr;
    resultMessage(rc, &text, run.log);
    const char* shown = text ? text : resultCodeText(rc);
    if (!args->json) printf("%s\n", shown);
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, run.log, "%s:%d - %d:%s", rc, shown);
    free(text);
    if (hintsWanted()) {
      // No flush of standard output for the order: on a terminal it is line
      // buffered, and a flush here would spend the cause of a failed write
      // that the end of the run reports.
      std::string hint = args->action == ControlAction::Login
                             ? loginHint(rc, loginFacts(args->dargs->workDir))
                             : transportHint(rc, {args->controlDaemonIP, args->dargs->controlPort,
                                                  trustStoresText()});
      showHints({hint});
    }
  }

  // A result that never arrived (a full disk, /dev/full, a closed
  // descriptor) is no success; a reader gone early (| head -1) is no failure.
  const bool written = stdoutWritten("orvaControl");
  if (!written) ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, run.log, "%s:%d standard output not written");
  if (!written) return kExitOutputLost;
  // The text mode's status says only that an action ran; --json's says
  // how it went.
  return args->json && result.jsonCode() < 0 ? kExitActionFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened: a descriptor 0-2 left closed would be taken
  // by the log or the configuration file, and standard output written there.
  if (int err = sanitiseStdFds(); err != 0) {
    syslog(LOG_ERR, "orvaControl failed: %s:%d(%d)", __FILE_NAME__, __LINE__, err);
    return kExitOutputLost;
  }
  // The password values leave the process list first, before anything that
  // can wait (the configuration file's lock above all); the run works on a
  // copy of the arguments from here on.
  std::unique_ptr<ArgumentCopy> copy;
  try {
    copy = std::make_unique<ArgumentCopy>(argc, argv);
    wipeSecretArguments(argc, argv);
  } catch (const std::bad_alloc&) {
    startupFailed(__LINE__, RC_DAEMON_MEMORY);
  }

  startLibraries();
  Run run;
  run.argc = argc;
  run.argv = copy->argv();
  run.args = readConfiguration();
  takeOptions(run);

  ActionResult result;
  runAction(run.args, &result, run.log);
  const int status = report(run, result);

  logClose(run.log);
  exitSkippingTeardown(status);  // returns in sanitizer builds only
  freeControlArgs(run.args);
  xmlCleanupParser();
  apr_terminate();
  OPENSSL_cleanup();
  return status;
}
