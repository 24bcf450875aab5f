/*
 * Converts field text to fixed-width integers and back, logging each failure. Text is parsed at
 * long long or unsigned long long width by parseSigned or parseUnsigned, which share parse's
 * trailing-text check, then narrowed by a plain cast. Numbers are printed by format into a heap
 * text the caller frees.
 */
#include "xmldoc/xml_conversions.h"

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "common/result_code.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kExitError = LVL_EXIT | LVL_ERROR;
constexpr int32_t kExitInfo = LVL_EXIT | LVL_INFO;

// strtoll/strtoull accept leading blanks and one sign; the whole rest of the
// text must be the number.
template <class Wide, class Parse>
int parse(const char* text, Wide* out, Parse fn) {
  char* end = nullptr;
  errno = 0;
  Wide v = fn(text, &end, 10);
  // Anything after the number fails, as do texts with no digits: "42 ", "   ", "+" and "0x10",
  // where base 10 stops at the 'x'. "" succeeds as 0, since end lands on its terminator.
  if (*end != '\0') {
    *out = 0;
    return RC_XML_CONVERSION;
  }
  *out = v;
  return 0;
}

int parseSigned(const char* text, long long* out, const char* what, LogHandle log, int line) {
  // An absent text is no error here: the value is 0, the result is success, and only an info-level
  // log is written.
  if (text == nullptr) {
    *out = 0;
    (void)logMessage(kExitInfo, log, "Empty value %s: %d", __FILE_NAME__, line);
    return 0;
  }
  int rc = parse(text, out, std::strtoll);
  if (rc != 0) (void)logMessage(kExitError, log, "string to %s conversion error %s: %d", what, __FILE_NAME__, line);
  return rc;
}

int parseUnsigned(const char* text, unsigned long long* out, const char* what, LogHandle log, int line) {
  if (text == nullptr) {
    *out = 0;
    (void)logMessage(kExitInfo, log, "Empty value %s: %d", __FILE_NAME__, line);
    return 0;
  }
  int rc = parse(text, out, std::strtoull);
  if (rc != 0) (void)logMessage(kExitError, log, "string to %s conversion error %s: %d", what, __FILE_NAME__, line);
  return rc;
}

// The format attribute makes the compiler check the variadic arguments against fmt, the fourth
// parameter.
int format(char** text, LogHandle log, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int format(char** text, LogHandle log, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vasprintf(text, fmt, ap);
  va_end(ap);
  // On failure vasprintf leaves *text undefined, so it is set null before RC_XML_MEMORY is
  // returned.
  if (n < 0) {
    *text = nullptr;
    (void)logMessage(kExitError, log, "Memory Error %s: %d", __FILE_NAME__, line);
    return RC_XML_MEMORY;
  }
  return 0;
}

}  // namespace

int textToInt64(const char* text, int64_t* value, LogHandle log) {
  long long v = 0;
  // strtoll clamps out-of-range text to the long long limits, so only the narrower kinds wrap.
  int rc = parseSigned(text, &v, "int", log, __LINE__);
  *value = static_cast<int64_t>(v);
  return rc;
}

int textToInt32(const char* text, int32_t* value, LogHandle log) {
  long long v = 0;
  // The cast keeps the low 32 bits: "-2147483649" becomes 2147483647.
  int rc = parseSigned(text, &v, "int", log, __LINE__);
  *value = static_cast<int32_t>(v);
  return rc;
}

int textToInt16(const char* text, int16_t* value, LogHandle log) {
  long long v = 0;
  int rc = parseSigned(text, &v, "int", log, __LINE__);
  *value = static_cast<int16_t>(v);
  return rc;
}

int textToUInt64(const char* text, uint64_t* value, LogHandle log) {
  unsigned long long v = 0;
  // strtoull negates a leading minus in unsigned arithmetic, so "-1" gives the largest value.
  int rc = parseUnsigned(text, &v, "uint64", log, __LINE__);
  *value = static_cast<uint64_t>(v);
  return rc;
}

int textToUInt32(const char* text, uint32_t* value, LogHandle log) {
  unsigned long long v = 0;
  int rc = parseUnsigned(text, &v, "uint", log, __LINE__);
  *value = static_cast<uint32_t>(v);
  return rc;
}

int textToUInt16(const char* text, uint16_t* value, LogHandle log) {
  // Unlike the other five parsers, an absent text here returns RC_XML_LOOKUP instead of success,
  // still with value 0.
  if (text == nullptr) {
    *value = 0;
    ORVA_TRACE_MSG(kExitInfo, log, "Empty value %s: %d");
    return RC_XML_LOOKUP;
  }
  unsigned long long v = 0;
  int rc = parseUnsigned(text, &v, "uint", log, __LINE__);
  *value = static_cast<uint16_t>(v);
  return rc;
}

int int64ToText(int64_t value, char** text, LogHandle log) {
  return format(text, log, __LINE__, "%" PRId64, value);
}

int int32ToText(int32_t value, char** text, LogHandle log) {
  return format(text, log, __LINE__, "%" PRId32, value);
}

int int16ToText(int16_t value, char** text, LogHandle log) {
  return format(text, log, __LINE__, "%d", static_cast<int>(value));
}

int uint64ToText(uint64_t value, char** text, LogHandle log) {
  return format(text, log, __LINE__, "%" PRIu64, value);
}

int uint32ToText(uint32_t value, char** text, LogHandle log) {
  return format(text, log, __LINE__, "%" PRIu32, value);
}

int uint16ToText(uint16_t value, char** text, LogHandle log) {
  return format(text, log, __LINE__, "%u", static_cast<unsigned>(value));
}
