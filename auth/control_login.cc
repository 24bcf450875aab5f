/*
 * Runs a whole control login in one call: it appends the file name to workDir, returns early when
 * stat cannot examine that path, then creates a store, reads the password file into it and checks
 * the user's password. Once the store exists, it is freed on every path.
 */
#include "auth/control_login.h"

#include <sys/stat.h>

#include <new>
#include <string>

#include "auth/user_pass.h"
#include "common/result_code.h"
#include "runtime/trace.h"

int controlLogin(const char* workDir, const char* user, const char* password, LogHandle log) {
  ORVA_TRACE_IN(log);
  std::string path;
  try {
    // A null workDir gives the bare relative name "orvawd". No separator is inserted, so workDir
    // has to end with its own slash.
    path = std::string(workDir ? workDir : "") + "orvawd";
  } catch (const std::bad_alloc&) {
    return ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
  }
  struct stat st {};
  int src = ::stat(path.c_str(), &st);
  if (src != 0) {
    ORVA_TRACE_FAIL(log, src);  // the record shows stat's -1; the caller gets RC_DAEMON_OPEN
    return RC_DAEMON_OPEN;
  }
  UserPassStore* store = nullptr;
  int rc = createOrvaPass(path.c_str(), &store, log);
  if (rc != 0) return ORVA_TRACE_EXIT(log, rc);
  rc = readUserPass(store, log);
  if (rc == 0) rc = checkUserPass(user, password, store, log);
  freeUserPass(store, log);
  return ORVA_TRACE_EXIT(log, rc);
}
