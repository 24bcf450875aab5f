// Trace helpers of the daemon protocol modules: every record starts with the
// source module name and line ("%s: %d"), filled in here.
#pragma once

#include "common/log.h"

#define SOAP_TRACE(level, log, fmt, ...) \
  ((void)logMessage((level), (log), fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__))
#define SOAP_ENTRY(log) SOAP_TRACE(LVL_ENTRY, (log), "%s: %d")
#define SOAP_EXIT(log, rc)                                            \
  ((rc) < 0 ? SOAP_TRACE(LVL_EXIT | LVL_ERROR, (log), "%s: %d (%d)", (int)(rc)) \
            : SOAP_TRACE(LVL_EXIT, (log), "%s: %d"))
