// Lines for a person at a terminal: what failed, on what, and what to check.
// They go to standard error only when it is a terminal, one line each,
// starting with "orvaControl: ". Through a pipe or into a file nothing of
// this module shows, so what scripts read stays as it was.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// isatty(2), asked once per run.
bool hintsWanted();

// Writes "orvaControl: " + text + "\n" for each non-empty text, when
// hintsWanted().
void showHints(const std::vector<std::string>& texts);

// The last line of every option error.
inline constexpr const char* kSeeHelp = "see 'orvaControl --help'";

// What the run knew about the login when it was refused.
struct LoginFacts {
  std::string passwordFile;  // the work directory + "orvawd"
  std::string runningUser;   // the user name of the effective uid, or "uid N"
};
LoginFacts loginFacts(const char* workDir);

// The cause of a refused login (exit status 85). A wrong password and an
// unknown user give the same text: the hint must not tell which one it was.
// The file is looked at again to tell a missing file from an unreadable one.
std::string loginHint(int32_t code, const LoginFacts& facts);

// Where a daemon request went and what it trusted.
struct DaemonFacts {
  std::string host;         // --ControlDaemonIP
  std::string port;         // the control port, "16699"
  std::string trustStores;  // as trustStoresText() says
};
// "the system store DIR and FILE" (FILE when present, else "(FILE absent)").
std::string trustStoresText();

// The failure class of a transport result code as a hint, or "" for a code
// that is not a transport failure (the daemon's own answers need none).
std::string transportHint(int32_t code, const DaemonFacts& facts);

// The transport failure codes that have a hint, in table order (for the
// manual page's check).
std::vector<int32_t> transportHintCodes();

// transportHint worded for another program that talks to the daemon: its
// own name and its option for the daemon's address stand where the text
// names orvaControl and --ControlDaemonIP.
std::string transportHintFor(int32_t code, const DaemonFacts& facts, const char* program,
                             const char* addressOption);

// Option errors, each without the program name.
std::string refusedValueHint(const char* option, size_t length, size_t minLength, size_t maxLength,
                             bool secret);
// A setting's value with a byte that XML cannot hold: offset from 0, why as
// xmlCharsAllowed gives it.
std::string refusedCharacterHint(const char* option, size_t offset, unsigned char byte, const char* why,
                                 bool secret);
// A port's value with a character other than a decimal digit at offset (from 0).
std::string refusedNonDigitHint(const char* option, size_t offset, bool secret);
// err is APR's fault text ("invalid option", "missing argument", ...), arg
// the argument it named (already cut at "=").
std::string malformedOptionHint(const std::string& err, const std::string& arg,
                                const std::vector<std::string>& knownNames);
// The first argument the parser left over, as the parameter dump shows it.
std::string strayArgumentHint(int position, const std::string& shownArgument);
// The names of the required options that are missing ("--ControlPassword").
std::string missingRequiredHint(const std::vector<std::string>& missing);
std::string noActionHint();
std::string missingActionParamsHint(const char* action, const std::vector<std::string>& missing);

// Standard output could not be written (sysexits' EX_IOERR); no result
// code ends a start-up with these low eight bits.
inline constexpr int kExitOutputLost = 74;
// With --json, an action that ran and failed (its document says "ok": false);
// no result code ends a start-up with these low eight bits either.
inline constexpr int kExitActionFailed = 9;

// The exit statuses of orvaControl with what each means, in order; the manual
// page's EXIT STATUS and DIAGNOSTICS lists are checked against it.
struct ExitStatusInfo {
  int status;
  const char* meaning;
};
std::vector<ExitStatusInfo> exitStatusTable();
