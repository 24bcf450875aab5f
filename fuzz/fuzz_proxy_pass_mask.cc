// Differential: the masked copy of any configuration text, read back by the
// configuration reader, yields no proxy password but the mask, the
// placeholder, or none at all. The mask scans bytes without a parser; the
// reader is libxml2 with entity resolution, so any disagreement between the
// two is a password in sitediag's archive.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/daemon_contract.h"
#include "common/proxy_pass_mask.h"
#include "xmldoc/tamb_xml.h"

namespace {

void quiet(void*, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, quiet);
    return true;
  }();
  (void)ready;
  std::string masked = maskProxyPass(std::string(reinterpret_cast<const char*>(data), size));
  // The reader keeps the text up to its first NUL, as readTambXML does.
  masked.resize(std::strlen(masked.c_str()));
  xmlDoc* doc = nullptr;
  if (readXmlBuffer(masked.c_str(), masked.size(), &doc, nullptr) != 0) return 0;
  char* value = nullptr;
  int rc = getDocumentText(doc, "proxyPass", &value, nullptr);
  if (rc == 0 && value && value[0] != '\0' && std::strcmp(value, kProxyPassMask) != 0 &&
      !std::string_view(value).starts_with(daemon_contract::kUnsetValue)) {
    std::fprintf(stderr, "proxy password through the mask: [%s]\n", value);
    std::abort();
  }
  std::free(value);
  xmlFreeDoc(doc);
  return 0;
}
