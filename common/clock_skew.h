// The clock skew between the daemon and this host, one definition for every
// tool that reports it (check_orvadaemon, orvaControl --json): the daemon's
// time minus this host's at the middle of the request that asked for it.
// libc only.
#pragma once

#include <cstdint>

struct ClockSkew {
  double seconds;  // daemon minus host
  // The true skew lies within seconds plus or minus this: half the request's
  // duration (the daemon read its clock somewhere in it) plus the
  // resolution of the daemon's time.
  double windowSeconds;
};

// daemonUsec: the daemon's time in microseconds since the epoch; before and
// after: this host's clock (seconds since the epoch) read just before and
// just after the request.
inline ClockSkew clockSkew(uint64_t daemonUsec, double before, double after) {
  constexpr double kResolution = 1e-6;  // the daemon answers in microseconds
  const double daemon = static_cast<double>(daemonUsec) / 1e6;
  return {daemon - (before + after) / 2, (after - before) / 2 + kResolution};
}
