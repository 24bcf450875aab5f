/*
 * Wipes with explicit_bzero, which the compiler keeps; null or empty input does nothing.
 */
#include "common/secret.h"

#include <cstring>

void wipeBytes(void* p, size_t len) {
  if (p && len > 0) explicit_bzero(p, len);
}

void wipeText(char* s) {
  if (s) explicit_bzero(s, std::strlen(s));
}
