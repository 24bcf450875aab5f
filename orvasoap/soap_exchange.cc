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

}  // namespace

int readSoapReply(int32_t selector, uint32_t key1, uint32_t key2, const char* operation,
                  const char* replyText, size_t replyLen, xmlDoc** replyDoc, LogHandle log) {
  ORVA_TRACE_IN(log);
  *replyDoc = nullptr;
  xmlDoc* parsed = nullptr;
  if (!replyText || replyLen == 0 || readXmlBuffer(replyText, replyLen, &parsed, log) != 0 ||
      hasDtd(parsed)) {
    if (parsed) xmlFreeDoc(parsed);
    if (replyText && replyLen)
      ORVA_TRACE_MSG(LVL_ERROR | LVL_DEBUG, log, "%s: %d -- Server Returned: %.*s",
                     static_cast<int>(replyLen < kLoggedReplyBytes ? replyLen : kLoggedReplyBytes),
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
    ORVA_TRACE_MSG(LVL_ERROR | LVL_DEBUG, log, "%s: %d -- Server ret empty: %.*s",
                   static_cast<int>(replyLen < kLoggedReplyBytes ? replyLen : kLoggedReplyBytes),
                   replyText);
    return ORVA_TRACE_EXIT(log, RC_SOAP_INVALID_XML);
  }
  std::string encoded;
  try {
    const xmlNode* first = result->children;
    if (first->type == XML_TEXT_NODE || first->type == XML_CDATA_SECTION_NODE)
      encoded = first->content ? reinterpret_cast<const char*>(first->content) : "";
    else if (first->type == XML_ELEMENT_NODE)
      collectText(first->children, &encoded, kMaxReplyBytes);
  } catch (...) {
    return ORVA_TRACE_EXIT(log, RC_SOAP_MEMORY);
  }
  envelope.reset();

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
  decodedText.reset();
  XmlDocPtr doc(reply);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - reply document has no root element");
    return RC_SOAP_CORRUPT_XML;
  }

  const bool remote = strcmp(reinterpret_cast<const char*>(root->name), "remoteFunction") == 0;
  char* valueText = nullptr;
  rc = getXmlString(&valueText, remote ? "rpcReturnError" : "returnvalue", doc.get(), nullptr, log);
  CBuffer value(valueText);
  if (rc != 0 || !valueText) {
    if (remote) {
      ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - no rpcReturnError (%d)", rc ? rc : RC_XML_LOOKUP);
      return rc ? rc : RC_XML_LOOKUP;
    }
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - no returnvalue");
    *replyDoc = doc.release();
    return RC_SOAP_SERVER_NO_INFO;
  }
  if (valueText[0] == '0') {
    *replyDoc = doc.release();
    return ORVA_TRACE_EXIT(log, 0);
  }
  if (!remote) {
    char* message = nullptr;
    if (getXmlString(&message, "errormessage", doc.get(), nullptr, log) == 0 && message)
      ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - %s(%s)", valueText, message);
    else
      ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - %s (Error message failed)", valueText);
    free(message);
  }
  int32_t daemonValue = 0;
  rc = textToInt32(valueText, &daemonValue, log);
  *replyDoc = doc.release();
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
  findElementInDocument(*replyDoc, "OrvantideDaemon", &marker, log);
  if (marker) return daemonValue;
  return static_cast<int32_t>(static_cast<uint32_t>(daemonValue) - 4200u);
}

int soapExchange(const char* libraryName, int32_t selector, long connectTimeoutMs,
                 long transferTimeoutMs, const char* host, const char* port, const char* operation,
                 TambXML* request, TambXML** reply, LogHandle log) {
  ORVA_TRACE_IN(log);
  *reply = nullptr;
  int32_t transaction = 0;
  if (makeTransactionNumber(&transaction, log) != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - no transaction number");
    return RC_LIBRARY;
  }
  uint32_t sent = static_cast<uint32_t>(transaction);
  int rc = setField(TAMB_TAKE_LOCK, request, FIELD_TRANSACTIONID, &sent, log);
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - transactionid not set (%d)", rc);
    return rc;
  }
  char* requestText = nullptr;
  size_t requestLen = 0;
  if ((rc = lockTambDocument(request, log)) == 0) {
    rc = request->doc ? serializeXml(request->doc.get(), &requestText, &requestLen, log) : RC_SOAP_NO_DOCUMENT;
    unlockTambDocument(request, log);
  }
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - request not serialised (%d)", rc);
    return rc;
  }
  // The request text holds the login password: wiped before it is freed.
  auto wipeFree = [requestLen](char* p) {
    OPENSSL_cleanse(p, requestLen);
    free(p);
  };
  std::unique_ptr<char, decltype(wipeFree)> requestOwner(requestText, wipeFree);

  uint32_t key1 = 0, key2 = 0;
  if (getField(TAMB_TAKE_LOCK, request, FIELD_KEYNUMBER1, &key1, log) != 0) {
    ORVA_TRACE_MSG(LVL_WARNING, log, "%s: %d - keynumber1 unreadable, using 0");
    key1 = 0;
  }
  if (getField(TAMB_TAKE_LOCK, request, FIELD_KEYNUMBER2, &key2, log) != 0) {
    ORVA_TRACE_MSG(LVL_WARNING, log, "%s: %d - keynumber2 unreadable, using 0");
    key2 = 0;
  }
  char* libraryId = nullptr;
  if ((rc = makeLibraryId(key1, key2, &libraryId, log)) != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - library identifier (%d)", rc);
    return rc;
  }
  CBuffer libraryIdOwner(libraryId);

  ReplyBuffer buffer;
  rc = postSoapEnvelope(libraryName, selector, host, libraryId, key1, key2, connectTimeoutMs,
                        transferTimeoutMs, port, operation, requestText, &buffer, log);
  CBuffer bufferOwner(buffer.data);
  requestOwner.reset();
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - post failed (%d)", rc);
    return rc;
  }

  xmlDoc* replyDoc = nullptr;
  int replyRc = readSoapReply(selector, key1, key2, operation, buffer.data, buffer.length,
                              &replyDoc, log);
  XmlDocPtr replyOwner(replyDoc);
  bufferOwner.reset();
  if (replyRc < 0 && replyRc != RC_SOAP_REPLY_RECORD) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - reply (%d)", replyRc);
    return replyRc;
  }

  TambXML* record = nullptr;
  if ((rc = createFieldRecord(&record, log)) != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - reply record (%d)", rc);
    return rc;
  }
  record->doc = std::move(replyOwner);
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
  if (replyRc == RC_SOAP_REPLY_RECORD) {
    return ORVA_TRACE_EXIT(log, RC_SOAP_REPLY_RECORD);
  }
  return ORVA_TRACE_EXIT(log, 0);
}
