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
  char* id = reinterpret_cast<char*>(1);
  EXPECT_EQ(makeLibraryId(100000, 7769, &id, nullptr), -2900);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(makeLibraryId(40213, 100000, &id, nullptr), -2900);
}

TEST(TransactionNumber, FollowsTheFormula) {
  apr_time_exp_t t{};
  t.tm_sec = 59, t.tm_min = 59, t.tm_hour = 23, t.tm_wday = 6, t.tm_mday = 31, t.tm_mon = 11,
  t.tm_year = 126, t.tm_usec = 999999;
  // 590000 + 2300 + 186 + (59 + 999999) * 1000 + (11 + 126) * 10
  EXPECT_EQ(transactionNumberFor(t), 590000 + 2300 + 186 + 1000058000 + 1370);
  t = apr_time_exp_t{};
  t.tm_year = 70, t.tm_mday = 1;
  EXPECT_EQ(transactionNumberFor(t), 700);
  int32_t n = 0;
  EXPECT_EQ(makeTransactionNumber(&n, nullptr), 0);
  EXPECT_NE(n, 0);
}

}  // namespace
