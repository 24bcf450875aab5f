// The client's built-in settings, fixed when the program is configured.
#pragma once

#include <cstdint>

struct ClientSettings {
  bool secureTransport;  // HTTPS when set, HTTP otherwise
  uint32_t keyNumber1;
  uint32_t keyNumber2;
};

// Extra trust anchor for the daemon's certificate, used beside the system
// store when it exists.
inline constexpr char kDaemonTrustAnchor[] = "/etc/orvantide/ssl/daemon-ca.pem";

// 0, or -7115 when the settings are not available.
int readClientSettings(ClientSettings* settings);
