/*
 * Builds the SOAP 1.2 envelope that carries one request to the daemon and serializes it to text.
 * buildSoapEnvelope checks the operation name, creates the document and passes it to
 * buildDocument. buildDocument writes the namespace declarations, a header with library
 * information, library identifier and header number, and a body with an element named after the
 * operation. When request text is given, it is encoded by the payload codec under a key formed
 * from the two key numbers and placed in a CDATA section; the key is wiped right after encoding.
 */
#include "orvasoap/soap_envelope.h"

#include <libxml/tree.h>
#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/daemon_contract.h"
#include "common/result_code.h"
#include "runtime/trace.h"
#include "common/unique_handle.h"
#include "orvasoap/payload_codec.h"
#include "xmldoc/tamb_xml.h"

namespace {

constexpr char kEnvelopeNs[] = "http://www.w3.org/2003/05/soap-envelope";
constexpr char kEncodingNs[] = "http://www.w3.org/2003/05/soap-encoding";
constexpr char kXsiNs[] = "http://www.w3.org/2001/XMLSchema-instance";
constexpr char kXsdNs[] = "http://www.w3.org/2001/XMLSchema";

xmlNode* addChild(xmlNode* parent, const char* name, const char* text) {
  return xmlNewTextChild(parent, nullptr, BAD_CAST name, text ? BAD_CAST text : nullptr);
}

// Builds the envelope document; 0 or a negative code.
int buildDocument(xmlDoc* doc, int32_t selector, const char* operation, const char* requestText,
                  const char* libraryInfo, const char* libraryId, uint64_t headerInfo, uint32_t key1,
                  uint32_t key2, LogHandle log) {
  // The prefixed name is written as given, with no namespace object, so the prefixes are bound
  // only by the xmlns attributes added below.
  xmlNode* root = xmlNewDocNode(doc, nullptr, BAD_CAST "SOAP-ENV:Envelope", nullptr);
  if (!root) return RC_SOAP_MEMORY;
  xmlDocSetRootElement(doc, root);
  const std::string svc2 = std::string(kServiceNamespace) + "/CrestalSoap";
  const std::string svc3 = std::string(kServiceNamespace) + "/CrestalSoap12";
  // Declarations as plain attributes, in the order the daemon's parser expects.
  const char* const attrs[][2] = {
      {"xmlns:SOAP-ENV", kEnvelopeNs},       {"xmlns:SOAP-ENC", kEncodingNs},
      {"xmlns:xsi", kXsiNs},                 {"xmlns:xsd", kXsdNs},
      {"xmlns:OrvaActServ", kServiceNamespace}, {"xmlns:OrvaActServ2", svc2.c_str()},
      {"xmlns:OrvaActServ3", svc3.c_str()},
  };
  for (const auto& a : attrs)
    if (!xmlNewProp(root, BAD_CAST a[0], BAD_CAST a[1])) return RC_SOAP_MEMORY;

  xmlNode* header = addChild(root, "SOAP-ENV:Header", nullptr);
  xmlNode* parms = header ? addChild(header, "SOAPOrvaParms", nullptr) : nullptr;
  // SOAPOrvaParms carries a default namespace attribute, so its children belong to the service
  // namespace.
  if (!parms || !xmlNewProp(parms, BAD_CAST "xmlns", BAD_CAST kServiceNamespace)) return RC_SOAP_MEMORY;
  char number[24];
  // Written in decimal; at most 20 digits plus the terminator fit in 24.
  snprintf(number, sizeof number, "%" PRIu64, headerInfo);
  // Null library information becomes empty text, and a null identifier becomes kUnsetValue.
  if (!addChild(parms, "libraryInformation", libraryInfo ? libraryInfo : "") ||
      !addChild(parms, "libraryID", libraryId ? libraryId : daemon_contract::kUnsetValue) ||
      !addChild(parms, "headerInformation", number))
    return RC_SOAP_MEMORY;

  xmlNode* body = addChild(root, "SOAP-ENV:Body", nullptr);
  std::string opName = std::string("OrvaActServ:") + operation;
  xmlNode* opNode = body ? addChild(body, opName.c_str(), nullptr) : nullptr;
  if (!opNode) {
    ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - element name");
    return RC_SOAP_MEMORY;
  }
  // Without request text the operation element stays empty and no key is formed.
  if (!requestText) return 0;

  char key[kPayloadKeySize];
  // A key number above 99999 stops encoding here with formPayloadKey's code.
  int rc = formPayloadKey(key1, key2, key);
  char* encoded = nullptr;
  if (rc == 0) rc = payloadEncode(selector, key, requestText, &encoded, log);
  // The key is wiped whether or not encoding succeeded.
  OPENSSL_cleanse(key, sizeof key);
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - payload encoding failed (%d)", rc);
    return rc;
  }
  CBuffer owned(encoded);
  xmlNode* data = addChild(opNode, "OrvaActServ:XMLData", nullptr);
  // xmlNewCDataBlock copies the encoded text into the node, so encoded does not have to outlive
  // this call.
  xmlNode* cdata = data ? xmlNewCDataBlock(doc, BAD_CAST encoded, static_cast<int>(strlen(encoded)))
                        : nullptr;
  // A CDATA node that was never attached is freed here; once added, it belongs to the document.
  if (!cdata || !xmlAddChild(data, cdata)) {
    if (cdata) xmlFreeNode(cdata);
    return RC_SOAP_MEMORY;
  }
  return 0;
}

}  // namespace

int buildSoapEnvelope(int32_t selector, const char* operation, const char* requestText,
                      const char* libraryInfo, const char* libraryId, uint64_t headerInfo,
                      uint32_t key1, uint32_t key2, char** envelope, size_t* envelopeLen,
                      LogHandle log) {
  ORVA_TRACE_IN(log);
  *envelope = nullptr;
  if (envelopeLen) *envelopeLen = 0;
  // A null or empty operation is rejected before anything is allocated.
  if (!operation || !*operation) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - no operation name");
    return RC_SOAP_NO_FUNCTION;
  }
  XmlDocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
  int rc = doc ? buildDocument(doc.get(), selector, operation, requestText, libraryInfo, libraryId,
                               headerInfo, key1, key2, log)
               : RC_SOAP_MEMORY;
  if (rc == 0) {
    size_t len = 0;
    char* text = nullptr;
    // Any serialization failure is reported as RC_SOAP_MEMORY, whatever code serializeXml
    // returned.
    if (serializeXml(doc.get(), &text, &len, log) != 0) {
      rc = RC_SOAP_MEMORY;
    } else {
      *envelope = text;
      if (envelopeLen) *envelopeLen = len;
    }
  }
  return ORVA_TRACE_EXIT(log, rc);
}
