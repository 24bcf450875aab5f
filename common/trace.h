// Entry/exit trace records: the body is the source file name and line.
#pragma once

#include "common/log.h"

#define ORVA_TRACE_IN(log) logMessage(LVL_ENTRY, (log), "%s: %d", __FILE_NAME__, __LINE__)
#define ORVA_TRACE_OUT(log) logMessage(LVL_EXIT, (log), "%s: %d", __FILE_NAME__, __LINE__)
#define ORVA_TRACE_FAIL(log, rc) \
  logMessage(LVL_EXIT | LVL_ERROR, (log), "%s: %d(%d)", __FILE_NAME__, __LINE__, (int)(rc))
#define ORVA_TRACE_TOLERATED(log) \
  logMessage(LVL_EXIT | LVL_WARNING, (log), "%s: %d", __FILE_NAME__, __LINE__)
