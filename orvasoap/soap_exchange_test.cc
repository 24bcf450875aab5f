/*
 * Drives readSoapReply with hand-built replies and checks both the returned code and whether a
 * reply document came back. The helpers build the layers from the inside out: document() forms the
 * daemon's reply, encoded() encodes it, envelope() wraps it, and read() feeds it in with fixed key
 * numbers and the operation dListUser.
 */
#include "orvasoap/soap_exchange.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "runtime/log.h"
#include "tests/test_dir.h"
#include "orvasoap/payload_codec.h"
#include "tests/file_text.h"

namespace {

// Encodes with the key text that decoding has to derive from the key numbers 40213 and 7769 that
// read() passes; if the two differed, every decode would fail.
std::string encoded(int32_t sel, const std::string& doc) {
  char* out = nullptr;
  EXPECT_EQ(payloadEncode(sel, "4021307769", doc.c_str(), &out, nullptr), 0);
  std::string s = out;
  free(out);
  return s;
}

// Puts resultContent straight inside <op>Result, so callers can choose a CDATA section, plain
// encoded text or nothing. Naming another op makes the dListUserResult lookup fail.
std::string envelope(const std::string& resultContent, const std::string& op = "dListUser") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\""
         " xmlns:OrvaActServ=\"http://orvantide.local/OrvaActServ\"><SOAP-ENV:Body>"
         "<OrvaActServ:" + op + "Response><OrvaActServ:" + op + "Result>" + resultContent +
         "</OrvaActServ:" + op + "Result></OrvaActServ:" + op + "Response>"
         "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

// The OrvantideDaemon marker decides how resultCode reports a nonzero value: unchanged with it, or
// lowered by 4200 without it.
std::string document(const std::string& fields, bool marker = true,
                     const std::string& root = "tamberserver") {
  return "<?xml version=\"1.0\"?>\n<" + root + ">" +
         (marker ? "<OrvantideDaemon>1</OrvantideDaemon>" : "") + fields + "</" + root + ">\n";
}

// Frees any document handed back and reports only whether there was one.
int read(const std::string& reply, bool* gotDoc = nullptr, int32_t sel = kCodecBase64,
         LogHandle log = nullptr) {
  xmlDoc* doc = nullptr;
  int rc = readSoapReply(sel, 40213, 7769, "dListUser", reply.data(), reply.size(), &doc, log);
  if (gotDoc) *gotDoc = doc != nullptr;
  if (doc) xmlFreeDoc(doc);
  return rc;
}

TEST(ReadSoapReply, ResultValues) {
  struct Case {
    const char* fields;
    bool marker;
    int rc;
    bool doc;
  };
  // Traced through resultCode: only the first character is tested for '0', so "00" and "0 and
  // more" succeed. Without the marker, -6 becomes -6 - 4200 = -4206 and 5 becomes -4195. -32 maps
  // to -4037 before the marker is looked at. A missing returnvalue gives -4038. Each document
  // comes back, since only under a remoteFunction root does a failure discard it.
  const Case cases[] = {
      {"<returnvalue>0</returnvalue>", true, 0, true},
      {"<returnvalue>00</returnvalue>", false, 0, true},
      {"<returnvalue>0 and more</returnvalue>", true, 0, true},
      {"<returnvalue>-6</returnvalue><errormessage>no</errormessage>", false, -4206, true},
      {"<returnvalue>-6</returnvalue>", true, -6, true},
      {"<returnvalue>5</returnvalue>", true, 5, true},
      {"<returnvalue>5</returnvalue>", false, -4195, true},
      {"<returnvalue>-32</returnvalue>", true, -4037, true},
      {"<returnvalue>-32</returnvalue>", false, -4037, true},
      {"<orvaMessage>x</orvaMessage>", true, -4038, true},
      // Not a number: a failure, never success.
      {"<returnvalue>abc</returnvalue>", true, -6010, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    bool doc = false;
    EXPECT_EQ(read(envelope("<![CDATA[" + encoded(1, document(c.fields, c.marker)) + "]]>"), &doc),
              c.rc);
    EXPECT_EQ(doc, c.doc);
  }
}

TEST(ReadSoapReply, RemoteFunctionRoot) {
  // The payload goes in as plain text, not CDATA. Under this root the value comes from
  // rpcReturnError, no errormessage is logged, and with the marker -5031 is returned unchanged.
  EXPECT_EQ(read(envelope(encoded(1, document("<rpcReturnError>-5031</rpcReturnError>", true,
                                              "remoteFunction")))),
            -5031);
  EXPECT_EQ(read(envelope(encoded(1, document("<rpcReturnError>0</rpcReturnError>", true,
                                              "remoteFunction")))),
            0);
  bool doc = true;
  // A remoteFunction root without rpcReturnError fails the lookup, and that failure discards the
  // document.
  EXPECT_EQ(read(envelope(encoded(1, document("<returnvalue>0</returnvalue>", true,
                                              "remoteFunction"))),
                 &doc),
            -6003);
  EXPECT_FALSE(doc);
}

TEST(ReadSoapReply, BrokenReplies) {
  const std::string fault =
      "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<e:Body><e:Fault><e:Reason><e:Text>boom</e:Text></e:Reason></e:Fault></e:Body></e:Envelope>";
  // An empty or unparsable text gives -4006. A fault, or a result element for another operation,
  // gives -4007. An empty result element gives -4006, "@@@" fails the decode with -4023, and
  // decoded text that is not XML gives -6008.
  const std::pair<std::string, int> cases[] = {
      {"", -4006},
      {"not xml at all", -4006},
      {fault, -4007},
      {envelope("", "dOther"), -4007},  // result for another operation
      {envelope(""), -4006},            // result element without content
      {envelope("@@@"), -4023},          // not Base64
      {envelope(encoded(1, "not a document")), -6008},
  };
  for (const auto& [reply, rc] : cases) {
    SCOPED_TRACE(reply);
    bool doc = true;
    EXPECT_EQ(read(reply, &doc), rc);
    EXPECT_FALSE(doc);
  }
}

// A refused reply still ends with the function's exit record at 33 carrying
// the code; these four paths used to return without one.
TEST(ReadSoapReply, RefusedRepliesLeaveAnExitRecord) {
  const std::pair<std::string, int> cases[] = {
      {"", -4006},
      {"not xml at all", -4006},
      {envelope("", "dOther"), -4007},
      {envelope(""), -4006},
  };
  // Each case writes its own trace file, so one case's exit record cannot satisfy another's
  // search.
  TestDir dir;
  int n = 0;
  for (const auto& [reply, rc] : cases) {
    SCOPED_TRACE(reply);
    std::string path = dir.path() + "/trace" + std::to_string(n++) + ".log";
    LogHandle log = nullptr;
    ASSERT_EQ(logOpen(&log, 1 << 20, 64, 63, path.c_str()), 0);
    EXPECT_EQ(read(reply, nullptr, kCodecBase64, log), rc);
    logClose(log);
    std::regex exitRecord("loglevel=33 [^>]*>soap_exchange\\.cc: \\d+\\(" + std::to_string(rc) +
                          "\\)</logmessage>");
    EXPECT_TRUE(std::regex_search(readFileText(path), exitRecord)) << readFileText(path);
  }
}

TEST(ReadSoapReply, AesGcmReplyAndTamperedPayload) {
  std::string payload = encoded(kCodecAesGcm, document("<returnvalue>0</returnvalue>"));
  EXPECT_EQ(read(envelope(payload), nullptr, kCodecAesGcm), 0);
  // One middle character is always changed to a different value, and the AES-GCM decode must then
  // fail.
  payload[payload.size() / 2] = payload[payload.size() / 2] == 'Q' ? 'R' : 'Q';
  EXPECT_EQ(read(envelope(payload), nullptr, kCodecAesGcm), -4023);
}

// Entity declarations are refused wherever they appear, so that nothing can
// expand one: a document type declaration is not allowed in a SOAP message.
TEST(ReadSoapReply, DocumentTypeDeclarationsAreRefused) {
  // The entities nest, so &d; would expand to 10·8·8·7 = 4480 characters.
  std::string bomb = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                     "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;\">]>";
  std::string env = envelope("<![CDATA[" + encoded(1, document("<returnvalue>0</returnvalue>")) + "]]>");
  std::string withDtd = env;
  withDtd.insert(withDtd.find("<SOAP-ENV:Envelope"), bomb);
  // In the envelope the declaration is refused with -4006; inside the decoded document the same
  // check gives -6008.
  EXPECT_EQ(read(withDtd), -4006);
  std::string doc = document("<returnvalue>0</returnvalue><errormessage>&d;</errormessage>");
  doc.insert(doc.find("<tamberserver"), bomb);
  EXPECT_EQ(read(envelope(encoded(1, doc))), -6008);
}

}  // namespace
