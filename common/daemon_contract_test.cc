/*
 * Checks that transmissionErrorNumber reads back whatever formatTransmissionError writes, that the
 * formatter cuts its text like snprintf yet reports the full length, and what the parser gives for
 * text whose lead or number is missing or garbled.
 */
#include "common/daemon_contract.h"

#include <gtest/gtest.h>

#include <string>

namespace daemon_contract {
namespace {

// Whatever orvaControl writes for a client error, the summary reads back.
TEST(TransmissionError, ParserReadsWhatTheFormatterWrote) {
  // Every number from 0 to 98 makes the round trip through the formatter and the parser.
  for (int n = 0; n <= 98; ++n) {
    char buf[64];
    int len = formatTransmissionError(buf, sizeof buf, n);
    ASSERT_GT(len, 0);
    EXPECT_EQ(transmissionErrorNumber(std::string_view(buf, static_cast<size_t>(len))), n) << buf;
  }
  char buf[64];
  formatTransmissionError(buf, sizeof buf, 60);
  EXPECT_STREQ(buf, "SOAP transmission error 60\n");
}

TEST(TransmissionError, FormatterCutsToTheBufferAndSaysTheLength) {
  char buf[8];
  // 27 is the 24-character lead plus "60" and the newline; the 8-byte buffer holds 7 characters
  // and the terminating NUL.
  EXPECT_EQ(formatTransmissionError(buf, sizeof buf, 60), 27);
  EXPECT_STREQ(buf, "SOAP tr");
}

TEST(TransmissionError, ParserOnOtherText) {
  struct Case {
    const char* in;
    long want;
  };
  // A missing lead, a non-digit after the lead or an empty text gives 0; the 23 nines are cut to
  // the first 18 by the parser's digit limit.
  const Case cases[] = {{"SOAP transmission error 35", 35},
                        {"SOAP transmission error 60 (peer certificate)", 60},
                        {"SOAP transmission error ", 0},
                        {"SOAP transmission error x7", 0},
                        {"SOAP transmission error", 0},
                        {"SOAP Couldn't connect to host", 0},
                        {"", 0},
                        {"SOAP transmission error 99999999999999999999999", 999999999999999999L}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(transmissionErrorNumber(c.in), c.want);
  }
}

}  // namespace
}  // namespace daemon_contract
