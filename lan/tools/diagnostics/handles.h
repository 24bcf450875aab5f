// The C handles sitediag holds, over the tree's one deleter and fd holder
// (libc only: no APR here).
#pragma once

#include <dirent.h>
#include <ifaddrs.h>

#include <cstdlib>
#include <memory>

#include "common/unique_handle.h"

namespace sitediag {

using File = CFile;
using Dir = std::unique_ptr<DIR, Free<closedir>>;
using IfAddrs = std::unique_ptr<ifaddrs, Free<freeifaddrs>>;
using Fd = UniqueFd;

// The entries scandir returned (count -1 when it failed), freed with the list.
struct EntryList {
  dirent** list = nullptr;
  int count = -1;
  EntryList() = default;
  EntryList(const EntryList&) = delete;
  EntryList& operator=(const EntryList&) = delete;
  ~EntryList() {
    for (int i = 0; i < count; ++i) free(list[i]);
    free(list);
  }
};

}  // namespace sitediag
