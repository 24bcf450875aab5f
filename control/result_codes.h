// A code's message as orvaControl prints it (the texts themselves are in
// common/result_code_text.cc).
#pragma once

#include <cstdint>

#include "runtime/log.h"
#include "common/result_code.h"

// *text = newly allocated message (free() it). -4498..-4400 give
// "SOAP transmission error N\n" with N = -4400 - code. Always returns 0; on
// allocation failure *text is null.
int resultMessage(int32_t code, char** text, LogHandle log);
