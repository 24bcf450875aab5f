// What programs other than the one that writes it rely on: the daemon's
// control port, the configuration file's placeholder and proxy-password
// element, orvaControl's exit status for a refused login, and the messages
// that another program parses, each parser beside its formatter. The Ansible
// collection reads the same values from module_utils/daemon_contract.py; a
// test keeps the two equal.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result_code.h"

namespace daemon_contract {

// The daemon listens for control requests here; not settable.
inline constexpr int kControlPort = 16699;
// The same as text, also for texts joined at compile time (a rule's title).
#define ORVA_CONTROL_PORT_TEXT "16699"
inline constexpr const char* kControlPortText = ORVA_CONTROL_PORT_TEXT;
static_assert([] {
  int n = 0;
  for (const char* p = ORVA_CONTROL_PORT_TEXT; *p; ++p) n = n * 10 + (*p - '0');
  return n;
}() == kControlPort);

// orvaControl ends with RC_DAEMON_AUTH_FAILED when its login is refused; a
// process sees the low eight bits of it.
inline constexpr int kLoginRefusedStatus = 85;
static_assert((RC_DAEMON_AUTH_FAILED & 0xff) == kLoginRefusedStatus);

// The configuration file's element that holds the proxy password, and the
// placeholder the daemon's files carry for a value that is not set.
inline constexpr const char* kProxyPassKey = "proxyPass";
inline constexpr const char* kUnsetValue = "RIRUZO";

// orvaControl's message for an HTTP client error number that has no result
// text of its own ("SOAP transmission error 60\n"); the summary reads the
// number back to tell a TLS failure.
inline constexpr const char* kTransmissionErrorLead = "SOAP transmission error ";
// snprintf's contract: the length the message needs, its text cut to size.
int formatTransmissionError(char* buf, size_t size, int clientError);
// The number after the lead at the start of text, as atol reads it (0 when
// there is none).
long transmissionErrorNumber(std::string_view text);

}  // namespace daemon_contract
