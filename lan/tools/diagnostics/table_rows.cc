/*
 * Turns blank-separated lines of the kernel socket and route tables into tab-aligned report text.
 * splitFields cuts a line into views, the field helper picks them by one-based number, and
 * converted copies a field so the hex conversions get NUL-terminated text. The column helpers add
 * padding tabs when text is short, and the two row formatters assemble whole rows from them; no
 * state is kept between calls.
 */
#include "lan/tools/diagnostics/table_rows.h"

#include <cstring>

#include "lan/tools/diagnostics/hexconv.h"

namespace sitediag {
namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view field(const std::vector<std::string_view>& f, size_t n) {
  // Field numbers are one-based; a number past the end gives an empty view instead of reading out
  // of range.
  return n <= f.size() ? f[n - 1] : std::string_view();
}

// The conversions want NUL-terminated text; fields are views into the line.
std::string converted(const char* (*fn)(const char*), std::string_view hex) {
  std::string copy(hex);
  const char* text = fn(copy.c_str());
  // A null result from a conversion shows as "?" in the row.
  return text ? text : "?";
}

// Dotted address with one extra tab for short texts, as the route table aligns.
void dottedColumn(std::string_view hex, std::string& out) {
  std::string ip = converted(hex2ip, hex);
  out += ip;
  out += '\t';
  if (ip.size() <= 7) out += '\t';
}

}  // namespace

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSeparator(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSeparator(line[i])) ++i;
    // Runs of separators produce no empty fields, so an empty or all-blank line yields an empty
    // vector.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

const char* tcpStateText(std::string_view state) {
  // The state field is two hex digits such as "0A", so only the second is switched on; shorter
  // input and unknown codes give a bare two-tab column.
  if (state.size() < 2) return "\t\t";
  switch (state[1]) {
    case '1': return "ESTABLISHED\t";
    case '2': return "SYN_SENT\t";
    case '3': return "SYN_RECV\t";
    case '4': return "FIN_WAIT1\t";
    case '5': return "FIN_WAIT2\t";
    case '6': return "TIME_WAIT\t";
    case '7': return "CLOSE\t\t";
    case '8': return "CLOSE_WAIT\t";
    case '9': return "LAST_ACK\t";
    case 'A': case 'a': return "LISTEN\t\t";
    case 'B': case 'b': return "CLOSING\t\t";
    case 'C': case 'c': return "NEW_SYN_RECV\t";
    default: return "\t\t";
  }
}

void addressColumn(std::string_view f, bool ipv6, std::string& out) {
  const size_t addrLen = ipv6 ? 32 : 8;
  // The port starts one character after the address, so for IPv4 "0100007F:0277" it starts at
  // index 9.
  const size_t portAt = addrLen + 1;
  std::string addr = f.size() >= addrLen ? converted(ipv6 ? hex2ip6 : hex2ip, f.substr(0, addrLen)) : "?";
  std::string port = f.size() > portAt ? converted(hex2port, f.substr(portAt)) : "?";
  // An IPv6 address and port wider than 23 characters are shortened to leave room for the port;
  // resizing to strlen keeps only the text before the first NUL in the buffer.
  if (ipv6 && addr.size() + port.size() > 23) {
    int room = 23 - static_cast<int>(port.size());
    ipv6chop(addr.data(), room);
    addr.resize(strlen(addr.c_str()));
  }
  out += addr;
  out += ':';
  out += port;
  out += '\t';
  size_t width = addr.size() + port.size();
  if (width <= 14) out += '\t';
  if (ipv6 && width <= 6) out += '\t';
}

bool formatSocketRow(std::string_view line, std::string_view label, bool ipv6, SocketRow& row) {
  auto f = splitFields(line);
  if (f.size() < 2) return false;
  row.text.assign(label);
  addressColumn(field(f, 2), ipv6, row.text);
  addressColumn(field(f, 3), ipv6, row.text);
  row.text += tcpStateText(field(f, 4));
  // The inode is read only when the line reaches the tenth field.
  row.hasInode = f.size() >= 10;
  row.inode = row.hasInode ? std::string(f[9]) : std::string();
  return true;
}

bool formatRouteRow(std::string_view line, std::string& out) {
  auto f = splitFields(line);
  if (f.size() < 2) return false;
  out.clear();
  // Destination, gateway and mask are fields two, three and eight, and the interface (field one)
  // closes the row.
  dottedColumn(field(f, 2), out);
  dottedColumn(field(f, 3), out);
  dottedColumn(field(f, 8), out);
  out += field(f, 1);
  out += '\n';
  return true;
}

}  // namespace sitediag
