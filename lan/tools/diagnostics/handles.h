// The C handles sitediag holds, over the tree's one deleter and fd holder
// (libc only: no APR here).
#pragma once

#include <dirent.h>
#include <ifaddrs.h>

#include <memory>

#include "common/unique_handle.h"

namespace sitediag {

using File = CFile;
using Dir = std::unique_ptr<DIR, Free<closedir>>;
using IfAddrs = std::unique_ptr<ifaddrs, Free<freeifaddrs>>;
using Fd = UniqueFd;

}  // namespace sitediag
