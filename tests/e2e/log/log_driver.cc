// A tiny logger for end-to-end tests: opens the log, writes numbered records
// and closes it, printing every non-zero result code.
//   orva_log_driver PATH LEVEL QUEUE_LEN SIZE_LIMIT COUNT [BODY_LEN]
// ORVA_LOG_DRIVER_COPY_TIME, when set, is the time in every rotated copy's
// name, so that a test can plant something there.
#include <apr_general.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/log.h"
#include "runtime/log_internal.h"

namespace {
apr_time_t fixedCopyTime = 0;
}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s PATH LEVEL QUEUE_LEN SIZE_LIMIT COUNT [BODY_LEN]\n", argv[0]);
    return 2;
  }
  apr_app_initialize(&argc, const_cast<const char* const**>(&argv), nullptr);
  const char* path = argv[1];
  int level = atoi(argv[2]);
  int queueLen = atoi(argv[3]);
  auto limit = static_cast<uint32_t>(strtoul(argv[4], nullptr, 10));
  int count = atoi(argv[5]);
  std::string pad(argc > 6 ? static_cast<size_t>(atoi(argv[6])) : 0, 'p');

  LogHandle log = nullptr;
  int rc = logOpen(&log, limit, queueLen, level, path);
  printf("open %d\n", rc);
  if (const char* t = getenv("ORVA_LOG_DRIVER_COPY_TIME"); t && log) {
    fixedCopyTime = strtoll(t, nullptr, 10);
    log->copyTime = [] { return fixedCopyTime; };
  }
  logSetLabel("logdriver", log);
  for (int i = 0; i < count; ++i) {
    rc = logMessage(LVL_ERROR, log, "pid %d seq %d %s", static_cast<int>(getpid()), i, pad.c_str());
    if (rc != 0) printf("message %d %d\n", i, rc);
  }
  logClose(log);
  printf("closed\n");
  apr_terminate();
  return 0;
}
