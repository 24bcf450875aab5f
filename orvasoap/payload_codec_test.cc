/*
 * Tests the payload codec against RFC 4648 Base64 vectors, malformed input under both selectors
 * and unknown selectors. It also covers AES-GCM round trips, a fixed ciphertext with a known nonce
 * and key, rejection of tampering and a wrong key, and payload key formatting. The helpers free
 * what the codec returns and turn it into std::string; decode also checks that a failure leaves
 * the out-parameter null.
 */
#include "orvasoap/payload_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

constexpr char kKey[] = "4021307769";

struct Coded {
  int rc;
  std::string text;
};

Coded encode(int32_t sel, const char* key, const char* text) {
  char* out = nullptr;
  int rc = payloadEncode(sel, key, text, &out, nullptr);
  Coded c{rc, out ? out : ""};
  free(out);
  return c;
}

Coded decode(int32_t sel, const char* key, const std::string& text) {
  char* out = nullptr;
  size_t len = 0;
  int rc = payloadDecode(sel, key, text.c_str(), &out, &len, nullptr);
  Coded c{rc, out ? std::string(out, len) : ""};
  if (rc != 0) {
    EXPECT_EQ(out, nullptr);
  }
  free(out);
  return c;
}

TEST(PayloadCodec, Base64MatchesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(encode(kCodecBase64, nullptr, plain).text, coded);
    Coded back = decode(kCodecBase64, nullptr, coded);
    EXPECT_EQ(back.rc, 0);
    EXPECT_EQ(back.text, plain);
  }
}

TEST(PayloadCodec, MalformedBase64IsRejected) {
  // Each input fails in the Base64 step before any cipher runs, so both selectors return -4023.
  for (const char* bad : {"Zg=", "Zm9v!mFy", "=Zg=", "Zg==Zg==", "Zm9vYmF=y", "Z===", "\xff\xff\xff\xff"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode(kCodecBase64, nullptr, bad).rc, -4023);
    EXPECT_EQ(decode(kCodecAesGcm, kKey, bad).rc, -4023);
  }
}

TEST(PayloadCodec, UnknownSelector) {
  EXPECT_EQ(encode(3, kKey, "x").rc, -4029);
  EXPECT_EQ(decode(0, kKey, "Zm9v").rc, -4029);
}

TEST(PayloadCodec, AesGcmRoundTripWithFreshNonce) {
  const char* doc = "<?xml version=\"1.0\"?>\n<tamberserver>&amp; ]]&gt;</tamberserver>\n";
  Coded a = encode(kCodecAesGcm, kKey, doc);
  Coded b = encode(kCodecAesGcm, kKey, doc);
  ASSERT_EQ(a.rc, 0);
  EXPECT_NE(a.text, b.text);  // a fresh nonce per message
  // nonce 12 + ciphertext + tag 16, in Base64 without line breaks
  EXPECT_EQ(a.text.size(), (12 + strlen(doc) + 16 + 2) / 3 * 4);
  // No newline, ']' or '>' can appear, so the output can sit inside a CDATA section.
  EXPECT_EQ(a.text.find_first_of("\n]>"), std::string::npos);
  EXPECT_EQ(decode(kCodecAesGcm, kKey, a.text).text, doc);
}

// Made by the stand-in daemon's codec (Python, cryptography): nonce 00..0b,
// key "4021307769", plaintext "<a>hello</a>".
TEST(PayloadCodec, AesGcmDecodesDaemonOutput) {
  Coded c = decode(kCodecAesGcm, kKey, "AAECAwQFBgcICQoLn8JrvrXu0xBoYMrRU1ZMYfVRmomNmWdQJHjL9g==");
  EXPECT_EQ(c.rc, 0);
  EXPECT_EQ(c.text, "<a>hello</a>");
}

TEST(PayloadCodec, AesGcmRejectsTamperingWrongKeyAndShortInput) {
  std::string good = "AAECAwQFBgcICQoLn8JrvrXu0xBoYMrRU1ZMYfVRmomNmWdQJHjL9g==";
  std::string flipped = good;
  // Character 20 encodes byte 15, which lies in the ciphertext after the 12-byte nonce. Changing
  // it must fail authentication rather than yield altered text.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  EXPECT_EQ(decode(kCodecAesGcm, kKey, flipped).rc, -4023);
  // A key that differs only in its last digit must fail authentication.
  EXPECT_EQ(decode(kCodecAesGcm, "4021307768", good).rc, -4023);
  // 27 bytes is one short of the 28 that the nonce and tag need.
  EXPECT_EQ(decode(kCodecAesGcm, kKey, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBka").rc, -4023);  // 27 bytes
  EXPECT_EQ(decode(kCodecAesGcm, kKey, "").rc, -4023);
}

TEST(PayloadCodec, PayloadKeyIsTenDigits) {
  char key[kPayloadKeySize];
  EXPECT_EQ(formPayloadKey(40213, 7769, key), 0);
  EXPECT_STREQ(key, "4021307769");
  EXPECT_EQ(formPayloadKey(0, 99999, key), 0);
  EXPECT_STREQ(key, "0000099999");
  EXPECT_EQ(formPayloadKey(100000, 1, key), -2900);
  // 4294967295 formats to ten digits, which makes the key fifteen characters.
  EXPECT_EQ(formPayloadKey(1, 4294967295u, key), -2900);
}

}  // namespace
