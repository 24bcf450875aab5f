#include "common/proxy_pass_mask.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskProxyPass, MasksValuesKeepsPlaceholderAndEverythingElse) {
  struct Case { const char* in; const char* want; };
  const Case cases[] = {
      {"<orvaConfig>\n  <proxyIP>10.0.0.1</proxyIP>\n  <proxyPass>s3cr$t \"x\"</proxyPass>\n</orvaConfig>\n",
       "<orvaConfig>\n  <proxyIP>10.0.0.1</proxyIP>\n  <proxyPass>********</proxyPass>\n</orvaConfig>\n"},
      {"<proxyPass>RIRUZO</proxyPass>", "<proxyPass>RIRUZO</proxyPass>"},
      {"<proxyPass>RIRUZOsecret</proxyPass>", "<proxyPass>********</proxyPass>"},
      {"<proxyPass></proxyPass><proxyPass/>", "<proxyPass>********</proxyPass><proxyPass/>"},
      {"<proxyPass a=\"1\">x</proxyPass><proxyPass>y\nz</proxyPass>",
       "<proxyPass a=\"1\">********</proxyPass><proxyPass>********</proxyPass>"},
      {"<proxyPassword>keep</proxyPassword><proxyUser>u</proxyUser>",
       "<proxyPassword>keep</proxyPassword><proxyUser>u</proxyUser>"},
      {"<proxyPass>unterminated secret", "<proxyPass>********"},
      {"<proxyPass", "<proxyPass"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskProxyPass(c.in), c.want);
  }
}

TEST(MaskProxyPass, BinaryBytesOutsideTheElementStay) {
  std::string in("\xff\x00<proxyPass>p</proxyPass>\x00\xff", 28);
  std::string want("\xff\x00<proxyPass>********</proxyPass>\x00\xff", 35);
  EXPECT_EQ(maskProxyPass(in), want);
}

}  // namespace
