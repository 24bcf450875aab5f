// A password read from a file or from standard input, so that it never
// travels on a command line. One set of rules for every program: the file is
// regular (never a link, FIFO or device, and the open does not block), owned
// by the caller or root, with no group or other permission bits, as ssh
// demands of a private key. libc and the C++ library only.
#pragma once

#include <cstddef>
#include <string>

#include "common/secret.h"

// Reads the password from path, or from standard input when path is "-" (a
// pipe or a file; no ownership rules apply to what the caller handed over).
// The password is the first line, without its newline: 1 to maxLength bytes,
// no NUL. Standard input is read no further than that line's newline, so
// that several passwords can follow one another on it. Returns true with
// *password set; otherwise false, with *why one line that names the file and
// the rule it broke, never any of its content. Every buffer that held the
// text is wiped.
bool readPasswordFile(const char* path, size_t maxLength, SecretString* password, std::string* why);
