// The daemon's configuration file goes to the maker's support inside the
// archive, so its proxy password is masked in the copy.
#pragma once

#include <cstdio>
#include <string>

namespace sitediag {

// Copies the configuration file at src to dest with the proxy password masked;
// errors go into report as copyFile writes them.
void copyMaskedConf(const char* src, const char* dest, FILE* report);

}  // namespace sitediag
