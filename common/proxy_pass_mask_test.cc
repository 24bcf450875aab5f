/*
 * Checks maskProxyPass against tables of inputs and the exact text each must give back. The
 * content of each proxyPass element becomes eight asterisks, and every other byte is kept: other
 * elements, attributes, comments, processing instructions and binary bytes outside the element.
 * When a password could reach the output in a form the mask does not see, the test expects
 * kProxyPassWithheld in place of the whole copy. SCOPED_TRACE names the input of any failing case.
 */
#include "common/proxy_pass_mask.h"

#include <gtest/gtest.h>

namespace {

// An exact RIRUZO value stays, but a value that only begins with it is masked. An empty element is
// masked and a self-closing one stays. Values with attributes or newlines are masked, while names
// that merely begin with proxyPass stay. An unterminated element is masked to the end of the text,
// and a bare tag start or empty input comes back unchanged.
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

// Every form in which the configuration reader finds a proxy password is
// masked: it takes the element by its local name, reads text and CDATA, and
// resolves entities.
TEST(MaskProxyPass, FormsTheReaderAcceptsAreMasked) {
  struct Case { const char* in; const char* want; };
  // These cover prefixed and default namespaces, '>' inside quoted attributes, whitespace before a
  // tag's '>', and CDATA or comments holding a closing tag. They also cover a nested element of
  // the same name and an entity reference, and a proxyPass tag inside a comment or processing
  // instruction stays.
  const Case cases[] = {
      {"<r><p:proxyPass xmlns:p=\"urn:x\">SECRET</p:proxyPass></r>",
       "<r><p:proxyPass xmlns:p=\"urn:x\">********</p:proxyPass></r>"},
      {"<r><proxyPass xmlns=\"urn:x\">SECRET</proxyPass></r>", "<r><proxyPass xmlns=\"urn:x\">********</proxyPass></r>"},
      {"<r><proxyPass a=\"x>y\" b='>'>SECRET</proxyPass></r>", "<r><proxyPass a=\"x>y\" b='>'>********</proxyPass></r>"},
      {"<r><proxyPass\n>SECRET</proxyPass ></r>", "<r><proxyPass\n>********</proxyPass ></r>"},
      {"<r><proxyPass><![CDATA[SEC</proxyPass>RET]]></proxyPass></r>", "<r><proxyPass>********</proxyPass></r>"},
      {"<r><proxyPass><!-- </proxyPass> -->SECRET</proxyPass></r>", "<r><proxyPass>********</proxyPass></r>"},
      {"<r><proxyPass><proxyPass>a</proxyPass>SECRET</proxyPass></r>", "<r><proxyPass>********</proxyPass></r>"},
      {"<r><proxyPass>SE&amp;CRET</proxyPass></r>", "<r><proxyPass>********</proxyPass></r>"},
      {"<r><!-- <proxyPass> --><proxyUser>u</proxyUser></r>", "<r><!-- <proxyPass> --><proxyUser>u</proxyUser></r>"},
      {"<r><?pi <proxyPass>?><proxyPass>SECRET</proxyPass></r>", "<r><?pi <proxyPass>?><proxyPass>********</proxyPass></r>"},
      {"<?xml version=\"1.0\" encoding='iso-8859-1'?><r><proxyPass>S</proxyPass></r>",
       "<?xml version=\"1.0\" encoding='iso-8859-1'?><r><proxyPass>********</proxyPass></r>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(maskProxyPass(c.in), c.want);
  }
}

// Entities of a document type and foreign encodings could carry the value
// past any element-by-element mask: the whole copy gives way to a note.
TEST(MaskProxyPass, UnmaskableTextIsWithheld) {
  const char* cases[] = {
      "<!DOCTYPE r [<!ENTITY pw \"SECRET\">]><r><proxyPass>&pw;</proxyPass></r>",
      "<!DOCTYPE r [<!ENTITY pp \"<proxyPass>SECRET</proxyPass>\">]><r>&pp;</r>",
      "<?xml version=\"1.0\" encoding=\"UTF-7\"?><r>+ADw-proxyPass+AD4-SECRET+ADw-/proxyPass+AD4-</r>",
      "<?xml version=\"1.0\" encoding=\"IBM037\"?>",
      "\x4c\x6f\xa7\x94\x93",
      "<?xml version=\"1.0\" encoding=UTF-8?><r/>",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(maskProxyPass(c), kProxyPassWithheld);
  }
}

// The parser reads UTF-16 and UCS-4 by their signatures; the mask does not,
// so such text is withheld rather than copied with the password in it.
TEST(MaskProxyPass, WideCharacterTextIsWithheld) {
  const std::string doc = "<?xml version=\"1.0\"?><r><proxyPass>SECRET</proxyPass></r>";
  // Each byte of doc becomes width bytes, with the byte last for big-endian and first for
  // little-endian; for example '<' at width 2 big-endian is 00 3C. The bom is put in front
  // unchanged.
  auto wide = [&doc](size_t width, bool bigEndian, const std::string& bom) {
    std::string out = bom;
    for (char c : doc) {
      std::string w(width, '\0');
      w[bigEndian ? width - 1 : 0] = c;
      out += w;
    }
    return out;
  };
  const std::string cases[] = {wide(2, false, "\xff\xfe"), wide(2, true, "\xfe\xff"), wide(2, false, ""),
                               wide(2, true, ""), wide(4, false, ""), wide(4, true, "")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 4));
    EXPECT_EQ(maskProxyPass(c), kProxyPassWithheld);
  }
}

TEST(MaskProxyPass, BinaryBytesOutsideTheElementStay) {
  // The lengths are given because the text holds NUL bytes: 2 + 24 + 2 = 28 bytes in, and the
  // eight asterisks replace one byte, giving 35.
  std::string in("\xff\x00<proxyPass>p</proxyPass>\x00\xff", 28);
  std::string want("\xff\x00<proxyPass>********</proxyPass>\x00\xff", 35);
  EXPECT_EQ(maskProxyPass(in), want);
}

}  // namespace
