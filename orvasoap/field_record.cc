/*
 * Builds and copies the XML records that carry a daemon request. A table maps each request field
 * number to its element name and to getter and setter functions, and createFieldRecord attaches
 * that table to a new TambXML. createIdentificationBlock fills such a record with the krlclient
 * root, client name, version and both key numbers. buildRequestDocument deep-copies a block into a
 * fresh record, renames the root to tamberserver, sets the type attribute and appends clientdate,
 * username and password. copyFieldRecord locks source then destination; the request builder then
 * takes its own lock and tells setFields the lock is already held.
 */
#include "orvasoap/field_record.h"

#include <libxml/tree.h>

#include <cstdio>
#include <ctime>

#include "build_settings.h"
#include "common/daemon_contract.h"
#include "common/result_code.h"
#include "runtime/trace.h"

namespace {

constexpr char kClientName[] = "orvaControl";
constexpr char kClientVersion[] = ORVA_VERSION_TEXT;

// The daemon expects the key numbers as five zero-padded digits.
int setKeyNumberField(TambXML* xml, const char* name, const void* value, LogHandle log) {
  char text[16];
  // %05u pads to at least five digits, so 7769 is written as "07769". The 16-byte buffer holds any
  // uint32 in decimal plus the terminator.
  snprintf(text, sizeof text, "%05u", *static_cast<const uint32_t*>(value));
  return setTextField(xml, name, text, log);
}

}  // namespace

// Built from its rows' own count, so that a forgotten row does not compile.
constexpr std::array<TambElement, REQUEST_FIELD_COUNT> requestFieldTable = std::to_array<TambElement>({
    {"transactionid", getUInt32Field, setUInt32Field},
    {"orvaMessage", getTextField, setTextField},
    {"username", getTextField, setTextField},
    {"password", getTextField, setTextField},
    {"addUsername", getTextField, setTextField},
    {"addPassword", getTextField, setTextField},
    {"returnvalue", getInt32Field, setInt32Field},
    {"clientdate", getUInt64Field, setUInt64Field},
    {"dbstartdate", getUInt64Field, setUInt64Field},
    {"dbenddate", getUInt64Field, setUInt64Field},
    {"datetime", getUInt64Field, setUInt64Field},
    {"dbTablename", getTextField, setTextField},
    {"dataFilepath", getTextField, setTextField},
    {"keynumber1", getUInt32Field, setKeyNumberField},
    {"keynumber2", getUInt32Field, setKeyNumberField},
});

int createFieldRecord(TambXML** record, LogHandle log) {
  ORVA_TRACE_IN(log);
  *record = nullptr;
  TambXML* xml = nullptr;
  int rc = createTambXML(&xml, log);
  if (rc == 0) {
    // Field numbers from RequestField index this table, so its row order must match the enum.
    setTambXMLTable(xml, requestFieldTable.data(), requestFieldTable.size());
    *record = xml;
  }
  return ORVA_TRACE_EXIT(log, rc);
}

int freeFieldRecord(TambXML* record, LogHandle log) {
  freeTambXML(record, log);
  return 0;
}

int copyFieldRecord(TambXML* dst, TambXML* src, LogHandle log) {
  ORVA_TRACE_IN(log);
  // Copying a record onto itself is a no-op and returns before any lock is taken.
  if (dst == src) {
    return ORVA_TRACE_EXIT(log, 0);
  }
  // The source is locked before the destination, and each lock's rc() is checked before any data
  // is read or changed.
  TambDocumentLock srcLock(src, log);
  if (srcLock.rc() != 0) {
    return ORVA_TRACE_EXIT(log, srcLock.rc());
  }
  TambDocumentLock dstLock(dst, log);
  if (dstLock.rc() != 0) {
    return ORVA_TRACE_EXIT(log, dstLock.rc());
  }
  // The copy is made before dst is touched, so a failing xmlCopyDoc leaves dst unchanged. A source
  // without a document gives an empty copy, which then clears dst's document.
  XmlDocPtr copy;
  if (src->doc) {
    copy.reset(xmlCopyDoc(src->doc.get(), 1));
    if (!copy) {
      return ORVA_TRACE_EXIT(log, RC_XML_MEMORY);
    }
  }
  // Copying text and extra can throw on allocation. This happens before the document move, so a
  // failure here leaves dst's document and key numbers as they were.
  try {
    dst->text = src->text;
    dst->extra = src->extra;
  } catch (...) {
    return ORVA_TRACE_EXIT(log, RC_XML_MEMORY);
  }
  dst->doc = std::move(copy);
  dst->key1 = src->key1;
  dst->key2 = src->key2;
  return ORVA_TRACE_EXIT(log, 0);
}

int createIdentificationBlock(uint32_t key1, uint32_t key2, TambXML** block, LogHandle log) {
  ORVA_TRACE_IN(log);
  *block = nullptr;
  TambXML* rec = nullptr;
  int rc = createFieldRecord(&rec, log);
  if (rc != 0) {
    return ORVA_TRACE_EXIT(log, rc);
  }
  // The document and its root must exist before setFields runs, because setFields appends
  // keynumber1 and keynumber2 under this root, after clientname and clientversion.
  XmlDocPtr doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNode* root = doc ? xmlNewDocNode(doc.get(), nullptr, BAD_CAST "krlclient", nullptr) : nullptr;
  if (!root) {
    // The record has no document yet, so only the empty record is released here; doc is released
    // by its own holder on return.
    freeFieldRecord(rec, log);
    return ORVA_TRACE_EXIT(log, RC_XML_MEMORY);
  }
  xmlDocSetRootElement(doc.get(), root);
  if (!xmlNewTextChild(root, nullptr, BAD_CAST "clientname", BAD_CAST kClientName) ||
      !xmlNewTextChild(root, nullptr, BAD_CAST "clientversion", BAD_CAST kClientVersion)) {
    freeFieldRecord(rec, log);
    return ORVA_TRACE_EXIT(log, RC_XML_MEMORY);
  }
  rec->doc = std::move(doc);
  rec->key1 = key1;
  rec->key2 = key2;
  // Both entries point at the parameters, and setKeyNumberField writes them as five zero-padded
  // digits. The raw values are also kept in key1 and key2 on the record.
  const TambFieldIn keys[] = {{FIELD_KEYNUMBER1, &key1}, {FIELD_KEYNUMBER2, &key2}};
  if ((rc = setFields(TAMB_TAKE_LOCK, rec, keys, log)) != 0) {
    freeFieldRecord(rec, log);
    return ORVA_TRACE_EXIT(log, rc);
  }
  *block = rec;
  return ORVA_TRACE_EXIT(log, 0);
}

int buildRequestDocument(TambXML** record, TambXML* block, const char* operation, const char* user,
                         const char* password, LogHandle log) {
  ORVA_TRACE_IN(log);
  *record = nullptr;
  TambXML* rec = nullptr;
  int rc = createFieldRecord(&rec, log);
  if (rc != 0) {
    return ORVA_TRACE_EXIT(log, rc);
  }
  *record = rec;
  // *record is already set, so if this copy or a later step fails the record is still handed back
  // for the caller to free.
  if ((rc = copyFieldRecord(rec, block, log)) != 0) {
    return ORVA_TRACE_EXIT(log, rc);
  }
  TambDocumentLock lock(rec, log);
  if (lock.rc() != 0) {
    return ORVA_TRACE_EXIT(log, lock.rc());
  }
  // A block made by a bare createFieldRecord has no document and therefore no root, so it fails
  // with RC_SOAP_NO_DOCUMENT.
  xmlNode* root = rec->doc ? xmlDocGetRootElement(rec->doc.get()) : nullptr;
  if (!root) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - request document has no root element");
    return RC_SOAP_NO_DOCUMENT;
  }
  // Only the copy's root is renamed; the block keeps krlclient.
  xmlNodeSetName(root, BAD_CAST "tamberserver");
  // A null operation gives an empty type. xmlSetProp replaces any type attribute copied from the
  // block.
  if (!xmlSetProp(root, BAD_CAST "type", BAD_CAST(operation ? operation : ""))) {
    return ORVA_TRACE_EXIT(log, RC_XML_MEMORY);
  }
  // clientdate holds whole seconds from time(), which matches its uint64 seconds field.
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  const TambFieldIn login[] = {{FIELD_CLIENTDATE, &now},
                               {FIELD_USERNAME, user ? user : daemon_contract::kUnsetValue},
                               {FIELD_PASSWORD, password ? password : daemon_contract::kUnsetValue}};
  // The document lock taken above is still held, so setFields is told not to lock again.
  if ((rc = setFields(TAMB_CALLER_HOLDS_LOCK, rec, login, log)) != 0) {
    return ORVA_TRACE_EXIT(log, rc);
  }
  return ORVA_TRACE_EXIT(log, 0);
}
