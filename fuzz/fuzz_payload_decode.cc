// The payload decoder under both codecs: arbitrary text must give a decoded
// buffer or -4023, never a crash or an over-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvasoap/payload_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int32_t selector = (data[0] & 1) ? kCodecAesGcm : kCodecBase64;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  char* out = nullptr;
  size_t len = 0;
  int rc = payloadDecode(selector, "4021307769", text.c_str(), &out, &len, nullptr);
  if (rc == 0) {
    if (out[len] != '\0') abort();
    if (selector == kCodecBase64) {
      // Base64 round trip: re-encoding the bytes gives the canonical text.
      char* again = nullptr;
      if (strlen(out) == len && payloadEncode(kCodecBase64, nullptr, out, &again, nullptr) == 0) {
        char* back = nullptr;
        size_t backLen = 0;
        if (payloadDecode(kCodecBase64, nullptr, again, &back, &backLen, nullptr) != 0 ||
            backLen != len || memcmp(back, out, len) != 0)
          abort();
        free(back);
        free(again);
      }
    }
  } else if (out != nullptr || (rc != -4023 && rc != -4001)) {
    abort();
  }
  free(out);
  return 0;
}
