#include "lan/tools/diagnostics/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lan/tools/diagnostics/child.h"
#include "lan/tools/diagnostics/daemon_reports.h"
#include "lan/tools/diagnostics/handles.h"
#include "lan/tools/diagnostics/host_reports.h"
#include "lan/tools/diagnostics/manifest.h"
#include "lan/tools/diagnostics/network.h"
#include "lan/tools/diagnostics/progress.h"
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

void queryDaemonStep() {
  if (!adminpwd[0]) {
    noteSkipped();
    return;
  }
  queryDaemon();
  // The daemon step was its only user.
  explicit_bzero(adminpwd, sizeof adminpwd);
}

// The collection steps in their fixed order, with the names the manifest and
// the progress line give them.
struct Step {
  const char* name;
  const char* report;
  void (*run)();
};

const Step kSteps[] = {
    {"daemonInfo", "daemon.txt", daemonInfo},
    {"htmlInfo", "webpage.txt", htmlInfo},
    {"diskSpace", "diskspace.txt", diskSpace},
    {"pidList", "pidlist.txt", pidList},
    {"procGrep RelayH", "proclist.txt", [] { procGrep("RelayH"); }},
    {"procGrep postgres", "proclist.txt", [] { procGrep("postgres"); }},
    {"network", "network.txt", networkReport},
    {"queryDaemon", "daemonControl.txt", queryDaemonStep},
    {"systemCtl", "systemctl.log", systemCtl},
    {"journalCtl", "journalctl.log", journalCtl},
    {"syslogGrep", "syslog.txt", [] { syslogGrep("RelayH"); }},
};

// True when the archive holds the whole collection: tar ended by itself with
// status 0 and left a non-empty regular file.
bool archiveComplete(const ChildResult& tar, int fd) {
  struct stat st;
  return tar.end == ChildEnd::Exited && tar.exitCode == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size > 0;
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
  if (mkdir(dir, kDirMode) != 0) {
    if (errno != EEXIST) return -1;
    struct stat st;
    if (lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return -1;
  }
  // Exactly root's alone, whatever the umask or an earlier run left.
  return chmod(dir, kDirMode) == 0 ? 0 : -1;
}

bool packArchive() {
  int fd = createFresh(kArchive);
  if (fd < 0) {
    progressClear();
    fprintf(stderr, "cannot create %s: %s\n", kArchive, strerror(errno));
    return false;
  }
  Fd archive(fd);
  ChildSpec tar;
  tar.argv = {"/bin/tar", "czf", "-", "OrvantideDiagnostic"};
  tar.limitSeconds = Limits::kTar;
  tar.dir = "/tmp";
  tar.stdoutFd = archive.get();
  ChildResult r = runChild(tar);
  if (r.end != ChildEnd::Exited || r.exitCode != 0) progressClear();
  if (r.end == ChildEnd::NotStarted) fprintf(stderr, "error running tar, continuing...\n");
  if (r.end == ChildEnd::TimedOut) fprintf(stderr, "%s\n", timeoutLine(tar).c_str());
  bool complete = archiveComplete(r, archive.get());
  return archive.reset() == 0 && complete;
}

void removeCollectionDir() {
  ChildSpec rm;
  rm.argv = {"/bin/rm", "-rf", "/tmp/OrvantideDiagnostic"};
  rm.limitSeconds = Limits::kRm;
  rm.dir = "/tmp";
  ChildResult r = runChild(rm);
  if (r.end == ChildEnd::NotStarted) fprintf(stderr, "error running rm, continuing...\n");
  if (r.end == ChildEnd::TimedOut) fprintf(stderr, "%s\n", timeoutLine(rm).c_str());
}

int sitediagMain(int argc, char** argv) {
  if (argc == 2) {
    size_t given = strlen(argv[1]);
    snprintf(adminpwd, sizeof adminpwd, "%s", argv[1]);
    // Out of the process list, which every user can read.
    explicit_bzero(argv[1], given);
    if (given >= sizeof adminpwd)
      fprintf(stderr,
              "sitediag: the password has %zu characters; only the first %zu are used, "
              "so the daemon will refuse the login\n",
              given, sizeof adminpwd - 1);
  } else if (!usage()) {
    return 0;
  }
  if (prepareCollectionDir() != 0) {
    printf("Directory creation error for %s, returning...\n", kCollectionDir);
    return 1;
  }
  beginRun(adminpwd[0] != '\0');
  const int total = static_cast<int>(std::size(kSteps));
  for (int i = 0; i < total; ++i) {
    const Step& s = kSteps[i];
    progressShow(i + 1, total, s.name);
    beginStep(i + 1, s.name, s.report);
    s.run();
    endStep();
  }
  if (writeManifest() != 0) {
    progressClear();
    fprintf(stderr, "sitediag: cannot write %s%s: %s\n", kCollectionDir, kManifestName, strerror(errno));
  }
  progressShow(total, total, "packing /tmp/OrvantideDiag.tgz");
  bool packed = packArchive();
  progressClear();
  int status = 0;
  // Without a whole archive the reports are all there is: they stay.
  if (packed) {
    removeCollectionDir();
  } else {
    fprintf(stderr, "sitediag: %s was not written completely; the reports are in %s\n", kArchive,
            kCollectionDir);
    status = 2;
  }
  goodBye();
  return status;
}

}  // namespace sitediag
