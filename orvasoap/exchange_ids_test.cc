/*
 * Checks the exchange identifiers against known answers. The library identifier is compared with a
 * hex text worked out apart from this code, and a key number above five digits must fail and null
 * the out-parameter. The transaction number formula is checked on broken-down times set field by
 * field, then the live clock version is called once.
 */
#include "orvasoap/exchange_ids.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(LibraryId, XorOfPayloadKeyAndMaskInHex) {
  char* id = nullptr;
  ASSERT_EQ(makeLibraryId(40213, 7769, &id, nullptr), 0);
  // Computed independently: bytes("4021307769") ^ bytes("rH7!kq2Zx9")
  EXPECT_STREQ(id, "467805105841056d4e00");
  free(id);
}

TEST(LibraryId, KeyNumberAboveFiveDigitsFails) {
  // Seeded with a non-null pointer so the test shows that makeLibraryId sets the out-parameter to
  // null on failure instead of leaving it as it was.
  char* id = reinterpret_cast<char*>(1);
  EXPECT_EQ(makeLibraryId(100000, 7769, &id, nullptr), -2900);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(makeLibraryId(40213, 100000, &id, nullptr), -2900);
}

// Known answers, computed apart from this code (Python's datetime for the
// weekday, the sum done there) from the documented definition.
TEST(TransactionNumber, KnownAnswers) {
  struct Case {
    const char* when;  // local time, for the reader
    int sec, min, hour, wday, mday, mon, year, usec;
    int32_t want;
  };
  // Worked example for the first row: 0*10000 + 0*100 + 4*1 + (0+0)*1000 + (0+70)*10 = 704.
  const Case cases[] = {
      {"Thu 1970-01-01 00:00:00.000000", 0, 0, 0, 4, 1, 0, 70, 0, 704},
      {"Thu 2023-12-14 10:26:00.500000", 0, 26, 10, 4, 14, 11, 123, 500000, 500028396},
      {"Sun 2023-12-17 18:45:09.000001", 9, 45, 18, 0, 17, 11, 123, 1, 139140},
      {"Sat 2026-01-03 12:00:30.250000", 30, 0, 12, 6, 3, 0, 126, 250000, 250302478},
      {"Thu 2024-02-29 07:05:03.000042", 3, 5, 7, 4, 29, 1, 124, 42, 79066},
      {"Thu 2026-12-31 23:59:59.999999", 59, 59, 23, 4, 31, 11, 126, 999999, 1000651794},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    // Value-initialised, so every field a case does not set is zero.
    apr_time_exp_t t{};
    t.tm_sec = c.sec, t.tm_min = c.min, t.tm_hour = c.hour, t.tm_wday = c.wday, t.tm_mday = c.mday,
    t.tm_mon = c.mon, t.tm_year = c.year, t.tm_usec = c.usec;
    EXPECT_EQ(transactionNumberFor(t), c.want);
  }
  // The live call depends on the clock, so only success and a non-zero result are checked.
  int32_t n = 0;
  EXPECT_EQ(makeTransactionNumber(&n, nullptr), 0);
  EXPECT_NE(n, 0);
}

}  // namespace
