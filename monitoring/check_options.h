// check_orvadaemon's command line: the option table, its parsing and the
// help text. No I/O: the caller prints.
#pragma once

#include <string>

#include "monitoring/check_status.h"

struct CheckOptions {
  enum class Action { Check, Help, Version };
  Action action = Action::Check;
  std::string host = "127.0.0.1";  // as the URL takes it (urlHost)
  std::string user = "admin";
  std::string passwordFile;        // empty: not given
  Limits warning = defaultWarning();
  Limits critical = defaultCritical();
  double timeoutSeconds = 10;
  std::string timeoutText = "10";  // as given, for the time-out's line
};

// Parses argv into *options. false with *error, one line that names the
// option or the argument's position and never any argument's value: a
// password typed in the wrong place must not reach the monitoring system's
// pages. Long options are taken by their full names only.
bool parseCheckOptions(int argc, char** argv, CheckOptions* options, std::string* error);

// The short usage, shown on a terminal after a refused command line.
extern const char kCheckUsage[];

// --help: usage, options, the threshold format, examples, exit statuses.
std::string checkHelp(const char* version);
