// Runs one command at a time without a shell: an explicit argument vector,
// LC_ALL=C, and the caller waits for it to end.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace sitediag {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  const char* dir = nullptr;      // working directory of the child, or none
  int stdoutFd = -1;              // the child's standard output, or inherited
};

// Runs the command with its standard output and standard error inherited (or
// stdout sent to job.stdoutFd) and waits. Returns 0 when it started, -1 when
// it could not be started.
int runChild(const ChildSpec& job);

// Runs the command with standard output and standard error both copied into
// out ("2>&1"), and waits. Returns 0 when it started, -1 when it could not.
int runCapture(const std::vector<std::string>& argv, FILE* out);

}  // namespace sitediag
