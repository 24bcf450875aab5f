// Pure formatting of the kernel's /proc/net socket and route table lines into
// the rows of the network report. No I/O here: the section writers feed lines in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sitediag {

// Fields of a kernel table line, split on blanks, tabs and line ends.
std::vector<std::string_view> splitFields(std::string_view line);

// State column text chosen by the second character of the state field.
const char* tcpStateText(std::string_view state);

// One address column ("%s:%s\t" plus alignment tabs) from an address field.
// A malformed field shows "?" for the part that cannot be read.
void addressColumn(std::string_view field, bool ipv6, std::string& out);

struct SocketRow {
  std::string text;   // label, both address columns and the state column
  std::string inode;  // tenth field
  bool hasInode = false;
};

// Formats one socket table line; false when the line has no first or second
// field and is to be skipped.
bool formatSocketRow(std::string_view line, std::string_view label, bool ipv6, SocketRow& row);

// Formats one routing table line (destination, gateway, mask, interface and a
// newline); false when the line is to be skipped.
bool formatRouteRow(std::string_view line, std::string& out);

}  // namespace sitediag
