// The payload codec shared with the daemon: the request and reply documents
// travel inside the SOAP envelope as text produced here.
//   selector 1: Base64 (standard alphabet, '=' padding, no line breaks)
//   selector 2: AES-256-GCM, key SHA-256(payload key), fresh 12-byte nonce,
//               output Base64(nonce || ciphertext || 16-byte tag)
// Neither output alphabet can contain the CDATA end sequence.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/log.h"

constexpr int32_t kCodecBase64 = 1;
constexpr int32_t kCodecAesGcm = 2;

// Ten decimal digits plus the terminator.
constexpr size_t kPayloadKeySize = 11;

// Writes "%05u%05u" into key; -2900 when the text is not exactly ten
// characters (a key number above 99999). The caller wipes key after use.
int formPayloadKey(uint32_t key1, uint32_t key2, char (&key)[kPayloadKeySize]);

// Encodes text (up to its terminator) into a new NUL-terminated text the
// caller releases with free(). 0, -4029 (unknown selector), -4001 (memory or
// cipher failure).
int payloadEncode(int32_t selector, const char* key, const char* text, char** out, LogHandle log);

// Decodes text into a new NUL-terminated buffer (released with free()),
// *outLen its length without the terminator. 0, -4029, -4001, or -4023
// (not Base64, too short, or failed authentication).
int payloadDecode(int32_t selector, const char* key, const char* text, char** out, size_t* outLen,
                  LogHandle log);
