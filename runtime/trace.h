// Entry and exit trace records, the one family every module uses. The body is
// the source file name and line ("%s: %d"); an exit record after a failure adds
// the code in parentheses.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "runtime/log_handle.h"

// The records go through a sink that the log registers when it opens (every
// handle comes from it): the worker thread and the pools below the log trace
// too, and must not call up into it.
using TraceSink = int (*)(int32_t level, LogHandle log, const char* format, va_list args);
void setTraceSink(TraceSink sink);
// One record into log through the sink; nothing for a null log. The sink's
// code (a full queue: -3000), else 0.
int traceRecord(int32_t level, LogHandle log, const char* format, ...) __attribute__((format(printf, 3, 4)));

// How a module's exit record at 33 shows the code: the log format has two forms,
// and the control actions and orvaControl's entry keep the compact one.
enum class TraceCode : uint8_t {
  Joined,   // "%s: %d(%d)"
  Compact,  // "%s:%d(%d)"
};

// The exit record for rc: at 33 with the code when rc is negative, else at 32.
// Returns rc, so that "return ORVA_TRACE_EXIT(log, rc);" logs and returns.
inline int32_t orvaTraceExit(LogHandle log, const char* file, int line, int32_t rc,
                             TraceCode form = TraceCode::Joined) {
  if (rc >= 0)
    (void)traceRecord(LVL_EXIT, log, "%s: %d", file, line);
  else if (form == TraceCode::Compact)
    (void)traceRecord(LVL_EXIT | LVL_ERROR, log, "%s:%d(%d)", file, line, rc);
  else
    (void)traceRecord(LVL_EXIT | LVL_ERROR, log, "%s: %d(%d)", file, line, rc);
  return rc;
}

#define ORVA_TRACE_IN(log) ((void)traceRecord(LVL_ENTRY, (log), "%s: %d", __FILE_NAME__, __LINE__))
#define ORVA_TRACE_OUT(log) ((void)traceRecord(LVL_EXIT, (log), "%s: %d", __FILE_NAME__, __LINE__))
#define ORVA_TRACE_TOLERATED(log) \
  ((void)traceRecord(LVL_EXIT | LVL_WARNING, (log), "%s: %d", __FILE_NAME__, __LINE__))
// An exit record at 33 whatever rc is (a failure whose code is not negative).
#define ORVA_TRACE_FAIL(log, rc) \
  ((void)traceRecord(LVL_EXIT | LVL_ERROR, (log), "%s: %d(%d)", __FILE_NAME__, __LINE__, (int)(rc)))
// ORVA_TRACE_EXIT(log, rc[, TraceCode form]): see orvaTraceExit.
#define ORVA_TRACE_EXIT(log, rc, ...) \
  orvaTraceExit((log), __FILE_NAME__, __LINE__, (rc)__VA_OPT__(, ) __VA_ARGS__)
// Any record positioned like the trace records: fmt's first two conversions
// are "%s" and "%d" (as in "%s: %d - ..." or "Empty XML %s: %d"), which the
// file name and line fill in.
#define ORVA_TRACE_MSG(level, log, fmt, ...) \
  ((void)traceRecord((level), (log), fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__))
