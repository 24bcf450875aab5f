// The clock of every time limit and duration: monotonic, in seconds.
#pragma once

#include <ctime>

namespace sitediag {

inline double monotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace sitediag
