// Conversions of the kernel's hexadecimal socket and route fields to text.
// Each conversion returns a buffer of its own that the next call of the same
// function overwrites; callers copy the text before calling it again.
#pragma once

#include <cstddef>

namespace sitediag {

// Dotted IPv4 text from eight hex digits in host order; null when shorter.
const char* hex2ip(const char* hex);
// Decimal port from four hex digits ("*" for 0); null when shorter.
const char* hex2port(const char* hex);
// Shortened IPv6 text from exactly 32 hex digits; null otherwise.
const char* hex2ip6(const char* hex);
// Shortens a full eight-group IPv6 text in place (the result is never longer).
void ipv6shorten(char* text);
// Ends text right after its last ':' among the first n characters.
void ipv6chop(char* text, int n);

}  // namespace sitediag
