// The daemon's configuration file goes to the maker's support inside the
// archive, so its proxy password is masked in the copy.
#pragma once

#include <cstdio>
#include <string>

namespace sitediag {

inline constexpr const char* kProxyPassMask = "********";

// Replaces the content of every proxyPass element with kProxyPassMask unless
// it is the "RIRUZO" placeholder; every other byte stays as it is.
std::string maskProxyPass(const std::string& conf);

// Copies the configuration file at src to dest with the proxy password masked;
// errors go into report as copyFile writes them.
void copyMaskedConf(const char* src, const char* dest, FILE* report);

}  // namespace sitediag
