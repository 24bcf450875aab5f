// Any bytes as a support archive: the stream reader, every report reader and
// the three renderings must stay in bounds and end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lan/tools/diagnostics/summary/archive_reader.h"
#include "lan/tools/diagnostics/summary/render.h"
#include "lan/tools/diagnostics/summary/summary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sitediag::ReadLimits limits;
  limits.maxMemberBytes = 1 << 20;
  limits.maxTotalBytes = 4 << 20;
  limits.maxLineBytes = 4096;
  sitediag::SummaryBuilder builder(limits);
  sitediag::ReadResult r = sitediag::readArchiveMemory(data, size, limits, builder);
  sitediag::Summary s = builder.finish("fuzz.tgz", r);
  sitediag::renderText(s, true);
  sitediag::renderJson(s);
  sitediag::renderHtml(s);

  // The same bytes straight into one report of each kind, as a plain tar would bring them.
  for (int k = static_cast<int>(sitediag::ReportKind::kDaemon); k <= static_cast<int>(sitediag::ReportKind::kErrorLog); ++k) {
    sitediag::SummaryBuilder one(limits);
    one.begin(static_cast<sitediag::ReportKind>(k), "report");
    one.data(reinterpret_cast<const char*>(data), size);
    one.end();
    sitediag::Summary t = one.finish("fuzz", sitediag::ReadResult{});
    sitediag::renderJson(t);
  }
  return 0;
}
