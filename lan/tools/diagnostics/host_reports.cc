/*
 * Writes the host reports, each started by openReport and writeHeader: a listing of
 * /etc/orvantide, the release file followed by a listing of /var/www, free space for five fixed
 * directories, the regular files under /var/run whose names end in pid, and the processes whose
 * command contains a pattern. A report function returns quietly when its report cannot be opened,
 * and most errors inside one are written into the report before it goes on. diskSpace also passes
 * each statfs result to noteFileSystem, whether or not its report opened. procGrep keeps a call
 * counter across calls, so only its first call in a process creates the report.
 */
#include "lan/tools/diagnostics/host_reports.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lan/tools/diagnostics/handles.h"
#include "lan/tools/diagnostics/long_list.h"
#include "lan/tools/diagnostics/step_result.h"
#include "lan/tools/diagnostics/report.h"
#include "lan/tools/diagnostics/table_rows.h"

namespace sitediag {
namespace {

// Accepts only all-digit names that parse to a nonzero value, so /proc entries such as self, an
// empty name, "0" and "00" are skipped.
bool isPid(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return strtoul(name, nullptr, 10) != 0;
}

// Reads the first piece (at most 179 characters) of a command-line file.
bool readCommand(const std::string& path, std::string& out) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[180];
  // One byte short of the buffer; a failed read (-1) or an empty file gives an empty piece, and
  // the function still returns true, so procGrep skips that process without an error line.
  ssize_t n = read(fd.get(), buf, 179);
  out = std::string(commandOf(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
  return true;
}

void writeUids(const std::string& statusPath, FILE* report) {
  File f(fopen(statusPath.c_str(), "re"));
  if (!f) return;
  char* buf = nullptr;
  size_t cap = 0;
  // Every line containing Uid anywhere writes one field; it becomes a user name only when the
  // whole field parses as a number, e.g. "Uid:\t1000\t..." gives the name for 1000, and otherwise
  // the field is written as it stands.
  while (getline(&buf, &cap, f.get()) >= 0) {
    if (!strstr(buf, "Uid")) continue;
    std::string id(secondField(buf));
    char* end = nullptr;
    unsigned long uid = strtoul(id.c_str(), &end, 10);
    std::string name = !id.empty() && end && !*end ? userName(static_cast<uid_t>(uid)) : id;
    fprintf(report, "UID: %s\t", name.c_str());
  }
  // getline reuses and grows one malloc'd buffer across all lines, so it is freed once, after the
  // loop.
  free(buf);
}

// Counts procGrep calls in this process; only the first call sees zero.
int procSearches = 0;

}  // namespace

std::string_view commandOf(std::string_view piece) {
  // A piece with no NUL, such as a process title rewritten without NULs, is kept whole.
  size_t nul = piece.find('\0');
  return nul == std::string_view::npos ? piece : piece.substr(0, nul);
}

std::string_view secondField(std::string_view line) {
  auto f = splitFields(line);
  return f.size() >= 2 ? f[1] : std::string_view();
}

void daemonInfo() {
  File r = openReport(report_name::kDaemon);
  if (!r) return;
  writeHeader(r.get());
  writeHostLine(r.get());
  // Opened only to test that the directory can be opened; the listing below scans it again by
  // path.
  Dir d(opendir("/etc/orvantide"));
  if (!d) {
    fputs("unable to open /etc/orvantide, continuing...\n\n", r.get());
    return;
  }
  fputs("File Info\n=====================\n", r.get());
  recursivelyListFileNames("/etc/orvantide", r.get());
  fputs("\n", r.get());
}

void htmlInfo() {
  static const char* const release = "/etc/redhat-release";
  File r = openReport(report_name::kWebpage);
  if (!r) return;
  writeHeader(r.get());
  fprintf(r.get(), "\n%s\n", release);
  File f = openRegularStream(release);
  if (f)
    copyStream(f.get(), r.get());
  else
    fprintf(r.get(), "file open error for %s, continuing...\n", release);
  fputs(kSeparator, r.get());
  writeHostLine(r.get());
  fputs("html info:\n\n", r.get());
  fputs("File Info\n=====================\n", r.get());
  recursivelyListFileNames("/var/www", r.get());
  fputs(kSeparator, r.get());
}

void diskSpace() {
  static const char* const paths[] = {"/boot", "/etc", "/home", "/usr", "/var"};
  File r = openReport(report_name::kDiskSpace);
  if (r) {
    writeHeader(r.get());
    fputs("Free space available for selected directories:\n\n", r.get());
  }
  for (const char* path : paths) {
    struct statfs fs;
    // errno is read right after the call, before any other call can overwrite it.
    int failed = statfs(path, &fs) != 0 ? errno : 0;
    // Recorded even when the report did not open, so the manifest gets all five paths.
    noteFileSystem(path, failed ? nullptr : &fs, failed);
    if (!r) continue;
    if (failed) {
      fprintf(r.get(), "error stat-ing %s, continuing...\n", path);
      continue;
    }
    // Space available to unprivileged users: block size times available blocks, e.g. 4096 × 1000 =
    // 4096000 bytes.
    unsigned long bytes = static_cast<unsigned long>(fs.f_bsize) * static_cast<unsigned long>(fs.f_bavail);
    fprintf(r.get(), "%s:\t%lu bytes\n", path, bytes);
  }
  if (r) fputs("\n", r.get());
}

void pidList() {
  File r = openReport(report_name::kPidList);
  if (!r) return;
  writeHeader(r.get());
  fputs("/var/run/*pid:\n", r.get());
  EntryList e;
  // A failed scandir gives -1, which leaves the loop empty and the report with its header only.
  e.count = scandir("/var/run/", &e.list, nullptr, alphasort);
  for (int i = 0; i < e.count; ++i) {
    const dirent* d = e.list[i];
    if (!nameEndsWith(d->d_name, "pid") || entryType("/var/run/", d) != DT_REG) continue;
    // The columns come first and the name after, which together form one line.
    printLongList((std::string("/var/run/") + d->d_name).c_str(), r.get());
    fprintf(r.get(), "%s\n", d->d_name);
  }
}

void procGrep(const char* pattern) {
  // The second argument is false only on the first call, because the counter is compared before it
  // is incremented.
  File r = openReport(report_name::kProcList, procSearches++ > 0);
  if (!r) return;
  writeHeader(r.get());
  Dir proc(opendir("/proc/"));
  if (!proc) return;
  while (dirent* e = readdir(proc.get())) {
    if (!isPid(e->d_name)) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string cmd;
    if (!readCommand(base + "/cmdline", cmd)) {
      fprintf(r.get(), "can't open file %s, continuing...\n", (base + "/cmdline").c_str());
      continue;
    }
    // A plain substring test on the program part alone; arguments after the first NUL are not
    // searched.
    if (cmd.empty() || cmd.find(pattern) == std::string::npos) continue;
    // The UID fields start the line, before PID and CMD; the CMD field ends it.
    writeUids(base + "/status", r.get());
    fprintf(r.get(), "PID: %s\t", e->d_name);
    fprintf(r.get(), "CMD: %s\n", cmd.c_str());
  }
}

}  // namespace sitediag
