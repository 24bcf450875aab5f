#include "common/secret.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace {

TEST(SecretTest, WipesText) {
  char text[] = "hunter2";
  wipeText(text);
  EXPECT_EQ(std::memcmp(text, "\0\0\0\0\0\0\0\0", sizeof text), 0);
  wipeText(nullptr);
}

TEST(SecretTest, SecretStringWipesWhatItLeaves) {
  for (const std::string& text : {std::string("short"), std::string(100, 'p')}) {  // in place and on the heap
    SCOPED_TRACE(text.size());
    SecretString a(text);
    EXPECT_EQ(a.view(), text);
    const char* buffer = a.c_str();
    SecretString b(std::move(a));
    EXPECT_EQ(b.view(), text);
    EXPECT_TRUE(a.empty());
    // What the moved-from object still owns holds nothing of the text.
    if (buffer != b.c_str()) {
      EXPECT_EQ(buffer[0], '\0');
    }
    b.assign("other");
    EXPECT_EQ(std::string(b.c_str()), "other");
    b.clear();
    EXPECT_TRUE(b.empty());
  }
  EXPECT_STREQ(kSecretMask, "********");
}

}  // namespace
