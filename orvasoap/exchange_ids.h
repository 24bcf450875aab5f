// Per-exchange identifiers: the transaction number the daemon must echo and
// the library identifier derived from the payload key.
#pragma once

#include <cstdint>

#include "common/log.h"

// XOR mask of the library identifier; the daemon uses the same ten characters.
inline constexpr char kLibraryIdMask[] = "rH7!kq2Zx9";

// 0, or -3057 when the local time cannot be computed.
int makeTransactionNumber(int32_t* number, LogHandle log);

// Twenty lowercase hex digits in a new text released with free().
// 0, -2900 (a key number above 99999) or -3000 (memory).
int makeLibraryId(uint32_t key1, uint32_t key2, char** id, LogHandle log);
