/*
 * Runs a table of texts through xmlCharsAllowed and, for each refused one, checks the fault's
 * offset, byte and reason; the expected fault fields of accepted texts are ignored.
 */
#include "xmldoc/xml_chars.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(XmlChars, AcceptsWhatXmlHoldsAndNamesTheFirstRefusedByte) {
  struct Case {
    std::string text;
    bool ok;
    size_t offset;
    unsigned char byte;
    const char* why;
  };
  // Literals such as "a\x01" "b" are split because a hex escape takes every hex digit after it, so
  // "\x01b" would be the single byte 0x1B. Multi-byte refusals expect the lead byte: "\xe2\x82x"
  // reports 0xe2 at offset 0, not the 'x'.
  const Case cases[] = {
      {"", true, 0, 0, ""},
      {"plain & <special> ]]>", true, 0, 0, ""},
      {"tab\tLF\nCR\r", true, 0, 0, ""},
      {"\x7f and C1 \xc2\x85", true, 0, 0, ""},               // DEL and U+0085 are XML characters
      {"p\xc3\xa4sw\xc3\xb6rd\xe2\x82\xac", true, 0, 0, ""},  // pässwörd€
      {"\xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd", true, 0, 0, ""},  // U+D7FF, U+E000, U+FFFD
      {"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true, 0, 0, ""},       // U+1F600, U+10FFFF
      {"a\x01" "b", false, 1, 0x01, "a control character"},
      {"\x1b[31m", false, 0, 0x1b, "a control character"},
      {"form\x0c" "feed", false, 4, 0x0c, "a control character"},
      {"\x1f", false, 0, 0x1f, "a control character"},
      {"ok\xff\xfe", false, 2, 0xff, "not valid UTF-8"},
      {"\x80", false, 0, 0x80, "not valid UTF-8"},             // a continuation byte alone
      {"\xc3", false, 0, 0xc3, "not valid UTF-8"},             // cut short at the end
      {"\xe2\x82x", false, 0, 0xe2, "not valid UTF-8"},        // broken
      {"\xf8\x88\x80\x80\x80", false, 0, 0xf8, "not valid UTF-8"},
      {"\xc0\xaf", false, 0, 0xc0, "an overlong UTF-8 encoding"},  // '/' in two bytes
      {"\xc1\xbf", false, 0, 0xc1, "an overlong UTF-8 encoding"},
      {"\xe0\x80\xaf", false, 0, 0xe0, "an overlong UTF-8 encoding"},
      {"\xf0\x80\x80\xaf", false, 0, 0xf0, "an overlong UTF-8 encoding"},
      {"x\xed\xa0\x80", false, 1, 0xed, "a UTF-16 surrogate (U+D800 to U+DFFF)"},
      {"\xed\xbf\xbf", false, 0, 0xed, "a UTF-16 surrogate (U+D800 to U+DFFF)"},
      {"\xef\xbf\xbe", false, 0, 0xef, "a noncharacter (U+FFFE or U+FFFF)"},
      {"\xef\xbf\xbf", false, 0, 0xef, "a noncharacter (U+FFFE or U+FFFF)"},
      {"\xf4\x90\x80\x80", false, 0, 0xf4, "beyond U+10FFFF"},
      {"\xf7\xbf\xbf\xbf", false, 0, 0xf7, "beyond U+10FFFF"},
  };
  for (const auto& c : cases) {
    // PrintToString shows the escaped bytes, so a failing case is named in its message.
    SCOPED_TRACE(testing::PrintToString(c.text));
    XmlCharsFault f;
    EXPECT_EQ(xmlCharsAllowed(c.text, &f), c.ok);
    // An accepted text leaves f unchecked, since the fault is written only on refusal.
    if (c.ok) continue;
    EXPECT_EQ(f.offset, c.offset);
    EXPECT_EQ(f.byte, c.byte);
    EXPECT_STREQ(f.why, c.why);
  }
}

}  // namespace
