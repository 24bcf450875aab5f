/*
 * Pins the conversions' edge behaviour: trailing text, blanks and signs, width cutting, absent
 * texts, and the printed form of each width's limits.
 */
#include "xmldoc/xml_conversions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct U32Case {
  const char* in;
  uint32_t want;
  int rc;
};

TEST(TextToNumber, UnsignedThirtyTwoBit) {
  // Each row holds input, expected value and code; "4294967297" is 2^32 + 1, so the cut to 32 bits
  // leaves 1.
  const U32Case cases[] = {
      {"42", 42, 0},          {"  42", 42, 0},      {"\t+42", 42, 0},       {"42x", 0, -6010},
      {"42 ", 0, -6010},      {"x42", 0, -6010},    {"", 0, 0},             {"   ", 0, -6010},
      {"4294967297", 1, 0},   {"-1", 4294967295u, 0}, {"4294967295", 4294967295u, 0},
      {"+", 0, -6010},        {"0x10", 0, -6010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Starting at 77 shows that every call overwrites the value, with 0 on each failure.
    uint32_t v = 77;
    EXPECT_EQ(textToUInt32(c.in, &v, nullptr), c.rc);
    EXPECT_EQ(v, c.want);
  }
}

TEST(TextToNumber, WidthsCutWithoutOverflowCheck) {
  int16_t i16 = 0;
  EXPECT_EQ(textToInt16("70000", &i16, nullptr), 0);
  // 70000 minus 65536 leaves 4464 in 16 bits.
  EXPECT_EQ(i16, 4464);
  uint16_t u16 = 0;
  EXPECT_EQ(textToUInt16("70000", &u16, nullptr), 0);
  EXPECT_EQ(u16, 4464);
  EXPECT_EQ(textToUInt16("-1", &u16, nullptr), 0);
  EXPECT_EQ(u16, 65535);
  int32_t i32 = 0;
  EXPECT_EQ(textToInt32("-2147483649", &i32, nullptr), 0);
  // -2147483649 is one below INT32_MIN and wraps to INT32_MAX.
  EXPECT_EQ(i32, 2147483647);
  EXPECT_EQ(textToInt32(" -17", &i32, nullptr), 0);
  EXPECT_EQ(i32, -17);
  int64_t i64 = 0;
  EXPECT_EQ(textToInt64("-9223372036854775808", &i64, nullptr), 0);
  EXPECT_EQ(i64, INT64_MIN);
  uint64_t u64 = 0;
  EXPECT_EQ(textToUInt64("18446744073709551615", &u64, nullptr), 0);
  EXPECT_EQ(u64, UINT64_MAX);
  // A leading run of digits does not count: "12abc" fails and leaves 0, not 12.
  EXPECT_EQ(textToUInt64("12abc", &u64, nullptr), -6010);
  EXPECT_EQ(u64, 0u);
}

TEST(TextToNumber, AbsentText) {
  int64_t i64 = 5;
  int32_t i32 = 5;
  int16_t i16 = 5;
  uint64_t u64 = 5;
  uint32_t u32 = 5;
  uint16_t u16 = 5;
  EXPECT_EQ(textToInt64(nullptr, &i64, nullptr), 0);
  EXPECT_EQ(textToInt32(nullptr, &i32, nullptr), 0);
  EXPECT_EQ(textToInt16(nullptr, &i16, nullptr), 0);
  EXPECT_EQ(textToUInt64(nullptr, &u64, nullptr), 0);
  EXPECT_EQ(textToUInt32(nullptr, &u32, nullptr), 0);
  // Only the unsigned 16-bit kind treats an absent text as missing.
  EXPECT_EQ(textToUInt16(nullptr, &u16, nullptr), -6003);
  // Every value started at 5, so a zero sum means each call wrote 0.
  EXPECT_EQ(i64 + i32 + i16 + u64 + u32 + u16, 0u);
}

// Copies and frees a text returned by a ToText function; a null pointer reads as "(null)", so the
// comparison fails instead of building a string from null.
std::string take(char* p) {
  std::string s = p ? p : "(null)";
  std::free(p);
  return s;
}

TEST(NumberToText, Formats) {
  char* t = nullptr;
  ASSERT_EQ(int64ToText(INT64_MIN, &t, nullptr), 0);
  EXPECT_EQ(take(t), "-9223372036854775808");
  ASSERT_EQ(int32ToText(-42, &t, nullptr), 0);
  EXPECT_EQ(take(t), "-42");
  ASSERT_EQ(int16ToText(-32768, &t, nullptr), 0);
  EXPECT_EQ(take(t), "-32768");
  ASSERT_EQ(uint64ToText(UINT64_MAX, &t, nullptr), 0);
  EXPECT_EQ(take(t), "18446744073709551615");
  ASSERT_EQ(uint32ToText(4294967295u, &t, nullptr), 0);
  EXPECT_EQ(take(t), "4294967295");
  ASSERT_EQ(uint16ToText(65535, &t, nullptr), 0);
  EXPECT_EQ(take(t), "65535");
}

}  // namespace
