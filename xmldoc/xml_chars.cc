/*
 * Walks a text, decoding each UTF-8 sequence to its code point, and stops at the first byte XML
 * cannot hold; refuse fills the optional fault and returns false. A refused multi-byte sequence is
 * always reported at its lead byte's offset.
 */
#include "xmldoc/xml_chars.h"

#include <cstdint>

namespace {

bool refuse(XmlCharsFault* fault, std::string_view text, size_t at, const char* why) {
  if (fault) *fault = {at, static_cast<unsigned char>(text[at]), why};
  return false;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool xmlCharsAllowed(std::string_view text, XmlCharsFault* fault) {
  constexpr const char* kControl = "a control character";
  constexpr const char* kInvalid = "not valid UTF-8";
  constexpr const char* kOverlong = "an overlong UTF-8 encoding";
  constexpr const char* kSurrogate = "a UTF-16 surrogate (U+D800 to U+DFFF)";
  constexpr const char* kNonchar = "a noncharacter (U+FFFE or U+FFFF)";
  constexpr const char* kBeyond = "beyond U+10FFFF";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return refuse(fault, text, i, kControl);
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC0 && c < 0xE0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c < 0xF8) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return refuse(fault, text, i, kInvalid);  // a lone continuation byte, or 0xF8 and up
    }
    // A sequence cut off by the end of the text, or broken by a byte outside 0x80 to 0xBF, is
    // refused at its lead byte: "\xe2\x82x" fails at offset 0.
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= text.size() || !continuation(static_cast<unsigned char>(text[i + k])))
        return refuse(fault, text, i, kInvalid);
      cp = cp << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    // Least code point that needs len bytes: C0 AF decodes to 0x2F, below 0x80, so it is overlong;
    // C0 and C1 always are.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len]) return refuse(fault, text, i, kOverlong);
    // F4 90 80 80 decodes to 0x110000.
    if (cp > 0x10FFFF) return refuse(fault, text, i, kBeyond);
    if (cp >= 0xD800 && cp <= 0xDFFF) return refuse(fault, text, i, kSurrogate);
    if (cp == 0xFFFE || cp == 0xFFFF) return refuse(fault, text, i, kNonchar);
    i += len;
  }
  return true;
}
