// The local login of orvaControl: the control user and password against the
// daemon's password file in its working directory.
#pragma once

#include "runtime/log.h"

// workDir ends with a slash; the file is workDir + "orvawd". 0, -5004, -5012
// (file cannot be examined), or the codes of readUserPass and checkUserPass.
int controlLogin(const char* workDir, const char* user, const char* password, LogHandle log);
