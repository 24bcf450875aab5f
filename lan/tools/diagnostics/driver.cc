#include "lan/tools/diagnostics/driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_settings.h"

#include "common/password_file.h"
#include "common/secret.h"
#include "common/temp_file.h"

#include "lan/tools/diagnostics/archive_contract.h"
#include "lan/tools/diagnostics/child.h"
#include "lan/tools/diagnostics/daemon_reports.h"
#include "lan/tools/diagnostics/handles.h"
#include "lan/tools/diagnostics/host_reports.h"
#include "lan/tools/diagnostics/manifest.h"
#include "lan/tools/diagnostics/messages.h"
#include "lan/tools/diagnostics/network.h"
#include "lan/tools/diagnostics/progress.h"
#include "lan/tools/diagnostics/report.h"
#include "lan/tools/diagnostics/restart.h"
#include "lan/tools/diagnostics/run_lock.h"

namespace sitediag {
namespace {

constexpr const char* kArchive = kArchivePath;

void networkReport() {
  File r = openReport(report_name::kNetwork);
  if (!r) return;
  writeHeader(r.get());
  interfaces(r.get());
  ifcfg(r.get());
  udevRules(r.get());
  routes(r.get());
  connectionTests(r.get());
  netstat(r.get());
}

void queryDaemonStep(SecretString& password) {
  if (password.empty()) {
    noteSkipped();
    return;
  }
  queryDaemon(password);
  // The daemon step was its only user.
  password.clear();
}

// The longest password taken; a longer one is cut, and the daemon refuses it.
constexpr size_t kPasswordMax = 179;

// The collection steps in their fixed order: the name the manifest gives
// each, its report, and what the progress line tells a person. The one step
// that needs the password is given it.
struct Step {
  const char* name;
  const char* report;
  const char* words;
  void (*run)();
  void (*runWithPassword)(SecretString&) = nullptr;
};

const Step kSteps[] = {
    {"daemonInfo", report_name::kDaemon, "listing /etc/orvantide", daemonInfo},
    {"htmlInfo", report_name::kWebpage, "reading the system release and listing /var/www", htmlInfo},
    {"diskSpace", report_name::kDiskSpace, "measuring free disk space", diskSpace},
    {"pidList", report_name::kPidList, "listing the pid files in /var/run", pidList},
    {"procGrep RelayH", report_name::kProcList, "looking for the daemon's processes", [] { procGrep("RelayH"); }},
    {"procGrep postgres", report_name::kProcList, "looking for postgres processes", [] { procGrep("postgres"); }},
    {"network", report_name::kNetwork, "reading interfaces, routes and sockets", networkReport},
    {"queryDaemon", report_name::kDaemonControl, "restarting orvadaemon and asking its version", nullptr, queryDaemonStep},
    {"systemCtl", report_name::kSystemctl, "asking systemd for orvadaemon's state", systemCtl},
    {"journalCtl", report_name::kJournal, "reading orvadaemon's journal", journalCtl},
    {"syslogGrep", report_name::kSyslog, "searching /var/log/messages", [] { syslogGrep("RelayH"); }},
};

constexpr const char* kArchivePrefix = "OrvantideDiag.tgz.";

// Unfinished archives of earlier runs of this user that were killed while
// packing. Called under the run lock, so none of them is being written.
void removeStaleArchives() {
  Dir tmp(opendir("/tmp"));
  if (!tmp) return;
  const size_t prefix = strlen(kArchivePrefix);
  while (dirent* e = readdir(tmp.get())) {
    if (strncmp(e->d_name, kArchivePrefix, prefix) != 0 || strlen(e->d_name) != prefix + 6) continue;
    struct stat st;
    if (fstatat(dirfd(tmp.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid())
      unlinkat(dirfd(tmp.get()), e->d_name, 0);
  }
}

// The closing line of the progress display: what became of the steps, and the archive.
std::string runSummary(bool packed) {
  int done = 0, stopped = 0, skipped = 0, failed = 0, noReport = 0;
  const auto& steps = currentRun().steps;
  for (const auto& s : steps) {
    switch (s.outcome) {
      case Outcome::Done: ++done; break;
      case Outcome::TimedOut: ++stopped; break;
      case Outcome::Skipped: ++skipped; break;
      case Outcome::Failed: ++failed; break;
      case Outcome::ReportNotCreated: ++noReport; break;
    }
  }
  std::string text = kMessagePrefix + std::to_string(done) + " of " + std::to_string(steps.size()) + " steps done";
  auto add = [&text](int n, const char* what) {
    if (n > 0) text += ", " + std::to_string(n) + " " + what;
  };
  add(stopped, "stopped at their time limit");
  add(failed, "failed");
  add(noReport, "without a report");
  add(skipped, "skipped");
  struct stat st;
  if (packed && stat(kArchive, &st) == 0) {
    char size[32];
    if (st.st_size < 1024 * 1024)
      snprintf(size, sizeof size, "%.1f KiB", static_cast<double>(st.st_size) / 1024);
    else
      snprintf(size, sizeof size, "%.1f MiB", static_cast<double>(st.st_size) / (1024 * 1024));
    text += std::string("; ") + kArchive + " " + size;
  } else {
    text += "; no archive";
  }
  return text;
}

void printUsageText() {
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
}

// True when the archive holds the whole collection: tar ended by itself with
// status 0 and left a non-empty regular file.
bool archiveComplete(const CommandResult& tar, int fd) {
  struct stat st;
  return tar.end == ChildEnd::Exited && tar.exitCode == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
         st.st_size > 0;
}

// The option as a refusal may name it: "-x" or "--word" (letters, digits and
// dashes), without any "=value". Anything else may well be a password, which
// must reach neither a terminal nor a log: it is not named.
std::string_view shownOption(std::string_view a) {
  std::string_view name = a.substr(0, a.find('='));
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.size() == 2 && alnum(name[1])) return name;
  if (name.size() < 3 || name.size() > 34 || name[1] != '-' || !alnum(name[2])) return {};
  for (char c : name.substr(2))
    if (!alnum(c) && c != '-') return {};
  return name;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine cl;
  auto refuse = [&cl](std::string line) {
    cl.action = CommandLine::Action::Refuse;
    cl.refusal = kMessagePrefix + std::move(line);
    return cl;
  };
  static constexpr std::string_view kFileOption = "--password-file";
  bool words = false;  // after "--"
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (words || a.empty() || a[0] != '-') {
      cl.words.push_back(i);
    } else if (a == "--") {
      words = true;
    } else if (a == "-h" || a == "--help") {
      cl.action = CommandLine::Action::Help;
      return cl;
    } else if (a == "--version") {
      cl.action = CommandLine::Action::Version;
      return cl;
    } else if (a == kFileOption || (a.substr(0, kFileOption.size() + 1) == "--password-file=")) {
      if (cl.passwordFile) return refuse("--password-file is given twice");
      if (a == kFileOption && i + 1 == args.size())
        return refuse("--password-file needs a file name, or - for standard input");
      std::string_view path = a == kFileOption ? args[++i] : a.substr(kFileOption.size() + 1);
      if (path.empty()) return refuse("--password-file needs a file name, or - for standard input");
      cl.passwordFile = true;
      cl.passwordPath = path;
    } else {
      std::string_view name = shownOption(a);
      return refuse((name.empty() ? std::string("unknown option (not shown: it may be a password)")
                                  : "unknown option " + std::string(name)) +
                    "; a password that starts with a dash goes after --: sitediag -- PASSWORD");
    }
  }
  if (cl.passwordFile && !cl.words.empty())
    return refuse("the password is given both by --password-file and as an argument; give it once");
  return cl;
}

bool answerContinues(const char* a) {
  auto yes = [](char c) { return c == 'y' || c == 'Y'; };
  return yes(a[0]) || (a[0] && yes(a[1]));
}

int usage() {
  printUsageText();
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
  // In sticky /tmp another user's archive cannot be replaced: say so before
  // packing in vain.
  struct stat old;
  if (geteuid() != 0 && lstat(kArchive, &old) == 0 && old.st_uid != geteuid()) {
    sayFinalError("cannot create %s: %s", kArchive, strerror(EEXIST));
    return false;
  }
  removeStaleArchives();
  // Packed under a name of its own and renamed when whole, so that the
  // archive's name never holds a truncated archive; the old one stays until then.
  TempFile archive;
  int e = archive.create(kArchive);
  if (e == 0 && fchmod(archive.fd(), kFileMode) != 0) e = errno;
  if (e != 0) {
    sayFinalError("cannot create %s: %s", archive.path().c_str(), strerror(e));
    return false;
  }
  std::string interrupted = std::string(isatty(STDERR_FILENO) ? "\r\033[K" : "") +
                            kMessagePrefix + "interrupted while packing; the unfinished " + archive.path() +
                            " was removed, the reports are in " + kCollectionDir + "\n";
  RemoveOnInterrupt unfinished(interrupted.c_str());
  Command tar;
  tar.argv = {"/bin/tar", "czf", "-", kCollectionDirName};
  tar.limitSeconds = Limits::kTar;
  tar.dir = "/tmp";
  tar.stdoutFd = archive.fd();
  CommandResult r = runChild(tar);
  if (r.end != ChildEnd::Exited || r.exitCode != 0) progressClear();
  if (r.end == ChildEnd::NotStarted) fprintf(stderr, "error running tar, continuing...\n");
  if (r.end == ChildEnd::TimedOut) fprintf(stderr, "%s\n", timeoutLine(tar).c_str());
  bool complete = archiveComplete(r, archive.fd());
  complete = archive.close() == 0 && complete;
  e = 0;
  if (complete && (e = archive.commit(kArchive)) != 0) complete = false;
  unfinished.keep();
  if (!complete) archive.discard();
  if (e != 0) sayFinalError("cannot create %s: %s", kArchive, strerror(e));
  return complete;
}

void removeCollectionDir() {
  Command rm;
  rm.argv = {"/bin/rm", "-rf", "/tmp/OrvantideDiagnostic"};
  rm.limitSeconds = Limits::kRm;
  rm.dir = "/tmp";
  CommandResult r = runChild(rm);
  if (r.end == ChildEnd::NotStarted) fprintf(stderr, "error running rm, continuing...\n");
  if (r.end == ChildEnd::TimedOut) fprintf(stderr, "%s\n", timeoutLine(rm).c_str());
}

namespace {

// What the command line and the password file settle before anything is
// touched: either a status to end with now, or a run (with or without the
// password).
struct Options {
  bool run = false;
  int status = 0;
  SecretString password;
};

Options options(int argc, char** argv) {
  Options o;
  // Every argument is copied and wiped from the vector before anything else:
  // the process list, which every user can read, shows no password for as
  // long as the prompt waits or the run lasts.
  std::vector<SecretString> given;
  given.reserve(static_cast<size_t>(argc > 1 ? argc - 1 : 0));
  for (int i = 1; i < argc; ++i) {
    given.emplace_back(argv[i]);
    wipeText(argv[i]);
  }
  std::vector<std::string_view> args;
  for (const auto& a : given) args.push_back(a.view());
  const CommandLine cl = parseCommandLine(args);
  // Never taken as the password: with it the daemon would be restarted.
  switch (cl.action) {
    case CommandLine::Action::Help:
      printUsageText();
      sayNote("the password is best given in a file only you can read: sitediag --password-file FILE "
              "(- for standard input); one that starts with a dash: sitediag -- PASSWORD");
      return o;
    case CommandLine::Action::Version:
      printf("sitediag %s\n", ORVA_VERSION_TEXT);
      return o;
    case CommandLine::Action::Refuse:
      fprintf(stderr, "%s\n", cl.refusal.c_str());
      o.status = 1;
      return o;
    case CommandLine::Action::Run:
      break;
  }
  if (cl.passwordFile) {
    std::string why;
    if (!readPasswordFile(cl.passwordPath.c_str(), kPasswordMax, &o.password, &why)) {
      sayError("%s", why.c_str());
      o.status = 1;
      return o;
    }
  } else if (cl.words.size() == 1) {
    std::string_view word = args[cl.words[0]];
    o.password.assign(word.substr(0, std::min(word.size(), kPasswordMax)));
    if (word.size() > kPasswordMax)
      sayError("the password has %zu characters; only the first %zu are used, so the daemon will refuse the login",
               word.size(), kPasswordMax);
  }
  // The copies have done their work.
  args.clear();
  given.clear();
  if (geteuid() != 0)
    sayNote("not running as root: the reports will be incomplete (other users' processes and "
            "files, the daemon's logs and its restart need root)");
  // No password in either form: the prompt (two or more words are ignored, as none).
  o.run = cl.passwordFile || cl.words.size() == 1 || usage();
  return o;
}

// The steps, the manifest and the archive, under the run lock. Whether the
// archive was packed; false with *status set when the run could not begin.
bool collect(SecretString& password, int* status) {
  RunLock lock;
  std::string lockPath = runLockPath();
  int locked = lock.take(lockPath, Limits::kRunLockWait, [](pid_t pid) {
    sayNote("waiting for the sitediag run of pid %d to finish", pid);
  });
  if (locked == EWOULDBLOCK) {
    if (lock.holder() > 0)
      sayError("another sitediag is running (pid %d); try again when it has finished", lock.holder());
    else
      sayError("another sitediag is running; try again when it has finished");
    *status = 1;
    return false;
  }
  if (locked != 0) {
    sayError("cannot lock %s: %s", lockPath.c_str(), strerror(locked));
    *status = 1;
    return false;
  }
  if (prepareCollectionDir() != 0) {
    printf("Directory creation error for %s, returning...\n", kCollectionDir);
    *status = 1;
    return false;
  }
  beginRun(!password.empty());
  const int total = static_cast<int>(std::size(kSteps));
  for (int i = 0; i < total; ++i) {
    const Step& s = kSteps[i];
    progressShow(i + 1, total, s.runWithPassword && password.empty() ? "leaving orvadaemon alone (no password)"
                                                                      : s.words);
    beginStep(i + 1, s.name, s.report);
    StepResult result;
    {
      StepScope scope(result);
      if (s.runWithPassword)
        s.runWithPassword(password);
      else
        s.run();
    }
    endStep(std::move(result));
  }
  if (writeManifest() != 0)
    sayError("cannot write %s%s: %s", kCollectionDir, report_name::kManifest, strerror(errno));
  progressShow(total, total, "packing /tmp/OrvantideDiag.tgz");
  bool packed = packArchive();
  if (packed) {
    progressShow(total, total, "removing /tmp/OrvantideDiagnostic/");
    removeCollectionDir();
  }
  progressFinish(runSummary(packed).c_str());
  return packed;
}

// The closing notice, and the status that tells scripts how the run went.
int report(bool packed) {
  int status = 0;
  // Without a whole archive the reports are all there is: they stay.
  if (!packed) {
    // The notice names the archive: one there now is an earlier run's.
    struct stat st;
    bool older = lstat(kArchive, &st) == 0 && S_ISREG(st.st_mode);
    sayError("no archive was written; the reports are in %s%s", kCollectionDir,
             older ? " (/tmp/OrvantideDiag.tgz is an earlier run's)" : "");
    status = 2;
  } else if (restartLeftDaemonDown(currentRun().daemonBefore, currentRun().daemonAfter)) {
    // The archive is whole, but the host is worse than it was: said on
    // standard error when it happened, and here in the status.
    status = 3;
  }
  goodBye();
  return status;
}

}  // namespace

int sitediagMain(int argc, char** argv) {
  Options o = options(argc, argv);
  if (!o.run) return o.status;
  int status = 0;
  const bool packed = collect(o.password, &status);
  if (status != 0) return status;
  return report(packed);
}

}  // namespace sitediag
