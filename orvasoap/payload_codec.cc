/*
 * Turns request and reply text into the form carried inside the SOAP envelope, and back. Selector
 * 1 is plain Base64. Selector 2 is AES-256-GCM keyed by the SHA-256 of the ten-digit payload key,
 * with a random nonce and tag packed around the ciphertext and the whole blob Base64-encoded.
 * payloadEncode and payloadDecode dispatch on the selector; decoding runs the strict Base64
 * decoder first and, for selector 2, passes the bytes to gcmDecrypt. Buffers handed out are
 * malloc'ed and NUL-terminated, and derived keys and unauthenticated plaintext are wiped with
 * OPENSSL_cleanse.
 */
#include "orvasoap/payload_codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/result_code.h"
#include "runtime/trace.h"
#include "common/unique_handle.h"

namespace {

constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Free<EVP_CIPHER_CTX_free>>;
using Bytes = std::unique_ptr<unsigned char, Free<free>>;

// Clears a derived key on every way out of the cipher functions.
struct KeyBlock {
  // 32 bytes, the AES-256 key length.
  unsigned char bytes[SHA256_DIGEST_LENGTH];
  ~KeyBlock() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool deriveKey(const char* key, KeyBlock* out) {
  if (!key) return false;
  // The key text is hashed without its terminator. A null key returns false, which the callers
  // report as RC_SOAP_MEMORY.
  return EVP_Digest(key, strlen(key), out->bytes, nullptr, EVP_sha256(), nullptr) == 1;
}

int base64Encode(const unsigned char* in, size_t len, char** out) {
  // Keeps the output length within the int that EVP_EncodeBlock takes and returns.
  if (len > (size_t)INT_MAX / 4 * 3 - 3) return RC_SOAP_MEMORY;
  // (len+2)/3*4 characters plus one for the terminator EVP_EncodeBlock writes: 1 byte needs 4+1,
  // and 6 bytes need 8+1.
  size_t outCap = (len + 2) / 3 * 4 + 1;
  char* buf = static_cast<char*>(malloc(outCap));
  if (!buf) return RC_SOAP_MEMORY;
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf), in, static_cast<int>(len));
  *out = buf;
  return 0;
}

bool isB64(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Strict RFC 4648 decoding; only white space around the text is tolerated.
// The result is NUL-terminated for callers that treat it as text.
int base64Decode(const char* text, Bytes* out, size_t* outLen) {
  if (!text) return RC_SOAP_CORRUPT_XML;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t len = strlen(text);
  while (len && isSpace(s[0])) ++s, --len;
  while (len && isSpace(s[len - 1])) --len;
  // After trimming, the length must be a multiple of four, so "Zg=" (3 characters) fails here.
  if (len % 4 != 0 || len > (size_t)INT_MAX) return RC_SOAP_CORRUPT_XML;
  size_t pad = 0;
  // Counts at most two '=' characters, and only at the end.
  if (len && s[len - 1] == '=') ++pad;
  if (len >= 2 && s[len - 2] == '=') ++pad;
  // Every character before the padding must be in the alphabet, so an '=' in the middle fails
  // here. For example, "Zg==Zg==" fails at position 2.
  for (size_t i = 0; i < len - pad; ++i)
    if (!isB64(s[i])) return RC_SOAP_CORRUPT_XML;
  // len/4*3 is the most bytes four-character groups can give, plus one for the terminator.
  unsigned char* buf = static_cast<unsigned char*>(malloc(len / 4 * 3 + 1));
  if (!buf) return RC_SOAP_MEMORY;
  Bytes owned(buf);
  // EVP_DecodeBlock counts padding as zero bytes, so pad is subtracted afterwards: "Zg==" decodes
  // to 3 bytes and leaves 1.
  int n = len ? EVP_DecodeBlock(buf, s, static_cast<int>(len)) : 0;
  if (n < 0 || (size_t)n < pad) return RC_SOAP_CORRUPT_XML;
  *outLen = static_cast<size_t>(n) - pad;
  buf[*outLen] = 0;
  *out = std::move(owned);
  return 0;
}

int gcmEncrypt(const char* key, const unsigned char* plain, size_t len, char** out) {
  // Keeps the nonce, body and tag within int range for the EVP calls.
  if (len > (size_t)INT_MAX - kNonceLen - kTagLen) return RC_SOAP_MEMORY;
  KeyBlock k;
  if (!deriveKey(key, &k)) return RC_SOAP_MEMORY;
  Bytes blob(static_cast<unsigned char*>(malloc(kNonceLen + len + kTagLen)));
  if (!blob) return RC_SOAP_MEMORY;
  unsigned char* nonce = blob.get();
  unsigned char* body = nonce + kNonceLen;
  // A new random nonce for each message, so the same text encrypts differently each time.
  if (RAND_bytes(nonce, kNonceLen) != 1) return RC_SOAP_MEMORY;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  // The cipher is chosen first without a key, then the 12-byte IV length is set, then the key and
  // nonce are supplied. The IV length has to be set before the nonce is given.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.bytes, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &n, plain, static_cast<int>(len)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, body + n + fin) != 1)
    return RC_SOAP_MEMORY;
  // GCM adds no padding, so n + fin equals len. The encoded blob is the nonce, then the
  // ciphertext, then the tag.
  return base64Encode(blob.get(), kNonceLen + static_cast<size_t>(n + fin) + kTagLen, out);
}

int gcmDecrypt(const char* key, const unsigned char* blob, size_t len, Bytes* out, size_t* outLen) {
  // Fewer than 28 bytes cannot hold the nonce and tag, so empty input fails here.
  if (len < kNonceLen + kTagLen) return RC_SOAP_CORRUPT_XML;
  KeyBlock k;
  if (!deriveKey(key, &k)) return RC_SOAP_MEMORY;
  size_t bodyLen = len - kNonceLen - kTagLen;
  // The extra byte holds the terminator added on success.
  Bytes plain(static_cast<unsigned char*>(malloc(bodyLen + 1)));
  if (!plain) return RC_SOAP_MEMORY;
  unsigned char tag[kTagLen];
  // The tag is the last 16 bytes. It must be set before DecryptFinal, which is the step that
  // checks it.
  memcpy(tag, blob + kNonceLen + bodyLen, kTagLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.bytes, blob) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.get(), &n, blob + kNonceLen, static_cast<int>(bodyLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1)
    return RC_SOAP_MEMORY;
  // Failure here means the tag did not match (a wrong key or altered data), and it is reported as
  // corrupt input.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.get() + n, &fin) != 1) {
    // Unauthenticated plaintext never leaves this function.
    OPENSSL_cleanse(plain.get(), bodyLen);
    return RC_SOAP_CORRUPT_XML;
  }
  *outLen = static_cast<size_t>(n + fin);
  plain.get()[*outLen] = 0;
  *out = std::move(plain);
  return 0;
}

}  // namespace

int formPayloadKey(uint32_t key1, uint32_t key2, char (&key)[kPayloadKeySize]) {
  char buf[32];
  // Each %05u writes at least five digits, so any key number above 99999 makes the text longer
  // than ten: 100000 and 1 give eleven characters.
  int n = snprintf(buf, sizeof buf, "%05u%05u", key1, key2);
  if (n != 10) {
    OPENSSL_cleanse(buf, sizeof buf);
    key[0] = 0;
    return RC_KEY_NUMBERS;
  }
  // Copies the ten digits and the terminator.
  memcpy(key, buf, kPayloadKeySize);
  OPENSSL_cleanse(buf, sizeof buf);
  return 0;
}

int payloadEncode(int32_t selector, const char* key, const char* text, char** out, LogHandle log) {
  ORVA_TRACE_IN(log);
  int rc;
  *out = nullptr;
  // Null text is reported as corrupt input for every selector.
  if (!text) {
    rc = RC_SOAP_CORRUPT_XML;
  } else if (selector == kCodecBase64) {
    rc = base64Encode(reinterpret_cast<const unsigned char*>(text), strlen(text), out);
  } else if (selector == kCodecAesGcm) {
    rc = gcmEncrypt(key, reinterpret_cast<const unsigned char*>(text), strlen(text), out);
  } else {
    rc = RC_SOAP_INVALID_PARAM;
  }
  return ORVA_TRACE_EXIT(log, rc);
}

int payloadDecode(int32_t selector, const char* key, const char* text, char** out, size_t* outLen,
                  LogHandle log) {
  ORVA_TRACE_IN(log);
  *out = nullptr;
  size_t len = 0;
  int rc;
  Bytes raw;
  // An unknown selector is rejected before any decoding.
  if (selector != kCodecBase64 && selector != kCodecAesGcm) {
    rc = RC_SOAP_INVALID_PARAM;
  } else if ((rc = base64Decode(text, &raw, &len)) == 0 && selector == kCodecAesGcm) {
    Bytes plain;
    size_t plainLen = 0;
    rc = gcmDecrypt(key, raw.get(), len, &plain, &plainLen);
    // raw is replaced even when gcmDecrypt fails; rc is then non-zero, so *out stays null.
    raw = std::move(plain);
    len = plainLen;
  }
  if (rc == 0) {
    *out = reinterpret_cast<char*>(raw.release());
    if (outLen) *outLen = len;
  }
  return ORVA_TRACE_EXIT(log, rc);
}
