// Daemon restart, status and log reports: daemonControl.txt with the copies of
// the daemon's logs and configuration, systemctl.log, journalctl.log, syslog.txt.
#pragma once

#include <cstdio>

#include "common/secret.h"

namespace sitediag {

// Restarts the daemon and queries it with the administrator password.
void queryDaemon(const SecretString& password);
void getConfLogs(FILE* report);
void orvadaemonStatus(FILE* report);
void systemCtl();
void journalCtl();
void syslogGrep(const char* pattern);

// Writes the pieces (at most 179 characters: a line or the next part of a
// longer one) of in that contain pattern.
void grepPieces(FILE* in, const char* pattern, FILE* out);

}  // namespace sitediag
