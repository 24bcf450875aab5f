// Test support, not installed: the verdict of check_orvadaemon for a
// measurement given on the command line, through the check's own option
// parsing and judge, so that the end-to-end tests can hold its decisions on
// a range's edge against the monitoring plugins' own parser.
// usage: check_judge SKEW TIME [check options...]; the status line on
// stdout, the state as the exit status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "monitoring/check_options.h"
#include "monitoring/check_status.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fputs("usage: check_judge SKEW TIME [check options...]\n", stderr);
    return 64;
  }
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + 3, argv + argc);
  CheckOptions options;
  std::string error;
  Verdict v = parseCheckOptions(static_cast<int>(args.size()), args.data(), &options, &error)
                  ? judge({"orvadaemon (judged)", strtod(argv[1], nullptr), strtod(argv[2], nullptr)},
                          options.warning, options.critical)
                  : failure(PluginState::Unknown, error);
  printf("%s\n", v.line.c_str());
  return static_cast<int>(v.state);
}
