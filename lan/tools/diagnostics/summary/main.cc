// sitediag-summary: the verdict on one support archive, on one screen.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/unique_handle.h"
#include "lan/tools/diagnostics/summary/archive_reader.h"
#include "lan/tools/diagnostics/summary/render.h"
#include "lan/tools/diagnostics/summary/summary.h"

namespace {

void usage(FILE* to) {
  fputs("usage: sitediag-summary [--json] [--html FILE] ARCHIVE|DIRECTORY\n"
        "  ARCHIVE    an OrvantideDiag.tgz made by sitediag\n"
        "  DIRECTORY  an unpacked OrvantideDiagnostic directory (or the one holding it)\n"
        "  --json     print the facts as JSON instead of text\n"
        "  --html F   also write the verdict as one self-contained HTML page to F\n"
        "exit status: 0 no problem found, 1 problems flagged, 2 input unreadable or usage error\n",
        to);
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  const char* html = nullptr;
  const char* input = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--html" && i + 1 < argc) {
      html = argv[++i];
    } else if (a.rfind("--html=", 0) == 0) {
      html = argv[i] + 7;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--") {
      if (i + 1 < argc && !input) input = argv[++i];
      if (i + 1 < argc) input = nullptr;
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      fprintf(stderr, "sitediag-summary: unknown option %s\n", sitediag::safeText(a).c_str());
      usage(stderr);
      return 2;
    } else if (!input) {
      input = argv[i];
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (!input || (html && !*html)) {
    usage(stderr);
    return 2;
  }

  sitediag::ReadLimits limits;
  sitediag::SummaryBuilder builder(limits);
  sitediag::ReadResult read;
  struct stat st;
  if (stat(input, &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string dir = input;
    struct stat inner;
    if (lstat((dir + "/OrvantideDiagnostic").c_str(), &inner) == 0 && S_ISDIR(inner.st_mode))
      dir += "/OrvantideDiagnostic";
    read = sitediag::readDirectory(dir.c_str(), limits, builder);
  } else {
    read = sitediag::readArchiveFile(input, limits, builder);
  }
  sitediag::Summary s = builder.finish(input, read);
  int status = sitediag::exitStatus(s);

  if (html) {
    // The page replaces FILE; a link planted under that name is not followed.
    UniqueFd fd(open(html, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd || !writeAll(fd.get(), sitediag::renderHtml(s)) || fd.reset() != 0) {
      fprintf(stderr, "sitediag-summary: cannot write %s: %s\n", sitediag::safeText(html).c_str(), strerror(errno));
      status = 2;
    }
  }
  bool colour = !json && isatty(STDOUT_FILENO) && !getenv("NO_COLOR") &&
                !(getenv("TERM") && !strcmp(getenv("TERM"), "dumb"));
  std::string out = json ? sitediag::renderJson(s) : sitediag::renderText(s, colour);
  if (!writeAll(STDOUT_FILENO, out)) return 2;
  return status;
}
