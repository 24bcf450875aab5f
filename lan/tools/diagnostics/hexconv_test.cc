/*
 * Table-driven tests of the hex field converters and the two in-place IPv6 helpers. Each case
 * pairs an input with its expected text and is traced by its input. The helper cases check both
 * the byte order and the shortening rules: which zeros are dropped and which run becomes "::".
 */
#include "lan/tools/diagnostics/hexconv.h"

#include <gtest/gtest.h>

#include <string>

namespace sitediag {
namespace {

// Maps a null result to "(null)" so that a rejected input can be compared like any other string.
std::string orNull(const char* s) { return s ? s : "(null)"; }

TEST(Hex2ip, HostOrderShortAndOddDigits) {
  struct Case { const char* in; const char* want; };
  // "0100007F:0277" shows that text after eight digits is ignored, and "zz00007F" that non-hex
  // digits count as 0. Seven digits or an empty string give null.
  const Case cases[] = {{"0100007F", "127.0.0.1"}, {"0100A8C0", "192.168.0.1"}, {"00000000", "0.0.0.0"},
                        {"ffffffff", "255.255.255.255"}, {"0100007F:0277", "127.0.0.1"},
                        {"0100007", "(null)"}, {"", "(null)"}, {"zz00007F", "127.0.0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(orNull(hex2ip(c.in)), c.want);
  }
  EXPECT_EQ(hex2ip(nullptr), nullptr);
}

TEST(Hex2port, ZeroIsStarAndShortIsNull) {
  struct Case { const char* in; const char* want; };
  // "01bb 0" reads only its first four digits, 0x01bb = 443, while three digits are too few and
  // give null.
  const Case cases[] = {{"0277", "631"}, {"0016", "22"}, {"0000", "*"}, {"FFFF", "65535"},
                        {"01bb 0", "443"}, {"277", "(null)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(orNull(hex2port(c.in)), c.want);
  }
}

TEST(Hex2ip6, KernelWordOrderAndShortening) {
  struct Case { const char* in; const char* want; };
  // Exactly 32 digits are accepted; the 31-digit and 33-digit rows both give null.
  const Case cases[] = {
      {"00000000000000000000000000000000", "::"},
      {"00000000000000000000000001000000", "::1"},
      {"0000000000000000FFFF00000100007F", "::ffff:7f00:1"},
      {"000080FE00000000FFB3020229831EFE", "fe80::0202:b3ff:fe1e:8329"},
      {"B80D0120000000000000010001000000", "2001:0db8::1:0:0:1"},
      {"0000000000000000000000000000000", "(null)"},   // 31 digits
      {"000000000000000000000000000000000", "(null)"}, // 33 digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(orNull(hex2ip6(c.in)), c.want);
  }
}

TEST(Ipv6shorten, LeadingZerosAndFirstZeroRunOnly) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"0000:0000:0000:0000:0000:0000:0000:0000", "::"},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
      {"0000:0000:0000:0000:0000:ffff:7f00:0001", "::ffff:7f00:1"},
      {"fe80:0000:0000:0000:0202:b3ff:fe1e:8329", "fe80::0202:b3ff:fe1e:8329"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:0db8::1:0:0:1"},
      {"1000:0000:0000:0000:0000:0000:0000:0000", "1000::"},
      {"000a:00b8:0db8:0100:abcd:0000:1234:0000", "a:b8:0db8:0100:abcd:0:1234:0"},  // single zeros stay
      {"0001:0000:0000:0002:0000:0000:0000:0003", "1::2:0:0:0:3"},                  // first run, not longest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    // The input is copied into a writable buffer, because ipv6shorten rewrites its argument.
    snprintf(buf, sizeof buf, "%s", c.in);
    ipv6shorten(buf);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(Ipv6chop, EndsAfterLastColonWithinWidth) {
  struct Case { const char* in; int n; const char* want; };
  const Case cases[] = {{"2001:0db8:4001:0810::200e", 20, "2001:0db8:4001:0810:"},
                        {"fe80::0202:b3ff:fe1e:8329", 20, "fe80::0202:b3ff:"},
                        {"abcdef", 4, "a"},  // no colon: only position 0 stays
                        {"::1", 0, ":"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char buf[64];
    snprintf(buf, sizeof buf, "%s", c.in);
    ipv6chop(buf, c.n);
    EXPECT_STREQ(buf, c.want);
  }
}

}  // namespace
}  // namespace sitediag
