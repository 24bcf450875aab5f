#include "lan/tools/diagnostics/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lan/tools/diagnostics/child.h"
#include "lan/tools/diagnostics/daemon_reports.h"
#include "lan/tools/diagnostics/handles.h"
#include "lan/tools/diagnostics/host_reports.h"
#include "lan/tools/diagnostics/network.h"
#include "lan/tools/diagnostics/report.h"

namespace sitediag {
namespace {

constexpr const char* kArchive = "/tmp/OrvantideDiag.tgz";

void networkReport() {
  File r = openReport("network.txt");
  if (!r) return;
  writeHeader(r.get());
  interfaces(r.get());
  ifcfg(r.get());
  udevRules(r.get());
  routes(r.get());
  connectionTests(r.get());
  netstat(r.get());
}

}  // namespace

bool answerContinues(const char* a) {
  auto yes = [](char c) { return c == 'y' || c == 'Y'; };
  return yes(a[0]) || (a[0] && yes(a[1]));
}

int usage() {
  printf("\nUsage: ./sitediag [daemonAdminPassword]\n\n");
  static const char* const lines[] = {
      "The daemon's admin password will not be recorded by this code.",
      "If you do not provide the password, this code will be unable",
      "to collect complete diagnostic information about your system.",
      "This code will attempt to stop and restart the daemon as well",
      "as perform other diagnostics, so do not run this code with",
      "a password if you do not wish the daemon to be restarted.",
  };
  for (const char* l : lines) printf("%s\n", l);
  printf("\nContinue without password? [y/N] ");
  fflush(nullptr);
  char answer[180];
  if (!fgets(answer, sizeof answer, stdin)) {
    printf("NULL buffer error, returning...\n");
    return 0;
  }
  return answerContinues(answer) ? 1 : 0;
}

void goodBye() {
  static const char* const lines[] = {
      "\nPlease send /tmp/OrvantideDiag.tgz to Orvantide for analysis.",
      "\nIf you'd like to see what information is collected by this",
      "diagnostic, copy /tmp/OrvantideDiag.tgz to a directory of",
      "your choosing, and run the command\n",
      "tar zxf OrvantideDiag.tgz\n",
      "All information will be in the OrvantideDiagnostic directory.\n",
  };
  for (const char* l : lines) printf("%s\n", l);
  fflush(nullptr);
}

int prepareCollectionDir() {
  // Without the trailing slash, so that lstat sees a planted link itself.
  static const char* const dir = "/tmp/OrvantideDiagnostic";
  if (mkdir(dir, 0777) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st;
  if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return -1;
  return 0;
}

void packArchive() {
  int fd = createFresh(kArchive);
  if (fd < 0) {
    fprintf(stderr, "cannot create %s: %s\n", kArchive, strerror(errno));
    return;
  }
  Fd archive(fd);
  ChildSpec tar;
  tar.argv = {"/bin/tar", "czf", "-", "OrvantideDiagnostic"};
  tar.dir = "/tmp";
  tar.stdoutFd = archive.get();
  if (runChild(tar) != 0) fprintf(stderr, "error running tar, continuing...\n");
}

void removeCollectionDir() {
  ChildSpec rm;
  rm.argv = {"/bin/rm", "-rf", "/tmp/OrvantideDiagnostic"};
  rm.dir = "/tmp";
  if (runChild(rm) != 0) fprintf(stderr, "error running rm, continuing...\n");
}

int sitediagMain(int argc, char** argv) {
  if (argc == 2) {
    snprintf(adminpwd, sizeof adminpwd, "%s", argv[1]);
    // Out of the process list, which every user can read.
    memset(argv[1], 0, strlen(argv[1]));
  } else if (!usage()) {
    return 0;
  }
  if (prepareCollectionDir() != 0) {
    printf("Directory creation error for %s, returning...\n", kCollectionDir);
    return 1;
  }
  daemonInfo();
  htmlInfo();
  diskSpace();
  pidList();
  procGrep("RelayH");
  procGrep("postgres");
  networkReport();
  if (adminpwd[0]) queryDaemon();
  systemCtl();
  journalCtl();
  syslogGrep("RelayH");
  packArchive();
  removeCollectionDir();
  goodBye();
  return 0;
}

}  // namespace sitediag
