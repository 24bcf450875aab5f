// Which texts an XML document can hold: valid UTF-8 made only of XML 1.0's
// characters (tab, line feed, carriage return, U+0020 to U+D7FF, U+E000 to
// U+FFFD, U+10000 to U+10FFFF). libxml2 stores any bytes in a text node and
// writes them out as they are, so a value outside that set makes a file that
// no parser reads back. Pure, no allocation.
#pragma once

#include <cstddef>
#include <string_view>

// The first byte where a text stops being one XML can hold.
struct XmlCharsFault {
  size_t offset = 0;        // of that byte, from 0
  unsigned char byte = 0;   // its value
  const char* why = "";     // what is wrong there, in words (see xmlCharsFault)
};

// True when text is all XML characters; otherwise false with *fault (when
// given) naming the first refused byte and one of these reasons:
//   "a control character"                  a byte below 0x20 but tab, LF, CR
//   "not valid UTF-8"                      a byte that starts no sequence, a
//                                          sequence cut short or broken
//   "an overlong UTF-8 encoding"           a character in more bytes than it needs
//   "a UTF-16 surrogate (U+D800 to U+DFFF)"
//   "a noncharacter (U+FFFE or U+FFFF)"
//   "beyond U+10FFFF"
bool xmlCharsAllowed(std::string_view text, XmlCharsFault* fault = nullptr);
