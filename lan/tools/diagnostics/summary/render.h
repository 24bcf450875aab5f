// The verdict as text for a terminal, as JSON for tooling and as one
// self-contained HTML page. Every text that comes from the archive passes
// through safeText first.
#pragma once

#include <string>
#include <string_view>

#include "lan/tools/diagnostics/summary/summary.h"

namespace sitediag {

// Archive text made harmless to show: control characters (C0, DEL, C1),
// bidirectional overrides and bytes that are not UTF-8 become visible
// escapes such as \x1b or \u202e; everything else stays.
std::string safeText(std::string_view in);
// safeText, then the five HTML-special characters as entities.
std::string htmlText(std::string_view in);

std::string renderText(const Summary& s, bool colour);
std::string renderJson(const Summary& s);
std::string renderHtml(const Summary& s);

// The start of a self-contained page: no script, no outside resource.
std::string pageHead(const std::string& title);

// The exit status: 0 no problem, 1 problems flagged, 2 input unreadable.
int exitStatus(const Summary& s);

}  // namespace sitediag
