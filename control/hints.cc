/*
 * Turns result codes and option errors into one-line hints for a person at a terminal. Transport
 * and login codes are looked up in tables of text templates, and fill() puts the run's facts into
 * their {name} fields. Login codes go through two tables, code to cause and cause to text, so that
 * several codes share one wording; the open-failure code is judged again from the file on disk.
 * The option-error builders and the exit-status table are plain text; showHints prints only when
 * hintsWanted() is true, and that answer is taken once per run.
 */
#include "control/hints.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <iterator>
#include <string_view>
#include <utility>

#include "common/result_code.h"
#include "control/control_args.h"
#include "control/result_codes.h"
#include "orvasoap/client_settings.h"

namespace {

// Replaces each "{name}" of text with its value.
struct Field {
  std::string_view name;
  std::string_view value;
};
// Scans left to right; at each '{' the fields are tried in list order, and the first whose name is
// followed by '}' is replaced. Inserted values are not scanned again, and unmatched braces are
// copied as they are: fill("{a}:{b}", {{"a","x"}}) gives "x:{b}".
std::string fill(std::string_view text, std::initializer_list<Field> fields) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& f : fields) {
        if (text.substr(i + 1, f.name.size()) == f.name && text.substr(i + 1 + f.name.size(), 1) == "}") {
          out += f.value;
          i += f.name.size() + 2;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The transport failure classes. {addr} is host:port as given to the
// request, {host} the name or address alone, {port} the port, {stores} the
// trust stores, {text} the code's own message.
constexpr int32_t kTlsHandshake = RC_TRANSPORT_BASE - 35;   // includes a refused TLS version
constexpr int32_t kPeerNotTrusted = RC_TRANSPORT_BASE - 60;  // chain or name not verified
constexpr int32_t kTrustStoreUnreadable = RC_TRANSPORT_BASE - 77;

struct TransportRow {
  int32_t code;
  const char* text;
};
// transportHint, transportHintFor and transportHintCodes all walk this table; the first row with a
// code wins, and its order is the order transportHintCodes returns.
constexpr TransportRow kTransport[] = {
    {RC_NET_CONNECT,
     "cannot connect to {addr} (refused or unreachable): is orvadaemon running "
     "('systemctl status orvadaemon'), and is {host} its address (--ControlDaemonIP)?"},
    {RC_NET_TIMEOUT,
     "no answer from {addr} in time: is orvadaemon hung or overloaded, or does a firewall "
     "drop port {port}?"},
    {RC_NET_HOST,
     "cannot resolve the daemon's name '{host}' (--ControlDaemonIP): check its spelling, "
     "/etc/hosts and DNS, or give an IP address"},
    {RC_NET_EMPTY,
     "{addr} closed the connection without an answer: is it orvadaemon that listens on "
     "port {port}?"},
    {kTlsHandshake,
     "TLS handshake with {addr} failed: orvaControl needs TLS 1.2 or later; check that "
     "orvadaemon does not offer only TLS 1.1 or older"},
    {kPeerNotTrusted,
     "the certificate of {addr} is not trusted or not issued for '{host}' (trusted: "
     "{stores}): put the CA of orvadaemon's certificate in /etc/orvantide/ssl/daemon-ca.pem"},
    {kTrustStoreUnreadable,
     "cannot read the trust stores ({stores}): check that /etc/orvantide/ssl/daemon-ca.pem "
     "holds PEM certificates and is readable"},
};

// The causes of a refused login, each with one text. The user name and the
// password share one: telling them apart would let anyone probe for names.
enum class LoginCause : uint8_t { Refused, Missing, Unreadable, NotAFile, Damaged, Locked, Memory };

struct LoginCodeRow {
  int32_t code;
  LoginCause cause;
};
// A code absent here gets no login hint (loginHint returns ""). Several codes map to one cause, so
// they share one text.
constexpr LoginCodeRow kLoginCodes[] = {
    {RC_DAEMON_UNKNOWN_USER, LoginCause::Refused},  {RC_DAEMON_BAD_PASSWORD, LoginCause::Refused},
    {RC_DAEMON_PASS_ENTRY, LoginCause::Refused},    {RC_DAEMON_PASS_MISSING, LoginCause::Missing},
    {RC_DAEMON_PASS_PERMS, LoginCause::Unreadable}, {RC_DAEMON_PASS_INVALID, LoginCause::Damaged},
    {RC_DAEMON_READ, LoginCause::Damaged},          {RC_DAEMON_LOCK, LoginCause::Locked},
    {RC_DAEMON_MEMORY, LoginCause::Memory},
    // -5012: the file could not be examined or opened; which of the first
    // three causes it was is looked up again (refineOpenFailure).
    {RC_DAEMON_OPEN, LoginCause::Missing},
};

struct LoginCauseRow {
  LoginCause cause;
  const char* text;
};
// Exactly one row per cause; NotAFile has no code above and is reached only through
// refineOpenFailure.
constexpr LoginCauseRow kLoginCauses[] = {
    {LoginCause::Refused,
     "login refused: the user name and password do not match an entry of {file}; check both"},
    {LoginCause::Missing,
     "login impossible: the password file {file} is missing; is orvadaemon installed, and "
     "does RelayHarbourd.conf name the right work directory?"},
    {LoginCause::Unreadable,
     "login impossible: the password file {file} is not readable by user {user}; run "
     "orvaControl as root"},
    {LoginCause::NotAFile, "login impossible: {file} is not a regular file; check what replaced it"},
    {LoginCause::Damaged,
     "login impossible: the password file {file} is damaged ({text}); restore it or add the "
     "users again"},
    {LoginCause::Locked,
     "login impossible: cannot lock the password file {file}; check that no process holds it "
     "locked"},
    {LoginCause::Memory, "login impossible: out of memory"},
};

// -5012 says only that the file could not be examined or opened: look again.
LoginCause refineOpenFailure(const std::string& path) {
  struct stat st {};
  // EACCES from stat means a directory on the path cannot be searched, so the file counts as
  // unreadable; any other stat failure counts as missing.
  if (stat(path.c_str(), &st) != 0) return errno == EACCES ? LoginCause::Unreadable : LoginCause::Missing;
  if (!S_ISREG(st.st_mode)) return LoginCause::NotAFile;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // An open that fails for another reason, or that succeeds, leaves a regular file that exists, so
  // Damaged is the cause given.
  if (fd < 0) return errno == EACCES ? LoginCause::Unreadable : LoginCause::Damaged;
  close(fd);
  return LoginCause::Damaged;
}

// {"a","b","c"} gives "a, b and c"; one name gives it alone, and none gives "".
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

bool hintsWanted() {
  // A function-local static, so isatty is asked once; a later redirect of standard error is not
  // seen.
  static const bool wanted = isatty(STDERR_FILENO) == 1;
  return wanted;
}

void showHints(const std::vector<std::string>& texts) {
  if (!hintsWanted()) return;
  for (const auto& t : texts)
    if (!t.empty()) fprintf(stderr, "orvaControl: %s\n", t.c_str());
  fflush(stderr);
}

LoginFacts loginFacts(const char* workDir) {
  LoginFacts f;
  // workDir is joined without a separator, so it must end with '/': "/etc/orvantide/" gives
  // "/etc/orvantide/orvawd", and null gives the relative "orvawd".
  f.passwordFile = std::string(workDir ? workDir : "") + "orvawd";
  uid_t uid = geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[1024];
  // If the lookup fails, finds no entry or the 1024-byte buffer is too small, the uid number is
  // shown instead of a name.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
    f.runningUser = found->pw_name;
  else
    f.runningUser = "uid " + std::to_string(uid);
  return f;
}

std::string loginHint(int32_t code, const LoginFacts& facts) {
  const LoginCodeRow* row = std::find_if(std::begin(kLoginCodes), std::end(kLoginCodes),
                                         [code](const LoginCodeRow& r) { return r.code == code; });
  if (row == std::end(kLoginCodes)) return {};
  // RC_DAEMON_OPEN's row holds only a placeholder cause; refineOpenFailure decides it from the
  // file as it is now. Templates ignore fields they do not name, so all three are passed every
  // time.
  LoginCause cause = code == RC_DAEMON_OPEN ? refineOpenFailure(facts.passwordFile) : row->cause;
  for (const auto& c : kLoginCauses)
    if (c.cause == cause)
      return fill(c.text, {{"file", facts.passwordFile}, {"user", facts.runningUser},
                           {"text", resultCodeText(code)}});
  return {};
}

std::string trustStoresText() {
  // libcurl searches the system's hashed certificate directory, OpenSSL's
  // default one (a link to /etc/ssl/certs on Debian).
  char real[PATH_MAX];
  // OpenSSL's built-in default certificate directory; realpath resolves links so the hint names
  // the real directory, and the unresolved name is shown when that fails.
  const char* dir = X509_get_default_cert_dir();
  std::string out = "the system store ";
  out += realpath(dir, real) ? real : dir;
  struct stat st {};
  // stat checks only that the anchor file exists, not that it is readable or holds certificates.
  out += stat(kDaemonTrustAnchor, &st) == 0 ? std::string(" and ") + kDaemonTrustAnchor
                                             : std::string(" (") + kDaemonTrustAnchor + " absent)";
  return out;
}

std::string transportHint(int32_t code, const DaemonFacts& facts) {
  for (const auto& r : kTransport) {
    if (r.code != code) continue;
    std::string addr = facts.host + ":" + facts.port;
    return fill(r.text, {{"addr", addr}, {"host", facts.host}, {"port", facts.port},
                         {"stores", facts.trustStores}});
  }
  return {};
}

std::vector<int32_t> transportHintCodes() {
  std::vector<int32_t> out;
  for (const auto& r : kTransport) out.push_back(r.code);
  return out;
}

std::string transportHintFor(int32_t code, const DaemonFacts& facts, const char* program,
                             const char* addressOption) {
  for (const auto& r : kTransport) {
    if (r.code != code) continue;
    // The names are replaced in the text before the facts go in, so that a
    // host that happens to be called "orvaControl" stays as it is.
    std::string text = r.text;
    // The option name is replaced before the program name. Each search resumes after the inserted
    // text, so a replacement that contains the name it replaces, such as a program called
    // "orvaControl2", is not replaced again.
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"--ControlDaemonIP", addressOption},
                            {"orvaControl", program}}) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    std::string addr = facts.host + ":" + facts.port;
    return fill(text, {{"addr", addr}, {"host", facts.host}, {"port", facts.port},
                       {"stores", facts.trustStores}});
  }
  return {};
}

std::string refusedValueHint(const char* option, size_t length, size_t minLength, size_t maxLength,
                             bool secret) {
  // The value itself never appears; secret changes only the wording. Length 7 with minLength 0 and
  // maxLength 5 gives "its value has 7 characters, at most 5 are accepted", while bounds 1 and 2
  // give "1 or 2 are accepted".
  std::string out = std::string("--") + option + " refused: ";
  out += secret ? "the value given" : "its value";
  out += " has " + std::to_string(length) + (length == 1 ? " character" : " characters") + ", ";
  if (minLength == 0)
    out += "at most " + std::to_string(maxLength) + " are accepted";
  else if (maxLength == minLength + 1)
    out += std::to_string(minLength) + " or " + std::to_string(maxLength) + " are accepted";
  else
    out += std::to_string(minLength) + " to " + std::to_string(maxLength) + " are accepted";
  return out;
}

std::string refusedCharacterHint(const char* option, size_t offset, unsigned char byte, const char* why,
                                 bool secret) {
  char hex[8];
  // "0x%02x" of one byte takes at most 5 bytes with the terminator, so 8 is enough. The offset is
  // shown counted from 1.
  snprintf(hex, sizeof hex, "0x%02x", byte);
  return std::string("--") + option + " refused: byte " + std::to_string(offset + 1) + " of " +
         (secret ? "the value given" : "its value") + " (" + hex + ") is " + why +
         ", which the configuration file cannot hold";
}

std::string refusedNonDigitHint(const char* option, size_t offset, bool secret) {
  return std::string("--") + option + " refused: character " + std::to_string(offset + 1) + " of " +
         (secret ? "the value given" : "its value") + " is not a decimal digit, and a port is a number";
}

std::string malformedOptionHint(const std::string& err, const std::string& arg,
                                const std::vector<std::string>& knownNames) {
  // err is compared exactly; any other fault text falls through to the unknown-option handling.
  if (err == "missing argument") return arg + " needs a value";
  if (err == "erroneous argument") return arg + " takes no value";
  // An empty argument, "--" alone or one not starting with "--" is no option name at all, so no
  // near name is looked for.
  if (arg.size() <= 2 || arg.compare(0, 2, "--") != 0)
    return "'" + (arg.empty() ? std::string("-") : arg) +
           "' is no option: options are '--' and a name, such as --help";
  std::string name = arg.substr(2);
  std::string best;
  constexpr size_t kMostEdits = 2;  // farther is no longer a slip
  // Starting at kMostEdits + 1 keeps only distances of at most 2. The strict '<' keeps the
  // earliest of equally near names in knownNames.
  size_t bestDistance = kMostEdits + 1;
  for (const auto& k : knownNames) {
    size_t d = editDistance(name, k, kMostEdits);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  std::string out = "unknown option " + arg;
  if (best.empty()) return out;
  out += "; did you mean --" + best + "?";
  // strcasecmp equal means only letter case differs, so the suggestion adds that names are
  // case-sensitive.
  if (strcasecmp(best.c_str(), name.c_str()) == 0) out += " (names are case-sensitive)";
  return out;
}

std::string strayArgumentHint(int position, const std::string& shownArgument) {
  return "argument " + std::to_string(position) + " ('" + shownArgument +
         "') is not an option: a value follows its option, as the next argument or after '='";
}

std::string missingRequiredHint(const std::vector<std::string>& missing) {
  // The verb follows the count: one name gives "... is missing", two give "a and b are missing".
  return joinNames(missing) + (missing.size() == 1 ? " is" : " are") +
         " missing: every action needs --ControlUsername and --ControlPassword or --ControlPasswordFile";
}

std::string noActionHint() { return "no action given: name one, such as --ListUsers or --GetDaemonVersion"; }

std::string missingActionParamsHint(const char* action, const std::vector<std::string>& missing) {
  return std::string("--") + action + " needs " + joinNames(missing);
}

// Result codes end the process with their low eight bits as the exit status, so the daemon codes
// are masked with 0xff to show the status they produce.
std::vector<ExitStatusInfo> exitStatusTable() {
  return {
      {0, "an action ran, whether or not it succeeded"},
      {1, "an option error, a missing parameter or action, or --help"},
      {kExitActionFailed, "with --json: the action ran and failed"},
      {kExitOutputLost, "standard output could not be written"},
      {RC_DAEMON_AUTH_FAILED & 0xff, "the login was refused"},
      {RC_DAEMON_MEMORY & 0xff, "memory ran out at start or while the command line was logged"},
  };
}
