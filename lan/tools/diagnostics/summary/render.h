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

// A host or archive name for the page: htmlText, kept whole but after its
// dots, so that a long name wraps only there (a hyphen or a digit never
// starts a line). `tail`, markup such as a list's comma, stays on the name's
// last line.
std::string htmlName(std::string_view name, const char* tail = "");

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

// The text's terminal colours, one set for the single-host and the fleet
// text: SGR sequences when on, empty strings when off, so callers never
// branch on it. Whether it is on is the caller's (a terminal, NO_COLOR unset,
// TERM not dumb); it never changes a byte of what a pipe receives.
struct TextColours {
  explicit TextColours(bool on);
  const char* critical;  // bold red
  const char* warning;   // bold yellow
  const char* head;      // bold
  const char* off;
  // critical and unreadable red, warning yellow, anything else none.
  const char* verdict(std::string_view word) const;
  const char* severity(Severity v) const;
};

std::string renderText(const Summary& s, bool colour);
std::string renderJson(const Summary& s);
std::string renderHtml(const Summary& s);

// The start of a self-contained page: no script, no outside resource. A wide
// page is not held to a reading width (a table of many columns).
std::string pageHead(const std::string& title, bool wide = false);

// The exit status: 0 no problem, 1 problems flagged, 2 input unreadable.
int exitStatus(const Summary& s);

}  // namespace sitediag
