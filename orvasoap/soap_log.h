// Trace helpers of the daemon protocol modules: every record starts with the
// source module name and line ("%s: %d"), filled in here.
#pragma once

#include "common/log.h"
#include "common/trace.h"

#define SOAP_TRACE(level, log, fmt, ...) \
  ((void)logMessage((level), (log), fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__))
#define SOAP_ENTRY(log) ((void)ORVA_TRACE_IN(log))
#define SOAP_EXIT(log, rc) ((rc) < 0 ? (void)ORVA_TRACE_FAIL((log), (rc)) : (void)ORVA_TRACE_OUT(log))
