/*
 * Checks that commandOf stops at the first NUL and that secondField picks the second field,
 * including empty and one-field input.
 */
#include "lan/tools/diagnostics/host_reports.h"

#include <gtest/gtest.h>

namespace sitediag {
namespace {

TEST(HostReportParsing, CommandIsTheFirstPartAndUidTheSecondField) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal would make a string that ends at the
  // first one.
  EXPECT_EQ(commandOf("/usr/sbin/RelayHarbourd\0-f\0conf\0"s), "/usr/sbin/RelayHarbourd");
  EXPECT_EQ(commandOf(""s), "");
  EXPECT_EQ(commandOf("postgres: writer"s), "postgres: writer");  // rewritten title without NULs
  EXPECT_EQ(secondField("Uid:\t1000\t1000\t1000\t1000\n"), "1000");
  EXPECT_EQ(secondField("Uid:"), "");
}

}  // namespace
}  // namespace sitediag
