/*
 * Derives two per-exchange identifiers: a transaction number computed from the local time's
 * broken-down fields, and a library id printed as 20 lowercase hex digits from the first ten
 * payload key bytes XORed with kLibraryIdMask. The key buffer is wiped with OPENSSL_cleanse once
 * malloc has been tried, whether or not it succeeded.
 */
#include "orvasoap/exchange_ids.h"

#include <apr_time.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "common/result_code.h"
#include "runtime/trace.h"
#include "orvasoap/payload_codec.h"

int32_t transactionNumberFor(const apr_time_exp_t& t) {
  // Unsigned arithmetic gives the wrap-around of the 32-bit formula without
  // signed overflow.
  auto u = [](int v) { return static_cast<uint32_t>(v); };
  // With every field 0 except tm_min 7 and tm_usec 250, only the minute term counts: (7 + 250) *
  // 1000 = 257000.
  uint32_t n = u(t.tm_sec) * 10000u + u(t.tm_hour) * 100u + u(t.tm_wday) * u(t.tm_mday) +
               (u(t.tm_min) + u(t.tm_usec)) * 1000u + (u(t.tm_mon) + u(t.tm_year)) * 10u;
  return static_cast<int32_t>(n);
}

int makeTransactionNumber(int32_t* number, LogHandle log) {
  ORVA_TRACE_IN(log);
  apr_time_exp_t t{};
  if (apr_time_exp_lt(&t, apr_time_now()) != APR_SUCCESS) {
    return ORVA_TRACE_EXIT(log, RC_LIBRARY);
  }
  *number = transactionNumberFor(t);
  return ORVA_TRACE_EXIT(log, 0);
}

int makeLibraryId(uint32_t key1, uint32_t key2, char** id, LogHandle log) {
  ORVA_TRACE_IN(log);
  *id = nullptr;
  char key[kPayloadKeySize];
  int rc = formPayloadKey(key1, key2, key);
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d (%d) - key numbers out of range", rc);
    return rc;
  }
  // Two hex digits for each of the ten key bytes plus the terminator; the caller releases it with
  // free().
  char* out = static_cast<char*>(malloc(21));
  if (!out) {
    OPENSSL_cleanse(key, sizeof key);
    return ORVA_TRACE_EXIT(log, RC_MEMORY);
  }
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 10; ++i) {
    unsigned char b = static_cast<unsigned char>(key[i] ^ kLibraryIdMask[i]);
    out[2 * i] = hex[b >> 4];
    out[2 * i + 1] = hex[b & 15];
  }
  out[20] = 0;
  OPENSSL_cleanse(key, sizeof key);
  *id = out;
  return ORVA_TRACE_EXIT(log, 0);
}
