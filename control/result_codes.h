// Result codes to text: the one place that turns a code into its message.
#pragma once

#include <cstdint>

#include "common/log.h"
#include "common/result_code.h"

// Constant text of code, or "Invalid Error Code". Never allocates; do not free.
const char* resultCodeText(int32_t code);
// *text = newly allocated message (free() it). -4498..-4400 give
// "SOAP transmission error N\n" with N = -4400 - code. Always returns 0; on
// allocation failure *text is null.
int resultMessage(int32_t code, char** text, LogHandle log);
