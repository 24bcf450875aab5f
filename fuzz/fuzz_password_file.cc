// Arbitrary password files: the reader, the record search and the password
// check must refuse or accept them without reading outside what they hold.
// The file lives in memory (memfd), reached by its /proc path so that the
// real open-and-flock path runs.
#include <apr_general.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/user_pass.h"

namespace {
int fd = -1;
char path[64];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  apr_initialize();
  fd = memfd_create("orvawd", 0);
  if (fd < 0) std::abort();
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  UserPassStore* store = nullptr;
  if (createOrvaPass(path, &store, nullptr) != 0) std::abort();
  if (readUserPass(store, nullptr) == 0) {
    if (store->count < 0) std::abort();
    for (const char* user : {"admin", "", "adminX", "b"}) checkUserPass(user, "secret", store, nullptr);
    // Every record's own name must find a record.
    for (int32_t i = 0; i < store->count && i < 64; ++i) {
      const char* rec = store->records + static_cast<size_t>(i) * kUserPassRecordSize;
      char name[kUserPassRecordSize];
      size_t n = strnlen(rec, kUserPassRecordSize - 1);
      if (n == kUserPassRecordSize - 1 || n > kUserNameMax) continue;
      std::memcpy(name, rec, n);
      name[n] = '\0';
      const char* found = nullptr;
      int rc = findUserPass(name, store, &found, nullptr);
      if ((rc == 0 || rc == -5049) != (found != nullptr)) std::abort();
      if (rc != 0 && rc != -5049) std::abort();
    }
  }
  freeUserPass(store, nullptr);
  return 0;
}
