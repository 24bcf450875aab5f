// check_orvadaemon: a monitoring plugin. Logs in to orvadaemon, asks its
// version and its time, and judges clock skew and response time.
#include <apr_general.h>
#include <fcntl.h>
#include <getopt.h>
#include <libxml/parser.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "build_settings.h"
#include "common/password_file.h"
#include "common/result_code.h"
#include "control/result_codes.h"
#include "monitoring/check_status.h"
#include "orvasoap/daemon_requests.h"

namespace {

constexpr char kPort[] = "16699";
constexpr size_t kMaxPassword = 256;  // orvaControl's limit for the same value

constexpr char kUsage[] =
    "usage: check_orvadaemon [-H address] [-u user] --password-file FILE\n"
    "                        [-w skew,time] [-c skew,time] [-t seconds]\n"
    "       check_orvadaemon -V | --version\n";

// Set before the alarm is armed; the handler only writes it.
char timeoutLine[128];
size_t timeoutLength = 0;

void onAlarm(int) {
  ssize_t ignored = write(STDOUT_FILENO, timeoutLine, timeoutLength);
  (void)ignored;
  _exit(static_cast<int>(PluginState::Critical));
}

[[noreturn]] void finish(const Verdict& v) {
  printf("%s\n", v.line.c_str());
  fflush(stdout);
  exit(static_cast<int>(v.state));
}

[[noreturn]] void unknown(const std::string& text) { finish(failure(PluginState::Unknown, text)); }

std::string requestFailure(const char* what, int rc) {
  char code[16];
  snprintf(code, sizeof code, " (%d)", rc);
  if (rc == RC_DAEMON_UNKNOWN_USER || rc == RC_DAEMON_BAD_PASSWORD)
    return std::string("login refused: ") + resultCodeText(rc) + code;
  return std::string(what) + ": " + resultCodeText(rc) + code;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double nowEpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* host = "127.0.0.1";
  const char* user = "admin";
  const char* passwordFile = nullptr;
  Limits warning{5, 2};
  Limits critical{60, 10};
  long timeout = 10;

  enum { kPasswordFile = 0x100 };
  static const option longOptions[] = {
      {"hostname", required_argument, nullptr, 'H'},   {"username", required_argument, nullptr, 'u'},
      {"password-file", required_argument, nullptr, kPasswordFile},
      {"warning", required_argument, nullptr, 'w'},    {"critical", required_argument, nullptr, 'c'},
      {"timeout", required_argument, nullptr, 't'},    {"version", no_argument, nullptr, 'V'},
      {"help", no_argument, nullptr, 'h'},             {nullptr, 0, nullptr, 0}};
  // Long options by their full names only: getopt_long would take
  // "--password SECRET" as an abbreviation of --password-file, and the error
  // would then show the secret.
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--") == 0) break;
    if (strncmp(a, "--", 2) == 0) {
      std::string name(a + 2, strcspn(a + 2, "="));
      const option* o = longOptions;
      while (o->name && name != o->name) ++o;
      if (!o->name) {
        if (isatty(STDERR_FILENO)) fputs(kUsage, stderr);  // a hint for a person only
        unknown("invalid option --" + name);
      }
      if (o->has_arg == required_argument && !strchr(a, '=')) ++i;
    } else if (a[0] == '-' && a[1] && strchr("Huwct", a[strlen(a) - 1]) && strchr("Huwct", a[1]) &&
               strlen(a) == 2) {
      ++i;  // a short option's value in the next argument
    }
  }
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "H:u:w:c:t:Vh", longOptions, nullptr)) != -1;) {
    switch (c) {
      case 'H': host = optarg; break;
      case 'u': user = optarg; break;
      case kPasswordFile: passwordFile = optarg; break;
      case 'w':
        if (!parseLimits(optarg, &warning)) unknown(std::string("invalid -w value: ") + optarg);
        break;
      case 'c':
        if (!parseLimits(optarg, &critical)) unknown(std::string("invalid -c value: ") + optarg);
        break;
      case 't': {
        char* end = nullptr;
        timeout = strtol(optarg, &end, 10);
        if (end == optarg || *end || timeout < 1 || timeout > 3600)
          unknown(std::string("invalid -t value: ") + optarg);
        break;
      }
      case 'V': printf("check_orvadaemon %s\n", ORVA_VERSION_TEXT); return 0;
      case 'h': fputs(kUsage, stdout); return static_cast<int>(PluginState::Unknown);
      default:
        if (isatty(STDERR_FILENO)) fputs(kUsage, stderr);  // a hint for a person only
        unknown(optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                       : std::string("invalid option ") + argv[optind - 1]);
    }
  }
  if (optind != argc) unknown(std::string("unexpected argument: ") + argv[optind]);
  if (!passwordFile) unknown("--password-file is required (the password is never taken from the command line)");

  SecretString password;
  std::string why;
  if (!readPasswordFile(passwordFile, kMaxPassword, &password, &why)) unknown(why);

  apr_initialize();
  xmlInitParser();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  timeoutLength = static_cast<size_t>(
      snprintf(timeoutLine, sizeof timeoutLine, "ORVADAEMON CRITICAL: no answer within %ld s\n", timeout));
  signal(SIGALRM, onAlarm);
  alarm(static_cast<unsigned>(timeout));

  // Both requests at once: each is its own connection, so the check costs
  // about one round trip, and the response time is that of the slower one.
  // The library keeps no shared state per request; libcurl's implicit global
  // set-up is thread-safe from 7.84 (Debian 12 has 7.88).
  auto t0 = std::chrono::steady_clock::now();
  char* version = nullptr;
  int versionRc = 0;
  std::thread versionThread([&] {
    versionRc = dGetServerVersion(&version, host, kPort, user, password.c_str(), nullptr);
  });
  uint64_t daemonUsec = 0;
  double before = nowEpochSeconds();
  int timeRc = GetSystemDateTime(&daemonUsec, host, kPort, user, password.c_str(), nullptr);
  double after = nowEpochSeconds();
  versionThread.join();
  double response = secondsSince(t0);
  alarm(0);
  password.clear();

  Verdict v;
  if (versionRc < 0) {
    v = failure(PluginState::Critical, requestFailure("version request failed", versionRc));
  } else if (timeRc < 0) {
    v = failure(PluginState::Critical, requestFailure("time request failed", timeRc));
  } else {
    double skew = static_cast<double>(daemonUsec) / 1e6 - (before + after) / 2;
    v = judge({version ? version : "", skew, response}, warning, critical);
  }
  free(version);
  finish(v);
}
