/*
 * Copies the daemon's configuration file to dest with its proxy password masked: the whole source
 * is read into memory, dest is created fresh, and maskProxyPass's text is written. A failed open
 * is noted and one line goes to report.
 */
#include "lan/tools/diagnostics/conf_mask.h"

#include "common/proxy_pass_mask.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lan/tools/diagnostics/handles.h"
#include "lan/tools/diagnostics/step_result.h"
#include "lan/tools/diagnostics/report.h"

namespace sitediag {

void copyMaskedConf(const char* src, const char* dest, FILE* report) {
  File in = openRegular(src);
  if (!in) {
    noteCopyFailure(src, dest, errno);
    fprintf(report, "failure to open %s, continuing...\n", src);
    return;
  }
  std::string conf;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) conf.append(buf, n);
  int fd = createFresh(dest);
  File out(fd >= 0 ? fdopen(fd, "wb") : nullptr);
  if (!out) {
    noteCopyFailure(nullptr, dest, errno);
    if (fd >= 0) close(fd);
    fprintf(report, "failure to open %s, continuing...\n", dest);
    return;
  }
  std::string masked = maskProxyPass(conf);
  fwrite(masked.data(), 1, masked.size(), out.get());
  // ferror does not set errno, so EIO is what gets noted when the read failed and the flush did
  // not.
  errno = EIO;
  if (ferror(in.get()) || fflush(out.get()) != 0) noteCopyFailure(nullptr, dest, errno);
}

}  // namespace sitediag
