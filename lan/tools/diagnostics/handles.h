// Zero-size deleters for the C handles sitediag holds (libc only: no APR here).
#pragma once

#include <dirent.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace sitediag {

template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const {
    if (p) Fn(p);
  }
};

using File = std::unique_ptr<FILE, Free<fclose>>;
using Dir = std::unique_ptr<DIR, Free<closedir>>;
using IfAddrs = std::unique_ptr<ifaddrs, Free<freeifaddrs>>;

// An owned file descriptor; -1 means none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor; returns close()'s result (0 when there was none).
  int reset(int fd = -1) {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = fd;
    return rc;
  }

 private:
  int fd_ = -1;
};

}  // namespace sitediag
