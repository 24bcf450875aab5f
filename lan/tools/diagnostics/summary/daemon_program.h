// Whether a socket owner is the daemon itself: its process name starts with
// "orvadaemon" or "RelayH". Shared by the facts and the rules, so that both
// count the same listeners as the daemon's.
#pragma once

#include <string_view>

namespace sitediag {

inline bool daemonProgram(std::string_view program) {
  return program.starts_with("orvadaemon") || program.starts_with("RelayH");
}

}  // namespace sitediag
