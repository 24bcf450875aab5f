/*
 * Writes orvaControl's transmission-error message and reads its number back, keeping the formatter
 * and the parser side by side.
 */
#include "common/daemon_contract.h"

#include <cctype>
#include <cstdio>

namespace daemon_contract {

int formatTransmissionError(char* buf, size_t size, int clientError) {
  return snprintf(buf, size, "%s%d\n", kTransmissionErrorLead, clientError);
}

long transmissionErrorNumber(std::string_view text) {
  std::string_view lead = kTransmissionErrorLead;
  // Text that does not start with the lead puts i at its end, so nothing is parsed and 0 is
  // returned.
  size_t i = text.substr(0, lead.size()) == lead ? lead.size() : text.size();
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  long n = 0;
  // A longer number is no client error number; stop before overflow.
  for (size_t d = 0; i < text.size() && isdigit(static_cast<unsigned char>(text[i])) && d < 18; ++i, ++d)
    n = n * 10 + (text[i] - '0');
  return negative ? -n : n;
}

}  // namespace daemon_contract
