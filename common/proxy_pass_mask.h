// The daemon's configuration file holds the proxy password in the clear; it
// is masked wherever the file's text leaves the host's protected file (shown
// by ReadConfig, copied into a support archive).
#pragma once

#include <string>

inline constexpr const char* kProxyPassMask = "********";

// Replaces the content of every proxyPass element with kProxyPassMask unless
// it is the "RIRUZO" placeholder; every other byte stays as it is.
std::string maskProxyPass(const std::string& conf);
