/*
 * Gives each result code a malloc'd message: codes in the transport range are formatted with their
 * error number, and any other code copies its table text.
 */
#include "control/result_codes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/daemon_contract.h"
#include "runtime/trace.h"

int resultMessage(int32_t code, char** text, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!text) {
    ORVA_TRACE_OUT(log);
    return RC_OK;
  }
  *text = nullptr;
  // RC_TRANSPORT_BASE - code for the HTTP client's own error number 0..98.
  if (static_cast<uint64_t>(static_cast<int64_t>(code) - RC_TRANSPORT_BASE + 98) <= 98) {
    *text = static_cast<char*>(malloc(36));
    // A failed malloc leaves *text null, which callers must check.
    if (*text) daemon_contract::formatTransmissionError(*text, 36, RC_TRANSPORT_BASE - code);
  } else {
    *text = strdup(resultCodeText(code));
  }
  ORVA_TRACE_OUT(log);
  return RC_OK;
}
