// The verdict as text for a terminal, as JSON for tooling and as one
// self-contained HTML page. Every text that comes from the archive passes
// through safeText first.
#pragma once

#include <cstddef>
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

// Widths of what is shown from the archive in the text and the page (the
// JSON keeps values whole): one field, such as a version answer, a socket
// owner or a proxy user; and one shown value as a whole, such as a fact, a
// finding's title or an evidence line. Counted in bytes as read, so that an
// escaped line stays under 4 KiB.
inline constexpr size_t kFieldWidth = 200;
inline constexpr size_t kValueWidth = 800;
// The first `width` bytes of v (never half a UTF-8 character), followed by
// "… (N bytes more)" when there are more.
std::string clipped(std::string_view v, size_t width);

std::string renderText(const Summary& s, bool colour);
std::string renderJson(const Summary& s);
std::string renderHtml(const Summary& s);

// The start of a self-contained page: no script, no outside resource.
std::string pageHead(const std::string& title);

// The exit status: 0 no problem, 1 problems flagged, 2 input unreadable.
int exitStatus(const Summary& s);

}  // namespace sitediag
