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
#include "control/actions.h"
#include "control/control_args.h"
#include "control/daemon_config.h"
#include "control/hints.h"
#include "control/result_codes.h"
#include "xmldoc/tamb_xml.h"

namespace {

constexpr const char* kLogPath = "/etc/orvantide/logs/control.log";

// Start-up failures end the run with the code as exit status (its low eight
// bits), after one syslog line and one line on standard error that names the
// cause (and the file, when one is involved).
[[noreturn]] void startupFailed(int line, int rc, const char* what = nullptr, const std::string& hint = {}) {
  syslog(LOG_ERR, "orvaControl failed: %s:%d(%d)", __FILE_NAME__, line, rc);
  if (what)
    fprintf(stderr, "orvaControl: %s: %s (%d)\n", what, resultCodeText(rc), rc);
  else
    fprintf(stderr, "orvaControl: cannot start: %s (%d)\n", resultCodeText(rc), rc);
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

// Ends the run early; the log is closed first so that its records reach the
// file.
[[noreturn]] void endWithUsage(LogHandle log, const std::string& hint) {
  logClose(log);
  printUsageWithHint(hint);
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

std::vector<std::string> missingActionParams(const ControlArgs& a) {
  std::vector<std::string> out;
  if (!a.addUserName) out.emplace_back("--AddUserName");
  if (a.action == ControlAction::AddUser && !a.addUserPass) out.emplace_back("--AddUserPass");
  return out;
}

std::string strayHint(int argc, char** argv, int at) {
  if (at < 0 || at >= argc) return {};
  return strayArgumentHint(at, maskedArguments(argc, argv)[static_cast<size_t>(at)]);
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
  argv = copy->argv();

  apr_initialize();
  xmlInitParser();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                       OPENSSL_INIT_LOAD_CONFIG,
                   nullptr);

  ControlArgs* args = nullptr;
  int rc = createControlArgs(&args);
  if (rc < 0) startupFailed(__LINE__, rc);
  rc = readDaemonConfig(args->dargs);
  if (rc < 0) {
    std::string what = "cannot read " + std::string(args->dargs->confPath);
    startupFailed(__LINE__, rc, what.c_str(), unparsedHint(*args->dargs));
  }

  int consumed = parseControlArgs(argc, argv, args);
  if (consumed != argc) {
    dumpParams(argc, argv);
    printUsageWithHint(strayHint(argc, argv, consumed));
  }

  LogHandle log = nullptr;
  rc = logOpen(&log, static_cast<uint32_t>(args->controlMaxLog), args->controlLogQLen,
               args->controlLogLevel, kLogPath);
  // A queue too long to allocate is a refused value, not a log to do
  // without: the run ends with the code.
  if (rc == RC_MEMORY) {
    char what[96];
    snprintf(what, sizeof what, "cannot allocate the log queue (--ControlLogQLen %d)", args->controlLogQLen);
    startupFailed(__LINE__, rc, what);
  }
  if (rc < 0) {
    syslog(LOG_WARNING, "orvaControl logging failed: %s:%d(%d)", __FILE_NAME__, __LINE__, rc);
    log = nullptr;
  }
  if (logSetMode(log, kLogPath, 0664) != RC_OK)
    syslog(LOG_WARNING, "orvaControl failed: %s:%d(%d)", __FILE_NAME__, __LINE__, RC_CHMOD);

  if (log) {
    rc = logSetLabel("orvaControl", log);
    if (rc < 0)
      syslog(LOG_WARNING, "orvaControl logging failed: %s:%d(%d)", __FILE_NAME__, __LINE__, rc);
    std::string record;
    try {
      record = commandLineRecord(argc, argv);
    } catch (const std::bad_alloc&) {
      syslog(LOG_ERR, "orvaControl memory error: %s:%d", __FILE_NAME__, __LINE__);
      logClose(log);
      exit(RC_DAEMON_MEMORY);
    }
    logMessage(LVL_INFO, log, "%s\n", record.c_str());
  }

  if (std::vector<std::string> missing = missingRequired(*args); !missing.empty()) {
    dumpParams(argc, argv);
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s:%d Required parameters not specified");
    endWithUsage(log, missingRequiredHint(missing));
  }

  rc = controlLogin(args->dargs->workDir, args->controlUsername, args->controlPassword, log);
  if (rc < 0) {
    ORVA_TRACE_EXIT(log, rc, TraceCode::Compact);
    logClose(log);
    if (hintsWanted()) showHints({loginHint(rc, loginFacts(args->dargs->workDir))});
    exit(RC_DAEMON_AUTH_FAILED);
  }

  if (args->action == ControlAction::None) {
    dumpParams(argc, argv);
    endWithUsage(log, noActionHint());
  }
  if (!actionParamsPresent(*args)) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s:%d Required parameters not specified");
    endWithUsage(log, missingActionParamsHint(actionOptionName(args->action), missingActionParams(*args)));
  }
  rc = runAction(args, log);

  if (rc < -1) {
    char* text = nullptr;
    resultMessage(rc, &text, log);
    const char* shown = text ? text : resultCodeText(rc);
    printf("%s\n", shown);
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s:%d - %d:%s", rc, shown);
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
  if (!written) ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s:%d standard output not written");
  logClose(log);
  const int status = written ? 0 : kExitOutputLost;
  exitSkippingTeardown(status);  // returns in sanitizer builds only
  freeControlArgs(args);
  xmlCleanupParser();
  apr_terminate();
  OPENSSL_cleanup();
  return status;
}
