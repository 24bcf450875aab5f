/*
 * Turns the hexadecimal address and port fields that the kernel writes into dotted IPv4, decimal
 * ports and shortened IPv6 text. Each converter reads a fixed number of digits and formats them
 * into a static buffer of its own. hex2ip6 builds eight four-digit groups and hands them to
 * ipv6shorten, which rewrites them in place. ipv6chop cuts an address at a colon so that it fits a
 * column width.
 */
#include "lan/tools/diagnostics/hexconv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sitediag {
namespace {

// Anything that is not a hex digit counts 0, as the kernel never writes one.
unsigned hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Makes hex2ip6's output lowercase whatever the case of the input, e.g. "FFFF" gives "ffff".
char lowerHex(char c) {
  if (c >= 'A' && c <= 'F') return static_cast<char>(c - 'A' + 'a');
  return c;
}

}  // namespace

const char* hex2ip(const char* hex) {
  static char buf[32];
  if (!hex || strnlen(hex, 8) < 8) return nullptr;
  unsigned b[4];
  for (int i = 0; i < 4; ++i) b[i] = hexValue(hex[2 * i]) * 16 + hexValue(hex[2 * i + 1]);
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[3], b[2], b[1], b[0]);
  return buf;
}

const char* hex2port(const char* hex) {
  static char buf[6];
  if (!hex || strnlen(hex, 4) < 4) return nullptr;
  unsigned v = 0;
  // Read big-endian: "0277" is 2*256 + 7*16 + 7 = 631.
  for (int i = 0; i < 4; ++i) v = v * 16 + hexValue(hex[i]);
  if (v == 0)
    snprintf(buf, sizeof buf, "*");
  else
    snprintf(buf, sizeof buf, "%u", v & 0xFFFFu);
  return buf;
}

const char* hex2ip6(const char* hex) {
  static char buf[64];
  if (!hex || strnlen(hex, 33) != 32) return nullptr;
  // Each 32-bit word is in host order: digits 7,8,5,6 then 3,4,1,2.
  static const int order[8] = {6, 7, 4, 5, 2, 3, 0, 1};
  size_t n = 0;
  for (int w = 0; w < 4; ++w) {
    const char* word = hex + 8 * w;
    for (int g = 0; g < 2; ++g) {
      if (n) buf[n++] = ':';
      for (int k = 0; k < 4; ++k) buf[n++] = lowerHex(word[order[4 * g + k]]);
    }
  }
  buf[n] = '\0';
  ipv6shorten(buf);
  return buf;
}

void ipv6shorten(char* text) {
  if (!text) return;
  std::vector<std::string> groups;
  for (const char* p = text;;) {
    const char* colon = strchr(p, ':');
    std::string g = colon ? std::string(p, colon) : std::string(p);
    // "00" leads: drop every leading zero; a single leading zero stays.
    if (g.size() >= 2 && g[0] == '0' && g[1] == '0') {
      size_t first = g.find_first_not_of('0');
      g = first == std::string::npos ? "0" : g.substr(first);
    }
    groups.push_back(g);
    if (!colon) break;
    p = colon + 1;
  }
  // The first run of two or more "0" groups becomes "::".
  size_t runStart = groups.size(), runLen = 0;
  for (size_t i = 0; i < groups.size();) {
    size_t j = i;
    while (j < groups.size() && groups[j] == "0") ++j;
    if (j - i >= 2) {
      runStart = i;
      runLen = j - i;
      break;
    }
    // Steps past groups[j] as well, which ended the scan and so is not "0". A run of a single zero
    // is passed over this way, and stays "0".
    i = j + 1;
  }
  std::string out;
  if (runLen == 0) {
    for (size_t i = 0; i < groups.size(); ++i) out += (i ? ":" : "") + groups[i];
  } else {
    for (size_t i = 0; i < runStart; ++i) out += (i ? ":" : "") + groups[i];
    out += "::";
    for (size_t i = runStart + runLen; i < groups.size(); ++i)
      out += (i > runStart + runLen ? ":" : "") + groups[i];
  }
  // Never longer than the input, so it fits where the input was.
  size_t len = strlen(text);
  // The result is cut to the input's length, so memcpy stays within the caller's buffer.
  if (out.size() > len) out.resize(len);
  memcpy(text, out.c_str(), out.size() + 1);
}

void ipv6chop(char* text, int n) {
  if (!text || !*text) return;
  size_t len = strlen(text);
  // A width of zero or less checks no characters at all, and a width beyond the text is clamped to
  // its length.
  size_t limit = n > 0 ? std::min(static_cast<size_t>(n), len) : 0;
  size_t pos = 0;
  for (size_t i = 0; i < limit; ++i)
    if (text[i] == ':') pos = i;
  // When no colon was found, pos stays 0 and only the first character is kept: "abcdef" with width
  // 4 becomes "a".
  text[pos + 1] = '\0';
}

}  // namespace sitediag
