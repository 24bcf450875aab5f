// Arbitrary XML text read field by field, as the configuration file and the
// daemon's replies are: every typed getter over the parsed document, then a
// field write and its read-back.
#include <libxml/parser.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/result_code.h"
#include "control/daemon_config.h"
#include "xmldoc/tamb_xml.h"
#include "xmldoc/xml_chars.h"
#include "xmldoc/xml_conversions.h"

namespace {

void quiet(void*, const char*, ...) {}

// One row of every value type, over names likely to appear in the inputs.
const TambElement kTypes[] = {
    {"a", getTextField, setTextField},
    {"b", getNumberField<int64_t, textToInt64>, setNumberField<int64_t, int64ToText>},
    {"c", getInt32Field, setInt32Field},
    {"d", getNumberField<int16_t, textToInt16>, setNumberField<int16_t, int16ToText>},
    {"e", getUInt64Field, setUInt64Field},
    {"f", getUInt32Field, setUInt32Field},
    {"g", getUInt16Field, setUInt16Field},
};

void readAll(TambXML* xml, size_t rows) {
  for (size_t i = 0; i < rows; ++i) {
    union {
      char* text;
      uint64_t number;
    } v{};
    int rc = getField(TAMB_TAKE_LOCK, xml, static_cast<int>(i), &v, nullptr);
    if (xml->table[i].get == getTextField) {
      if ((rc == 0) != (v.text != nullptr)) std::abort();
      std::free(v.text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  apr_initialize();
  xmlInitParser();
  xmlSetGenericErrorFunc(nullptr, quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TambXML* xml = nullptr;
  if (createTambXML(&xml, nullptr) != 0) std::abort();
  xmlDoc* doc = nullptr;
  if (readXmlBuffer(reinterpret_cast<const char*>(data), size, &doc, nullptr) == 0) {
    xml->doc.reset(doc);
    setTambXMLTable(xml, daemonConfigTable(), CONF_FIELD_COUNT);
    readAll(xml, CONF_FIELD_COUNT);
    setTambXMLTable(xml, kTypes, std::size(kTypes));
    readAll(xml, std::size(kTypes));

    char* text = nullptr;
    if (getXmlString(&text, "returnvalue", xml->doc.get(), nullptr, nullptr) != 0 && text) std::abort();
    std::free(text);

    // A written value reads back unchanged, before and after a reparse.
    const char* value = "x&<]]>y";
    if (setField(TAMB_TAKE_LOCK, xml, 0, value, nullptr) != 0) std::abort();
    bool rooted = xmlDocGetRootElement(xml->doc.get()) != nullptr;
    text = nullptr;
    int rc = getField(TAMB_TAKE_LOCK, xml, 0, &text, nullptr);
    if (rooted && (rc != 0 || std::strcmp(text, value) != 0)) std::abort();
    std::free(text);
    char* out = nullptr;
    size_t len = 0;
    if (serializeXml(xml->doc.get(), &out, &len, nullptr) == 0) {
      xmlDoc* again = nullptr;
      if (readXmlBuffer(out, len, &again, nullptr) == 0) {
        text = nullptr;
        rc = getDocumentText(again, "a", &text, nullptr);
        // The serialiser may meet bytes it cannot write back (invalid
        // UTF-8 in the input); only a clean reparse must keep the value.
        if (rooted && rc == 0 && std::strcmp(text, value) != 0) std::abort();
        std::free(text);
        xmlFreeDoc(again);
      }
      std::free(out);
    }
  }
  freeTambXML(xml, nullptr);

  // The input's first bytes as a value: written when XML can hold them, and
  // then read back exactly after a reparse; refused otherwise, the document
  // left as it was. Either way the document still parses.
  const char* raw = reinterpret_cast<const char*>(data);
  const std::string value(raw, strnlen(raw, std::min<size_t>(size, 64)));
  static const char kStart[] = "<r><a>old</a></r>";
  xmlDoc* fresh = nullptr;
  if (readXmlBuffer(kStart, sizeof kStart - 1, &fresh, nullptr) != 0) std::abort();
  const bool allowed = xmlCharsAllowed(value);
  if (setDocumentText(fresh, "a", value.c_str(), nullptr) != (allowed ? 0 : RC_INVALID_CHARS)) std::abort();
  char* out = nullptr;
  size_t len = 0;
  if (serializeXml(fresh, &out, &len, nullptr) != 0) std::abort();
  xmlFreeDoc(fresh);
  xmlDoc* again = nullptr;
  if (readXmlBuffer(out, len, &again, nullptr) != 0) std::abort();
  std::free(out);
  char* text = nullptr;
  int rc = getDocumentText(again, "a", &text, nullptr);
  const std::string want = allowed ? value : "old";
  if (!want.empty() && (rc != 0 || want != text)) std::abort();
  std::free(text);
  xmlFreeDoc(again);
  return 0;
}
