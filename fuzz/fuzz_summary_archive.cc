// Any bytes as support archives: the stream reader, every report reader, the
// rules, the three renderings and the fleet view must stay in bounds and end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lan/tools/diagnostics/summary/archive_reader.h"
#include "lan/tools/diagnostics/summary/fleet.h"
#include "lan/tools/diagnostics/summary/render.h"
#include "lan/tools/diagnostics/summary/summary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sitediag::ReadLimits limits;
  limits.maxMemberBytes = 1 << 20;
  limits.maxTotalBytes = 4 << 20;
  limits.maxLineBytes = 4096;
  std::string_view all(reinterpret_cast<const char*>(data), size);

  // The input split at "\n====\n" into up to four archives of a fleet.
  std::vector<sitediag::FleetRow> rows;
  size_t start = 0;
  while (rows.size() < 4) {
    size_t cut = all.find("\n====\n", start);
    std::string_view one = all.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    sitediag::SummaryBuilder builder(limits);
    sitediag::ReadResult r = sitediag::readArchiveMemory(one.data(), one.size(), limits, builder);
    sitediag::Summary s = builder.finish("host" + std::to_string(rows.size()) + ".tgz", r);
    if (rows.empty()) {
      // Every shown value has a width: no line of the text passes 4 KiB.
      std::string text = sitediag::renderText(s, false);
      for (size_t b = 0, e; b < text.size(); b = e + 1) {
        e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        if (e - b > 4096) __builtin_trap();
      }
      sitediag::renderText(s, true);
      sitediag::renderJson(s);
      sitediag::renderHtml(s);
    }
    rows.push_back(sitediag::fleetRow(s.source, s));
    if (cut == std::string_view::npos) break;
    start = cut + 6;
  }
  sitediag::renderFleetText(rows);
  sitediag::renderFleetJson(rows);
  sitediag::renderFleetHtml(rows);

  // The same bytes straight into one report of each kind, as a plain tar
  // would bring them, through the rules and the renderings.
  for (int k = static_cast<int>(sitediag::ReportKind::kDaemon); k <= static_cast<int>(sitediag::ReportKind::kErrorLog); ++k) {
    sitediag::SummaryBuilder one(limits);
    one.begin(static_cast<sitediag::ReportKind>(k), k == static_cast<int>(sitediag::ReportKind::kDaemonLog) ? "control.log" : "report");
    one.data(all.data(), all.size());
    one.end();
    sitediag::Summary t = one.finish("fuzz", sitediag::ReadResult{});
    sitediag::renderJson(t);
    sitediag::renderText(t, false);
  }
  return 0;
}
