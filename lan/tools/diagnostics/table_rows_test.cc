/*
 * Checks the row formatters against literal kernel table lines, comparing whole output strings so
 * that every alignment tab is covered. Each case asserts the converted address text, the padding,
 * the state column and whether an inode was found.
 */
#include "lan/tools/diagnostics/table_rows.h"

#include <gtest/gtest.h>

namespace sitediag {
namespace {

TEST(SocketRow, Ipv4RowsMatchTheDocumentedColumns) {
  SocketRow row;
  ASSERT_TRUE(formatSocketRow(
      "   3: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4711 1 "
      "0000000000000000 100 0 0 10 0\n",
      "tcp\t", false, row));
  EXPECT_EQ(row.text, "tcp\t127.0.0.1:631\t\t0.0.0.0:*\t\tLISTEN\t\t");
  EXPECT_TRUE(row.hasInode);
  EXPECT_EQ(row.inode, "4711");

  // Address and port of 15 characters get no alignment tab.
  ASSERT_TRUE(formatSocketRow("0: 0100A8C0:D431 6400A8C0:01BB 01 0:0 0:0 0 0 0 99", "tcp\t", false, row));
  EXPECT_EQ(row.text, "tcp\t192.168.0.1:54321\t192.168.0.100:443\tESTABLISHED\t");
}

TEST(SocketRow, Ipv6ColumnsTabsAndChop) {
  SocketRow row;
  ASSERT_TRUE(formatSocketRow("0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A "
                              "0:0 0:0 0 0 0 812",
                              "tcp6\t", true, row));
  // The all-zero IPv6 address shows as ::, and :: with port 22 is 4 wide, at most 6, so three tabs
  // follow.
  EXPECT_EQ(row.text, "tcp6\t:::22\t\t\t:::*\t\t\tLISTEN\t\t");
  // 2001:0db8:4001:0810::200e with 443 is too wide and is cut after a colon.
  ASSERT_TRUE(formatSocketRow("0: B80D012010080140000000000E200000:01BB 00000000000000000000000001000000:A000 06 "
                              "0:0 0:0 0 0 0 0",
                              "tcp6\t", true, row));
  // ::1 with port 40960 is 8 wide, so two tabs follow, not three.
  EXPECT_EQ(row.text, "tcp6\t2001:0db8:4001:0810::443\t::1:40960\t\tTIME_WAIT\t");
}

TEST(SocketRow, SkipsShortLinesAndShowsMalformedFields) {
  SocketRow row;
  // Empty and one-field lines have fewer than two fields and are skipped.
  EXPECT_FALSE(formatSocketRow("", "tcp\t", false, row));
  EXPECT_FALSE(formatSocketRow("  sl\n", "tcp\t", false, row));
  // Too short for address or port: "?" instead of reading past the field.
  ASSERT_TRUE(formatSocketRow("0: 0100 0100007F:00", "udp\t", false, row));
  // With no fourth field the state column is two bare tabs, and five fields leave no inode.
  EXPECT_EQ(row.text, "udp\t?:?\t\t127.0.0.1:?\t\t\t\t");
  EXPECT_FALSE(row.hasInode);
  std::string longLine = "0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 07 " +
                         std::string(400, 'x');
  ASSERT_TRUE(formatSocketRow(longLine, "udp6\t", true, row));
  EXPECT_EQ(row.text, "udp6\t:::22\t\t\t:::*\t\t\tCLOSE\t\t");
}

TEST(TcpState, TableOfStates) {
  struct Case { const char* in; const char* want; };
  // Upper- and lower-case hex letters both match, while an unknown code and texts shorter than two
  // characters fall back to two tabs.
  const Case cases[] = {{"01", "ESTABLISHED\t"}, {"06", "TIME_WAIT\t"}, {"07", "CLOSE\t\t"}, {"0A", "LISTEN\t\t"},
                        {"0a", "LISTEN\t\t"}, {"0C", "NEW_SYN_RECV\t"}, {"0D", "\t\t"}, {"1", "\t\t"}, {"", "\t\t"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_STREQ(tcpStateText(c.in), c.want);
  }
}

TEST(RouteRow, DottedColumnsWithAlignment) {
  std::string out;
  ASSERT_TRUE(formatRouteRow("eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", out));
  EXPECT_EQ(out, "0.0.0.0\t\t192.168.2.1\t0.0.0.0\t\teth0\n");
  ASSERT_TRUE(formatRouteRow("lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF", out));
  EXPECT_EQ(out, "127.0.0.0\t0.0.0.0\t\t255.0.0.0\tlo\n");
  // A single field is too few, so the line is skipped.
  EXPECT_FALSE(formatRouteRow("eth0\n", out));
  ASSERT_TRUE(formatRouteRow("eth0 0000", out));  // missing fields show "?"
  EXPECT_EQ(out, "?\t\t?\t\t?\t\teth0\n");
}

}  // namespace
}  // namespace sitediag
