/*
 * Forwards trace records to one process-wide sink registered at run time, doing no formatting work
 * when the log handle is null or no sink is set.
 */
#include "runtime/trace.h"

#include <atomic>

namespace {

std::atomic<TraceSink> gSink{nullptr};

}  // namespace

void setTraceSink(TraceSink sink) { gSink.store(sink, std::memory_order_release); }

int traceRecord(int32_t level, LogHandle log, const char* format, ...) {
  if (!log) [[likely]]
    return 0;
  TraceSink sink = gSink.load(std::memory_order_acquire);
  if (!sink) return 0;
  va_list ap;
  va_start(ap, format);
  int rc = sink(level, log, format, ap);
  va_end(ap);
  return rc;
}
