// Reply envelopes from a hostile peer: readSoapReply with the Base64 codec,
// so that mutations reach the reply-document parser and the result rules.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "orvasoap/payload_codec.h"
#include "orvasoap/soap_exchange.h"

namespace {
void quiet(void*, const char*, ...) {}
void quietStructured(void*, xmlErrorPtr) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xmlInitParser();
  xmlSetGenericErrorFunc(nullptr, quiet);
  xmlSetStructuredErrorFunc(nullptr, quietStructured);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reply buffer is always NUL-terminated.
  std::string reply(reinterpret_cast<const char*>(data), size);
  xmlDoc* doc = nullptr;
  readSoapReply(kCodecBase64, 40213, 7769, "dListUser", reply.c_str(), reply.size(), &doc, nullptr);
  if (doc) xmlFreeDoc(doc);
  return 0;
}
