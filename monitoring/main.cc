// check_orvadaemon: a monitoring plugin. Logs in to orvadaemon, asks its
// version and its time, and judges clock skew and response time.
#include <apr_general.h>
#include <libxml/parser.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "build_settings.h"
#include "common/clock_skew.h"
#include "common/password_file.h"
#include "common/result_code.h"
#include "common/std_streams.h"
#include "control/hints.h"
#include "control/result_codes.h"
#include "monitoring/check_options.h"
#include "monitoring/check_status.h"
#include "orvasoap/daemon_requests.h"
#include "orvasoap/transport.h"

namespace {

constexpr char kProgram[] = "check_orvadaemon";
constexpr char kPort[] = "16699";
constexpr size_t kMaxPassword = 256;  // orvaControl's limit for the same value

// Exactly one verdict reaches standard output: the run's own, or the
// time-out's, whichever claims it first.
std::atomic_flag verdictClaimed = ATOMIC_FLAG_INIT;

// Prints the verdict and ends the process; a lost write makes it UNKNOWN,
// with the reason on stderr. quick: from the watchdog, while other threads
// may still be inside libcurl, so nothing is torn down.
[[noreturn]] void emit(const Verdict& v, bool quick) {
  printf("%s\n", v.line.c_str());
  int status = stdoutWritten(kProgram) ? static_cast<int>(v.state) : static_cast<int>(PluginState::Unknown);
  if (quick) _exit(status);
  exit(status);
}

// The time limit of -t over the whole run, the password file's read
// included: a thread rather than SIGALRM, so that the verdict is printed and
// its write checked like any other.
class Watchdog {
 public:
  Watchdog(std::chrono::duration<double> limit, std::string seconds)
      : seconds_(std::move(seconds)), thread_([this, limit] { run(limit); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From here on a time-out means the daemon did not answer.
  void daemonContacted() { contacted_ = true; }

  // Called once the run's verdict is claimed.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void run(std::chrono::duration<double> limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, limit, [this] { return stopped_; })) return;
    if (verdictClaimed.test_and_set()) return;  // the run's verdict is being printed
    emit(contacted_ ? failure(PluginState::Critical, "no answer within " + seconds_ + " s")
                    : failure(PluginState::Unknown, "password file not read within " + seconds_ + " s"),
         true);
  }

  std::string seconds_;
  std::atomic<bool> contacted_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;  // last: it starts once the members above exist
};

Watchdog* watchdog = nullptr;

[[noreturn]] void finish(const Verdict& v) {
  if (verdictClaimed.test_and_set()) {
    for (;;) pause();  // the watchdog prints its verdict and ends the process
  }
  if (watchdog) watchdog->stop();
  emit(v, false);
}

[[noreturn]] void unknown(const std::string& text) { finish(failure(PluginState::Unknown, text)); }

// The hint of orvaControl for the failures an administrator can act on;
// other codes keep their own texts, which scripts may already match.
bool hinted(int rc) {
  return rc == RC_NET_HOST || rc == RC_NET_TIMEOUT || rc == RC_TRANSPORT_BASE - 35 /* TLS handshake */ ||
         rc == RC_TRANSPORT_BASE - 60 /* peer not verified */ || rc == RC_TRANSPORT_BASE - 77 /* CA file */;
}

std::string requestFailure(const char* what, int rc, const std::string& host) {
  std::string code = " (" + std::to_string(rc) + ")";
  if (rc == RC_DAEMON_UNKNOWN_USER || rc == RC_DAEMON_BAD_PASSWORD)
    return std::string("login refused: ") + resultCodeText(rc) + code;
  std::string text;
  if (hinted(rc)) text = transportHintFor(rc, {host, kPort, trustStoresText()}, kProgram, "-H");
  if (text.empty()) {
    // The HTTP client's own codes have no entry of their own: the same
    // words as orvaControl's ("SOAP transmission error 60").
    char* own = nullptr;
    resultMessage(rc, &own, nullptr);
    text = own ? std::string(own, strcspn(own, "\n")) : resultCodeText(rc);
    free(own);
  }
  return std::string(what) + ": " + text + code;
}

// The reader's reason without the file's name: --password-file is where a
// password typed by mistake would land, and the status line is shown and
// kept by the monitoring system.
std::string passwordFileRefusal(const std::string& why, const char* path) {
  if (strcmp(path, "-") == 0) return why;
  std::string named = std::string("password file ") + path;
  std::string out = why;
  if (size_t at = out.find(named); at != std::string::npos)
    out.replace(at, named.size(), "password file (--password-file)");
  if (out.find(path) != std::string::npos) return "password file (--password-file) refused";
  return out;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double nowEpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (sanitiseStdFds() != 0) return static_cast<int>(PluginState::Unknown);
  // A reader that left (| head -1) shows as EPIPE, not as a silent death,
  // and a daemon that closes early cannot kill the check through OpenSSL.
  signal(SIGPIPE, SIG_IGN);

  CheckOptions options;
  std::string error;
  if (!parseCheckOptions(argc, argv, &options, &error)) {
    if (isatty(STDERR_FILENO)) fputs(kCheckUsage, stderr);  // a hint for a person only
    unknown(error);
  }
  if (options.action == CheckOptions::Action::Version) {
    printf("check_orvadaemon %s\n", ORVA_VERSION_TEXT);
    return stdoutWritten(kProgram) ? 0 : static_cast<int>(PluginState::Unknown);
  }
  if (options.action == CheckOptions::Action::Help) {
    fputs(checkHelp(ORVA_VERSION_TEXT).c_str(), stdout);
    stdoutWritten(kProgram);
    return static_cast<int>(PluginState::Unknown);
  }
  if (options.passwordFile.empty())
    unknown("--password-file is required (the password is never taken from the command line)");
  const std::string& host = options.host;
  const char* user = options.user.c_str();
  const char* passwordFile = options.passwordFile.c_str();

  // From here on everything, the password file's read included, is within -t.
  std::optional<Watchdog> limit;
  try {
    limit.emplace(std::chrono::duration<double>(options.timeoutSeconds), options.timeoutText);
  } catch (const std::system_error&) {
    unknown("cannot start the time limit's thread");  // without it, -t would not hold
  }
  watchdog = &*limit;

  SecretString password;
  std::string why;
  if (!readPasswordFile(passwordFile, kMaxPassword, &password, &why))
    unknown(passwordFileRefusal(why, passwordFile));
  limit->daemonContacted();

  apr_initialize();
  xmlInitParser();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

  // One after the other on one TLS session: the second request resumes the
  // first one's session, which costs less than a second full handshake run
  // at the same time. The time request goes second, so that its shorter
  // exchange bounds the skew more tightly. The response time is the slower
  // request's, the daemon's answer time as when both ran at once.
  char* version = nullptr;
  uint64_t daemonUsec = 0;
  int timeRc = 0;
  double before = 0, after = 0;
  double response = 0;
  int versionRc;
  {
    TlsSessionShare oneSession;
    auto t0 = std::chrono::steady_clock::now();
    versionRc = dGetServerVersion(&version, host.c_str(), kPort, user, password.c_str(), nullptr);
    response = secondsSince(t0);
    if (versionRc >= 0) {
      // Skew, one definition with the other tools: daemon minus host, the
      // host's clock read at the middle of the time request's window.
      auto t1 = std::chrono::steady_clock::now();
      before = nowEpochSeconds();
      timeRc = GetSystemDateTime(&daemonUsec, host.c_str(), kPort, user, password.c_str(), nullptr);
      after = nowEpochSeconds();
      response = std::max(response, secondsSince(t1));
    }
  }
  password.clear();

  Verdict v;
  if (versionRc < 0) {
    v = failure(PluginState::Critical, requestFailure("version request failed", versionRc, host));
  } else if (timeRc < 0) {
    v = failure(PluginState::Critical, requestFailure("time request failed", timeRc, host));
  } else {
    v = judge({version ? version : "", clockSkew(daemonUsec, before, after).seconds, response}, options.warning,
              options.critical);
  }
  free(version);
  finish(v);
}
