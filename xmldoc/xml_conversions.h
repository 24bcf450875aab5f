// Text-to-number and number-to-text conversions of the typed field accessors.
//
// Text to number: base 10; leading white space and one sign are accepted; a
// minus sign on an unsigned kind gives the two's complement of the magnitude;
// overflow is not detected, the value is cut to the target width. Anything
// after the number: value 0 and -6010. An absent (null) text: 0 and success,
// except textToUInt16, which gives 0 and -6003.
//
// Number to text: a newly malloc'd decimal text (caller frees with
// std::free); 0 or -6000.
#pragma once

#include <cstdint>

#include "runtime/log.h"

int textToInt64(const char* text, int64_t* value, LogHandle log);
int textToInt32(const char* text, int32_t* value, LogHandle log);
int textToInt16(const char* text, int16_t* value, LogHandle log);
int textToUInt64(const char* text, uint64_t* value, LogHandle log);
int textToUInt32(const char* text, uint32_t* value, LogHandle log);
int textToUInt16(const char* text, uint16_t* value, LogHandle log);

int int64ToText(int64_t value, char** text, LogHandle log);
int int32ToText(int32_t value, char** text, LogHandle log);
int int16ToText(int16_t value, char** text, LogHandle log);
int uint64ToText(uint64_t value, char** text, LogHandle log);
int uint32ToText(uint32_t value, char** text, LogHandle log);
int uint16ToText(uint16_t value, char** text, LogHandle log);
