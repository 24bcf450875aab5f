/*
 * Checks resultCodeText against fixed cases, counts the texts in the daemon range, and checks that
 * resultMessage formats the transport range and uses the table for every other code, even with a
 * null out pointer.
 */
#include "control/result_codes.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// text starts as a non-null junk pointer, so a null result shows that resultMessage cleared it;
// the buffer is freed only after the returned string has copied it.
std::string message(int32_t code) {
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(resultMessage(code, &text, nullptr), 0);
  std::unique_ptr<char, decltype(&free)> owned(text, &free);
  return text ? text : "<null>";
}

}  // namespace

TEST(ResultCodes, TextsFromTheTable) {
  struct Case {
    int32_t code;
    const char* want;
  };
  // Neighbouring codes such as -4312 and -4313 pin the edge of each known run.
  const Case cases[] = {
      {0, "No Error"},
      {1, "Invalid Error Code"},
      {42, "Invalid Error Code"},
      {INT32_MAX, "Invalid Error Code"},
      {INT32_MIN, "Invalid Error Code"},
      {-1118, "Daemon's return is empty"},
      {-3000, "Memory error"},
      {-6000, "Memory error"},
      {-4001, "memory error"},
      {-3027, "thread creation"},
      {-3062, "Mutex creation failed"},
      {-4025, "Mutex creation failed"},
      {-6011, "Mutex creation failed"},
      {-5064, "Daemon db write failed"},
      {-5097, "Daemon db write failed"},
      {-5052, "Daemon Can't acces proc filesystem"},
      {-5005, "Daemon error pushing jog to io pool"},
      {-4312, "SOAP Network filesize error"},
      {-4313, "Invalid Error Code"},
      {-4699, "Data Upload error occurred"},
      {-5122, "Daemon file does not exist"},
      {-6021, "XML file seek error"},
      {-3008, "Invalid Error Code"},
      {-5002, "Invalid Error Code"},
      {-6002, "Invalid Error Code"},
      {-4400, "Invalid Error Code"},  // only resultMessage knows the transport range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(resultCodeText(c.code), c.want);
  }
}

TEST(ResultCodes, EveryDaemonCodeHasItsOwnText) {
  int known = 0;
  // Walks the 200 codes from -5000 down to -5199 and expects exactly 71 of them to have their own
  // text.
  for (int32_t code = -5000; code >= -5199; --code)
    if (std::string(resultCodeText(code)) != "Invalid Error Code") ++known;
  EXPECT_EQ(known, 71);
}

TEST(ResultCodes, MessageFormatsTransportRangeFirst) {
  struct Case {
    int32_t code;
    const char* want;
  };
  // -4399 and -4499 sit one step outside the transport range, and INT32_MIN and INT32_MAX check
  // that the range test does not overflow.
  const Case cases[] = {
      {-4400, "SOAP transmission error 0\n"},
      {-4435, "SOAP transmission error 35\n"},
      {-4498, "SOAP transmission error 98\n"},
      {-4499, "Invalid Error Code"},
      {-4399, "Invalid Error Code"},
      {-4312, "SOAP Network filesize error"},
      {0, "No Error"},
      {7, "Invalid Error Code"},
      {INT32_MAX, "Invalid Error Code"},
      {INT32_MIN, "Invalid Error Code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(message(c.code), c.want);
  }
}

TEST(ResultCodes, MessageToleratesNullOut) { EXPECT_EQ(resultMessage(-3000, nullptr, nullptr), 0); }
