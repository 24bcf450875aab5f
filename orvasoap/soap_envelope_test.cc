/*
 * Checks buildSoapEnvelope's exact text layout and parses its output with libxml2 to confirm that
 * the encoded request is the single CDATA child and decodes back to the input. It also covers the
 * null-argument and bad-selector returns. Every case goes through build(), which fixes the library
 * information, header value 0 and key numbers 40213 and 7769.
 */
#include "orvasoap/soap_envelope.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <string>

#include "orvasoap/payload_codec.h"

namespace {

// Returns an empty string when no envelope was produced. The code comes back only through rc, so a
// caller that passes none sees a failure only as an empty result.
std::string build(const char* op, const char* request, const char* libraryId, int32_t sel = 1,
                  int* rc = nullptr) {
  char* out = nullptr;
  size_t len = 0;
  int r = buildSoapEnvelope(sel, op, request, "OrvantideDAEMON/3.0.0.29", libraryId, 0, 40213, 7769,
                            &out, &len, nullptr);
  if (rc) *rc = r;
  std::string s = out ? std::string(out, len) : "";
  if (out) {
    // The reported length must count the text up to its terminator, with no NUL before it.
    EXPECT_EQ(strlen(out), len);
  }
  free(out);
  return s;
}

TEST(SoapEnvelope, RootHeaderAndBodyInTheDaemonsLayout) {
  std::string env = build("dListUser", "<tamberserver/>", "467805105841056d4e00");
  // An rfind starting at 0 can only match at the start, so this checks that the envelope begins
  // with the whole header, down to the opening of the CDATA section; the payload after it is not
  // compared.
  EXPECT_EQ(env.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<SOAP-ENV:Envelope"
                      " xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
                      " xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/soap-encoding\""
                      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                      " xmlns:OrvaActServ=\"http://orvantide.local/OrvaActServ\""
                      " xmlns:OrvaActServ2=\"http://orvantide.local/OrvaActServ/CrestalSoap\""
                      " xmlns:OrvaActServ3=\"http://orvantide.local/OrvaActServ/CrestalSoap12\">\n"
                      "  <SOAP-ENV:Header>\n"
                      "    <SOAPOrvaParms xmlns=\"http://orvantide.local/OrvaActServ\">\n"
                      "      <libraryInformation>OrvantideDAEMON/3.0.0.29</libraryInformation>\n"
                      "      <libraryID>467805105841056d4e00</libraryID>\n"
                      "      <headerInformation>0</headerInformation>\n"
                      "    </SOAPOrvaParms>\n"
                      "  </SOAP-ENV:Header>\n"
                      "  <SOAP-ENV:Body>\n"
                      "    <OrvaActServ:dListUser>\n"
                      "      <OrvaActServ:XMLData><![CDATA[",
                      0),
            0u)
      << env;
  // The closing tail may be found anywhere, because the payload between the two checked parts is
  // left unchecked.
  EXPECT_NE(env.find("]]></OrvaActServ:XMLData>\n    </OrvaActServ:dListUser>\n  </SOAP-ENV:Body>\n"
                     "</SOAP-ENV:Envelope>\n"),
            std::string::npos)
      << env;
}

TEST(SoapEnvelope, CdataIsTheOnlyChildAndDecodesToTheRequest) {
  const char* request = "<?xml version=\"1.0\"?>\n<tamberserver type=\"dListUser\"/>\n";
  std::string env = build("dListUser", request, "x", kCodecAesGcm);
  xmlDoc* doc = xmlReadMemory(env.data(), static_cast<int>(env.size()), "e.xml", nullptr, 0);
  ASSERT_NE(doc, nullptr);
  xmlNode* root = xmlDocGetRootElement(doc);
  int attrs = 0;
  for (xmlNs* ns = root->nsDef; ns; ns = ns->next) ++attrs;
  for (xmlAttr* a = root->properties; a; a = a->next) ++attrs;
  // Seven is the number of namespace declarations in the layout above, so any ordinary attribute
  // on the root makes this fail.
  EXPECT_EQ(attrs, 7);
  xmlNode* body = root->children;
  while (body && !(body->type == XML_ELEMENT_NODE && xmlStrEqual(body->name, BAD_CAST "Body")))
    body = body->next;
  ASSERT_NE(body, nullptr);
  xmlNode* op = xmlFirstElementChild(body);
  xmlNode* data = xmlFirstElementChild(op);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(data->children, nullptr);
  EXPECT_EQ(data->children->type, XML_CDATA_SECTION_NODE);
  EXPECT_EQ(data->children->next, nullptr);
  char* plain = nullptr;
  size_t len = 0;
  // This key text has to be the one the builder forms from key numbers 40213 and 7769, or the
  // AES-GCM decode fails.
  ASSERT_EQ(payloadDecode(kCodecAesGcm, "4021307769", reinterpret_cast<char*>(data->children->content),
                          &plain, &len, nullptr),
            0);
  EXPECT_STREQ(plain, request);
  free(plain);
  xmlFreeDoc(doc);
}

TEST(SoapEnvelope, EdgeCases) {
  // A null libraryId falls back to the fixed identifier, and a null request yields a self-closed
  // operation element.
  EXPECT_NE(build("dListUser", "<a/>", nullptr).find("<libraryID>RIRUZO</libraryID>"),
            std::string::npos);
  std::string empty = build("dGetServerVersion", nullptr, "x");
  EXPECT_NE(empty.find("<OrvaActServ:dGetServerVersion/>"), std::string::npos) << empty;
  int rc = 0;
  // A null operation gives -4011 and no text at all; selector 7 is expected to fail with -4029.
  EXPECT_EQ(build(nullptr, "<a/>", "x", 1, &rc), "");
  EXPECT_EQ(rc, -4011);
  build("dListUser", "<a/>", "x", 7, &rc);
  EXPECT_EQ(rc, -4029);
}

}  // namespace
