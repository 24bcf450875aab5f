#include "auth/control_login.h"

#include <sys/stat.h>

#include <new>
#include <string>

#include "auth/user_pass.h"
#include "common/result_code.h"

int controlLogin(const char* workDir, const char* user, const char* password, LogHandle log) {
  (void)logMessage(LVL_ENTRY, log, "%s: %d", __FILE_NAME__, __LINE__);
  std::string path;
  try {
    path = std::string(workDir ? workDir : "") + "orvawd";
  } catch (const std::bad_alloc&) {
    (void)logMessage(LVL_EXIT | LVL_ERROR, log, "%s: %d (%d)", __FILE_NAME__, __LINE__, RC_DAEMON_MEMORY);
    return RC_DAEMON_MEMORY;
  }
  struct stat st {};
  int src = ::stat(path.c_str(), &st);
  if (src != 0) {
    (void)logMessage(LVL_EXIT | LVL_ERROR, log, "%s: %d (%d)", __FILE_NAME__, __LINE__, src);
    return RC_DAEMON_OPEN;
  }
  UserPassStore* store = nullptr;
  int rc = createOrvaPass(path.c_str(), &store, log);
  if (rc != 0) return rc;
  rc = readUserPass(store, log);
  if (rc == 0) rc = checkUserPass(user, password, store, log);
  freeUserPass(store, log);
  if (rc < 0)
    (void)logMessage(LVL_EXIT | LVL_ERROR, log, "%s: %d (%d)", __FILE_NAME__, __LINE__, rc);
  else
    (void)logMessage(LVL_EXIT, log, "%s: %d", __FILE_NAME__, __LINE__);
  return rc;
}
