// sitediag-summary: the verdict on one support archive, or on a fleet of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "common/file_io.h"
#include "common/std_streams.h"
#include "common/unique_handle.h"
#include "lan/tools/diagnostics/summary/archive_reader.h"
#include "lan/tools/diagnostics/summary/fleet.h"
#include "lan/tools/diagnostics/summary/render.h"
#include "lan/tools/diagnostics/summary/summary.h"

namespace {

void usage(FILE* to) {
  fputs("usage: sitediag-summary [--json] [--html FILE] INPUT...\n"
        "  INPUT      an OrvantideDiag.tgz made by sitediag, an unpacked OrvantideDiagnostic\n"
        "             directory (or the one holding it), or a directory of archives\n"
        "             several INPUTs, or a directory of archives: the fleet view\n"
        "  --json     print the verdict and the facts as JSON instead of text\n"
        "  --html F   also write the verdict as one self-contained HTML page to F\n"
        "  --version  print the version\n"
        "exit status: 0 no problem found, 1 problems flagged, 2 an input unreadable or usage error\n",
        to);
}

// The page replaces FILE whole: it is written beside it under a fresh name
// and renamed over it, so that nothing ever opens FILE itself (a FIFO there
// would block, a link would be followed). A FILE that exists and is not a
// regular file is refused. Returns an error text, empty on success.
std::string writePage(const char* path, const std::string& page) {
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) return "not a regular file";
  int err = replaceFile(path, page.data(), page.size(), 0644);
  return err == 0 ? std::string() : strerror(err);
}

struct Options {
  bool json = false;
  const char* html = nullptr;
  std::vector<std::string> inputs;
};

// The command line into o; -1 to go on, else the exit status (the usage,
// --help, --version).
int parseOptions(int argc, char** argv, Options& o) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!options || a.empty() || a[0] != '-' || a == "-") {
      o.inputs.push_back(a);
    } else if (a == "--") {
      options = false;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--html" && i + 1 < argc) {
      o.html = argv[++i];
    } else if (a.rfind("--html=", 0) == 0) {
      o.html = argv[i] + 7;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--version") {
      printf("sitediag-summary %s\n", ORVA_VERSION_TEXT);
      return 0;
    } else {
      fprintf(stderr, "sitediag-summary: unknown option %s\n", sitediag::safeText(a).c_str());
      usage(stderr);
      return 2;
    }
  }
  if (o.inputs.empty() || (o.html && !*o.html)) {
    usage(stderr);
    return 2;
  }
  return -1;
}

// What a run gives: standard output, the page (with --html) and the status.
struct Verdict {
  std::string out, page;
  int status = 0;
};

// One archive or collection. An input that cannot be read is said on
// standard error and gives status 2 with nothing to print.
Verdict oneHost(const Options& o, const sitediag::ReadLimits& limits, bool colour) {
  Verdict v;
  sitediag::Summary s = sitediag::summariseInput(o.inputs[0], limits);
  v.status = sitediag::exitStatus(s);
  if (v.status == 2) {
    fprintf(stderr, "sitediag-summary: %s: %s\n", sitediag::safeText(o.inputs[0]).c_str(),
            sitediag::safeText(s.read.stopped).c_str());
    return v;
  }
  v.out = o.json ? sitediag::renderJson(s) : sitediag::renderText(s, colour);
  if (o.html) v.page = sitediag::renderHtml(s);
  return v;
}

// Several archives, or the archives of one directory (read only when they
// are regular files; inputs named on the command line may be pipes).
Verdict fleet(const Options& o, const std::vector<std::string>& archives, const sitediag::ReadLimits& limits,
              bool colour) {
  Verdict v;
  bool fromDirectory = o.inputs.size() == 1;
  const std::vector<std::string>& inputs = fromDirectory ? archives : o.inputs;
  unsigned cores = std::thread::hardware_concurrency();
  auto rows = sitediag::readFleet(inputs, limits, inputs.size() >= 4 ? std::min(2u, std::max(1u, cores)) : 1,
                                  fromDirectory);
  v.status = sitediag::fleetExitStatus(rows);
  for (const auto& r : rows)
    if (r.exitStatus == 2)
      fprintf(stderr, "sitediag-summary: %s: %s\n", sitediag::safeText(r.input).c_str(),
              sitediag::safeText(r.error).c_str());
  v.out = o.json ? sitediag::renderFleetJson(rows) : sitediag::renderFleetText(rows, colour);
  if (o.html) v.page = sitediag::renderFleetHtml(rows);
  return v;
}

// The page first, then standard output; a page not written makes status 2.
int report(const Options& o, Verdict& v) {
  if (o.html) {
    std::string err = writePage(o.html, v.page);
    if (!err.empty()) {
      fprintf(stderr, "sitediag-summary: %s: %s\n", sitediag::safeText(o.html).c_str(), err.c_str());
      v.status = 2;
    }
  }
  fwrite(v.out.data(), 1, v.out.size(), stdout);
  return v.status;
}

int run(int argc, char** argv) {
  Options o;
  int early = parseOptions(argc, argv, o);
  if (early >= 0) return early;

  sitediag::ReadLimits limits;
  std::vector<std::string> archives;
  std::string dirError;
  bool many = o.inputs.size() > 1 || sitediag::archiveDirectory(o.inputs[0], archives, dirError);
  if (!dirError.empty()) {
    fprintf(stderr, "sitediag-summary: %s: %s\n", sitediag::safeText(o.inputs[0]).c_str(), dirError.c_str());
    return 2;
  }
  // One rule for both texts: colour on a terminal only, unless NO_COLOR is set or TERM is dumb.
  bool colour = !o.json && isatty(STDOUT_FILENO) && !getenv("NO_COLOR") &&
                !(getenv("TERM") && !strcmp(getenv("TERM"), "dumb"));
  Verdict v = many ? fleet(o, archives, limits, colour) : oneHost(o, limits, colour);
  if (!many && v.status == 2) return 2;
  return report(o, v);
}

}  // namespace

int main(int argc, char** argv) {
  // Memory is bounded per archive, but a small address-space limit can still
  // be too small: say so in one line rather than abort.
  if (sanitiseStdFds() != 0) return 2;
  int status;
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc&) {
    static const char kOut[] = "sitediag-summary: out of memory\n";
    if (write(STDERR_FILENO, kOut, sizeof kOut - 1) < 0) return 2;
    return 2;
  }
  // A verdict that did not reach its reader is no verdict: status 2, could not finish.
  return stdoutWritten("sitediag-summary") ? status : 2;
}
