// Per-exchange identifiers: the transaction number the daemon must echo and
// the library identifier derived from the payload key.
#pragma once

#include <apr_time.h>

#include <cstdint>

#include "runtime/log.h"

// XOR mask of the library identifier; the daemon uses the same ten characters.
inline constexpr char kLibraryIdMask[] = "rH7!kq2Zx9";

// seconds*10000 + hours*100 + weekday*mday + (minutes+usec)*1000 +
// (month+years)*10 of a broken-down local time, wrapped to 32 bits.
int32_t transactionNumberFor(const apr_time_exp_t& t);

// From the current local time. 0, or -3057 when it cannot be computed.
int makeTransactionNumber(int32_t* number, LogHandle log);

// Twenty lowercase hex digits in a new text released with free().
// 0, -2900 (a key number above 99999) or -3000 (memory).
int makeLibraryId(uint32_t key1, uint32_t key2, char** id, LogHandle log);
