#include "orvasoap/soap_exchange.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/result_code.h"
#include "runtime/trace.h"
#include "common/unique_handle.h"
#include "orvasoap/exchange_ids.h"
#include "orvasoap/field_record.h"
#include "orvasoap/payload_codec.h"
#include "orvasoap/transport.h"
#include "xmldoc/xml_conversions.h"

namespace {

// Reply texts go into the log cut to this many bytes.
constexpr int kLoggedReplyBytes = 2048;
constexpr size_t kFaultTextBytes = 1024;

// SOAP 1.2 forbids a document type declaration in a message, and the reply
// document never has one either; refusing it keeps entity declarations, and
// so entity expansion, out of everything read below.
bool hasDtd(const xmlDoc* doc) { return doc->intSubset || doc->extSubset; }

// Text and CDATA content below node, cut to limit bytes. Entity references
// are not followed.
void collectText(const xmlNode* node, std::string* out, size_t limit) {
  for (; node && out->size() < limit; node = node->next) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content) out->append(reinterpret_cast<const char*>(node->content));
    } else if (node->type == XML_ELEMENT_NODE) {
      collectText(node->children, out, limit);
    }
  }
  if (out->size() > limit) out->resize(limit);
}

int loggedLength(size_t replyLen) {
  return static_cast<int>(replyLen < kLoggedReplyBytes ? replyLen : kLoggedReplyBytes);
}

// The envelope: the encoded reply document, the text of the first child of
// the element <operation>Result. 0, -4006 (not XML, or the result element
// empty), -4007 (no result element, a fault or not) or -4001.
int readReplyEnvelope(const char* operation, const char* replyText, size_t replyLen, std::string* encoded,
                      LogHandle log) {
  xmlDoc* parsed = nullptr;
  if (!replyText || replyLen == 0 || readXmlBuffer(replyText, replyLen, &parsed, log) != 0 ||
      hasDtd(parsed)) {
    if (parsed) xmlFreeDoc(parsed);
    if (replyText && replyLen)
      ORVA_TRACE_MSG(LVL_ERROR | LVL_DEBUG, log, "%s: %d -- Server Returned: %.*s", loggedLength(replyLen),
                     replyText);
    else
      ORVA_TRACE_MSG(LVL_ERROR | LVL_DEBUG, log, "%s: %d -- Server Returned empty str");
    return ORVA_TRACE_EXIT(log, RC_SOAP_INVALID_XML);
  }
  XmlDocPtr envelope(parsed);

  std::string resultName;
  try {
    resultName = std::string(operation ? operation : "") + "Result";
  } catch (...) {
    return ORVA_TRACE_EXIT(log, RC_SOAP_MEMORY);
  }
  xmlNode* result = nullptr;
  findElementInDocument(envelope.get(), resultName.c_str(), &result, log);
  if (!result) {
    xmlNode* fault = nullptr;
    findElementInDocument(envelope.get(), "Fault", &fault, log);
    if (fault) {
      std::string text;
      collectText(fault->children, &text, kFaultTextBytes);
      ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "Server Fault: %s: %d: %s",
                     text.empty() ? "Server Error" : text.c_str());
      return RC_SOAP_WRONG_FUNCTION;
    }
    return ORVA_TRACE_EXIT(log, RC_SOAP_WRONG_FUNCTION);
  }
  if (!result->children) {
    ORVA_TRACE_MSG(LVL_ERROR | LVL_DEBUG, log, "%s: %d -- Server ret empty: %.*s", loggedLength(replyLen),
                   replyText);
    return ORVA_TRACE_EXIT(log, RC_SOAP_INVALID_XML);
  }
  try {
    const xmlNode* first = result->children;
    if (first->type == XML_TEXT_NODE || first->type == XML_CDATA_SECTION_NODE)
      *encoded = first->content ? reinterpret_cast<const char*>(first->content) : "";
    else if (first->type == XML_ELEMENT_NODE)
      collectText(first->children, encoded, kMaxReplyBytes);
  } catch (...) {
    return ORVA_TRACE_EXIT(log, RC_SOAP_MEMORY);
  }
  return 0;
}

// The decoding: the reply document from its encoded text. 0, the codec's
// code, -6008 (not XML) or -4023 (no root element).
int decodeReplyDocument(int32_t selector, uint32_t key1, uint32_t key2, const std::string& encoded,
                        XmlDocPtr* doc, LogHandle log) {
  char key[kPayloadKeySize];
  int rc = formPayloadKey(key1, key2, key);
  char* decoded = nullptr;
  size_t decodedLen = 0;
  if (rc == 0) rc = payloadDecode(selector, key, encoded.c_str(), &decoded, &decodedLen, log);
  OPENSSL_cleanse(key, sizeof key);
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - reply payload does not decode (%d)", rc);
    return rc;
  }
  CBuffer decodedText(decoded);
  xmlDoc* reply = nullptr;
  // The decoded text counts up to its terminator.
  size_t textLen = strlen(decoded);
  if (textLen == 0 || readXmlBuffer(decoded, textLen, &reply, log) != 0 || hasDtd(reply)) {
    if (reply) xmlFreeDoc(reply);
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - reply document is not XML");
    return RC_XML_READ;
  }
  doc->reset(reply);
  if (!xmlDocGetRootElement(reply)) {
    doc->reset();
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - reply document has no root element");
    return RC_SOAP_CORRUPT_XML;
  }
  return 0;
}

// The reply: its result value text, rpcReturnError under a root
// "remoteFunction" (*remote set), else returnvalue. 0 with *value set, or
// the lookup's code (remote), or -4038 (no returnvalue).
int readResultText(xmlDoc* doc, bool* remote, CBuffer* value, LogHandle log) {
  const xmlNode* root = xmlDocGetRootElement(doc);
  *remote = strcmp(reinterpret_cast<const char*>(root->name), "remoteFunction") == 0;
  char* valueText = nullptr;
  int rc = getXmlString(&valueText, *remote ? "rpcReturnError" : "returnvalue", doc, nullptr, log);
  value->reset(valueText);
  if (rc == 0 && valueText) return 0;
  if (*remote) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - no rpcReturnError (%d)", rc ? rc : RC_XML_LOOKUP);
    return rc ? rc : RC_XML_LOOKUP;
  }
  ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - no returnvalue");
  return RC_SOAP_SERVER_NO_INFO;
}

// The value: the result code that the value text stands for.
int resultCode(xmlDoc* doc, bool remote, const char* valueText, LogHandle log) {
  if (valueText[0] == '0') return ORVA_TRACE_EXIT(log, 0);
  if (!remote) {
    char* message = nullptr;
    if (getXmlString(&message, "errormessage", doc, nullptr, log) == 0 && message)
      ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - %s(%s)", valueText, message);
    else
      ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - %s (Error message failed)", valueText);
    free(message);
  }
  int32_t daemonValue = 0;
  int rc = textToInt32(valueText, &daemonValue, log);
  if (rc != 0) {
    // A value that is not a number must not pass for a result of 0.
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d(%d) - result value is not a number", rc);
    return rc;
  }
  if (daemonValue == -32) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d(%d)", RC_SOAP_REPLY_RECORD);
    return RC_SOAP_REPLY_RECORD;
  }
  ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d(%d)", daemonValue);
  xmlNode* marker = nullptr;
  findElementInDocument(doc, "OrvantideDaemon", &marker, log);
  if (marker) return daemonValue;
  return static_cast<int32_t>(static_cast<uint32_t>(daemonValue) - 4200u);
}

// The request's text as sent, wiped before it is freed: it holds the login
// password.
struct WipeFree {
  size_t length;
  void operator()(char* p) const {
    OPENSSL_cleanse(p, length);
    free(p);
  }
};
using RequestText = std::unique_ptr<char, WipeFree>;

// Stamps the request with a fresh transaction number (*sent), serialises it
// and reads its key numbers (0, logged, when unreadable), under one hold of
// its document lock. 0 or a negative code.
int prepareRequest(TambXML* request, uint32_t* sent, RequestText* text, uint32_t* key1, uint32_t* key2,
                   LogHandle log) {
  int32_t transaction = 0;
  if (makeTransactionNumber(&transaction, log) != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - no transaction number");
    return RC_LIBRARY;
  }
  *sent = static_cast<uint32_t>(transaction);
  TambDocumentLock lock(request, log);
  int rc = lock.rc();
  const TambFieldIn stamp{FIELD_TRANSACTIONID, sent};
  if (rc == 0) rc = setFields(TAMB_CALLER_HOLDS_LOCK, request, {&stamp, 1}, log);
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - transactionid not set (%d)", rc);
    return rc;
  }
  char* serialized = nullptr;
  size_t length = 0;
  rc = request->doc ? serializeXml(request->doc.get(), &serialized, &length, log) : RC_SOAP_NO_DOCUMENT;
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - request not serialised (%d)", rc);
    return rc;
  }
  *text = RequestText(serialized, WipeFree{length});
  TambFieldOut keys[] = {{FIELD_KEYNUMBER1, key1}, {FIELD_KEYNUMBER2, key2}};
  (void)getFields(TAMB_CALLER_HOLDS_LOCK, request, keys, log);  // held above: no lock failure
  if (keys[0].rc != 0) {
    ORVA_TRACE_MSG(LVL_WARNING, log, "%s: %d - keynumber1 unreadable, using 0");
    *key1 = 0;
  }
  if (keys[1].rc != 0) {
    ORVA_TRACE_MSG(LVL_WARNING, log, "%s: %d - keynumber2 unreadable, using 0");
    *key2 = 0;
  }
  return 0;
}

// The reply record: the reply document with the key numbers, once it echoes
// the transaction number sent. 0 or a negative code (no record).
int makeReplyRecord(XmlDocPtr doc, uint32_t sent, uint32_t key1, uint32_t key2, TambXML** reply, LogHandle log) {
  TambXML* record = nullptr;
  int rc = createFieldRecord(&record, log);
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - reply record (%d)", rc);
    return rc;
  }
  record->doc = std::move(doc);
  uint32_t echoed = 0;
  if ((rc = getField(TAMB_TAKE_LOCK, record, FIELD_TRANSACTIONID, &echoed, log)) != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - no transactionid in reply (%d)", rc);
    freeFieldRecord(record, log);
    return rc;
  }
  if (echoed != sent) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - Failed transID\n");
    freeFieldRecord(record, log);
    return RC_SOAP_SERVER;
  }
  record->key1 = key1;
  record->key2 = key2;
  *reply = record;
  return 0;
}

}  // namespace

int readSoapReply(int32_t selector, uint32_t key1, uint32_t key2, const char* operation,
                  const char* replyText, size_t replyLen, xmlDoc** replyDoc, LogHandle log) {
  ORVA_TRACE_IN(log);
  *replyDoc = nullptr;
  std::string encoded;
  int rc = readReplyEnvelope(operation, replyText, replyLen, &encoded, log);
  if (rc != 0) return rc;
  XmlDocPtr doc;
  if ((rc = decodeReplyDocument(selector, key1, key2, encoded, &doc, log)) != 0) return rc;
  bool remote = false;
  CBuffer value;
  rc = readResultText(doc.get(), &remote, &value, log);
  // A dispatch error without its value takes the document with it; from
  // here on it goes back to the caller with whatever code.
  if (rc != 0 && remote) return rc;
  *replyDoc = doc.release();
  if (rc != 0) return rc;
  return resultCode(*replyDoc, remote, value.get(), log);
}

int soapExchange(const SoapTarget& to, const char* operation, TambXML* request, TambXML** reply, LogHandle log) {
  ORVA_TRACE_IN(log);
  *reply = nullptr;
  uint32_t sent = 0, key1 = 0, key2 = 0;
  RequestText requestText(nullptr, WipeFree{0});
  int rc = prepareRequest(request, &sent, &requestText, &key1, &key2, log);
  if (rc != 0) return rc;
  char* libraryId = nullptr;
  if ((rc = makeLibraryId(key1, key2, &libraryId, log)) != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - library identifier (%d)", rc);
    return rc;
  }
  CBuffer libraryIdOwner(libraryId);

  ReplyBuffer buffer;
  rc = postSoapEnvelope(to, {operation, requestText.get(), libraryId, key1, key2}, &buffer, log);
  CBuffer bufferOwner(buffer.data);
  requestText.reset();
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - post failed (%d)", rc);
    return rc;
  }

  xmlDoc* replyDoc = nullptr;
  int replyRc = readSoapReply(to.selector, key1, key2, operation, buffer.data, buffer.length, &replyDoc, log);
  XmlDocPtr replyOwner(replyDoc);
  bufferOwner.reset();
  if (replyRc < 0 && replyRc != RC_SOAP_REPLY_RECORD) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - reply (%d)", replyRc);
    return replyRc;
  }
  if ((rc = makeReplyRecord(std::move(replyOwner), sent, key1, key2, reply, log)) != 0) return rc;
  if (replyRc == RC_SOAP_REPLY_RECORD) {
    return ORVA_TRACE_EXIT(log, RC_SOAP_REPLY_RECORD);
  }
  return ORVA_TRACE_EXIT(log, 0);
}
