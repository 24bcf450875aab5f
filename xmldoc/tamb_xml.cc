/*
 * Manages one XML document kept in a locked file: lockTambXML opens the file with an exclusive
 * lock, readTambXML parses its whole text into doc, and writeTambXML serialises doc and replaces
 * the file's content. Fields are read and written through a table of getter and setter rows set
 * per object, with getFields and setFields taking the document mutex through TambDocumentLock
 * according to lockMode. Element lookup is a depth-first walk that never enters entity contents,
 * and text reads expand entity references within size and depth limits. Failures come back as
 * result codes with trace records to the given log.
 */
#include "xmldoc/tamb_xml.h"

#include <fcntl.h>
#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/file_io.h"
#include "runtime/mem_pool.h"
#include "common/result_code.h"
#include "runtime/trace.h"
#include "xmldoc/xml_chars.h"
#include "xmldoc/xml_conversions.h"

namespace {

constexpr int32_t kExitError = LVL_EXIT | LVL_ERROR;

// The GNU strerror_r returns a pointer that may or may not be buf, so callers use the return
// value.
const char* errText(int err, char* buf, size_t len) { return strerror_r(err, buf, len); }

bool nameIs(const xmlNode* n, const char* name) {
  // Only element nodes match, since text nodes also carry a name in libxml2.
  return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

char* copyText(const std::string& s) {
  // Allocated with malloc, so callers free the copy with free, as getXmlString does.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The text and CDATA children of an element, entity references replaced by
// their text. The parser keeps references unexpanded, and a document may
// declare one entity and repeat it (or nest entities) until memory runs out,
// so the expansion stops at kMaxText bytes or kMaxEntityDepth levels.
constexpr size_t kMaxText = 16u << 20;
constexpr int kMaxEntityDepth = 8;

bool appendNodes(xmlDoc* doc, const xmlNode* n, int depth, std::string* out) {
  for (; n; n = n->next) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (!n->content) continue;
      size_t len = std::strlen(reinterpret_cast<const char*>(n->content));
      // Written as len > kMaxText - size so the sum cannot overflow; size never exceeds kMaxText,
      // so the subtraction cannot wrap.
      if (len > kMaxText - out->size()) return false;
      out->append(reinterpret_cast<const char*>(n->content), len);
    } else if (n->type == XML_ENTITY_REF_NODE) {
      xmlEntity* ent = xmlGetDocEntity(doc, n->name);
      // A reference to an undeclared entity adds nothing.
      if (!ent) continue;
      // Text directly under the element is depth 0, so at most eight nested entity expansions are
      // followed before the read fails.
      if (depth >= kMaxEntityDepth) return false;
      // A parsed entity's child nodes are walked; otherwise its raw content is used.
      if (ent->children) {
        if (!appendNodes(doc, ent->children, depth + 1, out)) return false;
      } else if (ent->content) {
        size_t len = std::strlen(reinterpret_cast<const char*>(ent->content));
        if (len > kMaxText - out->size()) return false;
        out->append(reinterpret_cast<const char*>(ent->content), len);
      }
    }
  }
  return true;
}

bool appendContent(xmlDoc* doc, const xmlNode* el, std::string* out) {
  try {
    // String growth can throw; the exception becomes false so that callers only see result codes.
    return appendNodes(doc, el->children, 0, out);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// libxml2's account of the last failed parse on this thread, one line.
std::string lastParseFault() {
  const xmlError* e = xmlGetLastError();
  // An empty string means no fault was recorded.
  if (!e || e->code == XML_ERR_OK) return {};
  std::string message = e->message ? e->message : "unknown error";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // libxml2's error record keeps the column in int2.
  return "line " + std::to_string(e->line) + ", column " + std::to_string(e->int2) + ": " + message;
}

}  // namespace

// --- XML file objects -------------------------------------------------------

int createTambXML(TambXML** xml, LogHandle log) {
  ORVA_TRACE_IN(log);
  *xml = nullptr;
  // Prepares libxml2 before any document is made; calling it again is harmless.
  xmlInitParser();
  auto* x = new (std::nothrow) TambXML;
  if (!x) {
    return ORVA_TRACE_EXIT(log, RC_XML_MEMORY);
  }
  int rc = memPoolCreate(&x->pool, nullptr, 0, log);
  if (rc != 0) {
    delete x;
    return ORVA_TRACE_EXIT(log, rc);
  }
  // The mutex lives in the object's pool, so destroying the pool here or in freeTambXML releases
  // it.
  apr_status_t st = apr_thread_mutex_create(&x->docMutex, APR_THREAD_MUTEX_DEFAULT, x->pool);
  if (st != APR_SUCCESS) {
    char buf[128];
    ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - %s", apr_strerror(st, buf, sizeof buf));
    memPoolDestroy(&x->pool, log);
    delete x;
    return ORVA_TRACE_EXIT(log, RC_XML_MUTEX);
  }
  *xml = x;
  return ORVA_TRACE_EXIT(log, 0);
}

// The file is closed and the document freed before the pool holding the mutex goes, and the object
// last; a close error is ignored.
void freeTambXML(TambXML* xml, LogHandle log) {
  if (!xml) return;
  ORVA_TRACE_IN(log);
  (void)xml->file.close();
  xml->doc.reset();
  memPoolDestroy(&xml->pool, log);
  delete xml;
  ORVA_TRACE_OUT(log);
}

void setTambXMLTable(TambXML* xml, const TambElement* rows, size_t count) {
  xml->table = rows;
  xml->tableSize = count;
}

int lockTambXML(TambXML* xml, LogHandle log) {
  ORVA_TRACE_IN(log);
  char buf[128];
  int err = ENOENT;
  // With no path nothing is opened and the failure is reported as ENOENT.
  if (!xml->path.empty()) {
    try {
      xml->file.setJournalDir(xml->journalDir);
      // O_CREAT only when mayCreate is set, with createMode as the permissions.
      err = xml->file.open(xml->path, O_RDWR | (xml->mayCreate ? O_CREAT : 0), xml->createMode, LOCK_EX);
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
  }
  if (err != 0) {
    const bool lock = xml->file.lockFailed();
    // EINVAL without a lock failure is reported as not a regular file; a lock failure returns
    // RC_XML_LOCK, any other RC_XML_OPEN.
    const char* what = err == EINVAL && !lock ? "not a regular file" : errText(err, buf, sizeof buf);
    ORVA_TRACE_MSG(kExitError, log, lock ? "%s: %d - %d:%s\n" : "%s: %d - %d:%s", err,
                     what);
    return lock ? RC_XML_LOCK : RC_XML_OPEN;
  }
  return ORVA_TRACE_EXIT(log, 0);
}

int unlockTambXML(TambXML* xml, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!xml->file.isOpen()) {
    ORVA_TRACE_MSG(kExitError, log, "%s: %d - no open file");
    return RC_XML_UNLOCK;
  }
  int err = xml->file.close();
  if (err != 0) {
    ORVA_TRACE_MSG(kExitError, log, "%s: %d - %d", err);
    return RC_XML_UNLOCK;
  }
  return ORVA_TRACE_EXIT(log, 0);
}

int readTambXML(TambXML* xml, LogHandle log) {
  ORVA_TRACE_IN(log);
  // State from an earlier read is cleared first, so a failed read leaves no document and no text.
  xml->doc.reset();
  xml->parseFault.clear();
  xml->text.clear();
  // shrink_to_fit releases the old text's memory before the new file is read.
  xml->text.shrink_to_fit();
  std::string text;
  // Reads from offset 0 whatever the descriptor's position.
  int err = readAllAt(xml->file.fd(), 0, &text);
  if (err == ENOMEM) return ORVA_TRACE_EXIT(log, RC_XML_MEMORY);
  if (err != 0 || text.empty()) {
    char buf[128];
    ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - %s (%d)",
                   err ? errText(err, buf, sizeof buf) : "empty file", static_cast<int>(text.size()));
    return RC_XML_READ;
  }
  // The text ends at its first NUL, as a C string would.
  text.resize(std::strlen(text.c_str()));
  xmlDoc* doc = nullptr;
  // Clears libxml2's last error so lastParseFault describes this parse and not an older one.
  xmlResetLastError();
  if (readXmlBuffer(text.c_str(), text.size(), &doc, log) != 0) {
    xml->parseFault = lastParseFault();
    return ORVA_TRACE_EXIT(log, RC_XML_READ);
  }
  xml->doc.reset(doc);
  // The text is kept only after a successful parse, so it always belongs to doc.
  xml->text = std::move(text);
  return ORVA_TRACE_EXIT(log, 0);
}

int writeTambXML(TambXML* xml, LogHandle log) {
  ORVA_TRACE_IN(log);
  char* out = nullptr;
  size_t len = 0;
  // Without a parsed document nothing is written and the file stays as it was.
  if (!xml->doc || serializeXml(xml->doc.get(), &out, &len, log) != 0) {
    ORVA_TRACE_MSG(kExitError, log, "%s: %d - nothing to write");
    return RC_XML_WRITE;
  }
  try {
    // The serialised text is stored in xml->text before the file is replaced.
    xml->text.assign(out, len);
  } catch (const std::bad_alloc&) {
    // out comes from serializeXml's malloc, so it is released with free on every path.
    std::free(out);
    return ORVA_TRACE_EXIT(log, RC_XML_WRITE);
  }
  std::free(out);
  int err = xml->file.replace(xml->text.data(), xml->text.size());
  if (err != 0) {
    char buf[128];
    ORVA_TRACE_MSG(kExitError, log, "%s: %d - %d:%s", err, errText(err, buf, sizeof buf));
    return RC_XML_WRITE;
  }
  return ORVA_TRACE_EXIT(log, 0);
}

int lockTambDocument(TambXML* xml, LogHandle log) {
  // The document lock calls trace only on failure, with no entry or exit records.
  if (apr_thread_mutex_lock(xml->docMutex) != APR_SUCCESS) {
    ORVA_TRACE_MSG(kExitError, log, "%s: %d - document lock");
    return RC_SOAP_MUTEX_LOCK;
  }
  return 0;
}

int unlockTambDocument(TambXML* xml, LogHandle log) {
  if (apr_thread_mutex_unlock(xml->docMutex) != APR_SUCCESS) {
    ORVA_TRACE_MSG(kExitError, log, "%s: %d - document unlock");
    return RC_SOAP_MUTEX_LOCK;
  }
  return 0;
}

// --- Fields -----------------------------------------------------------------

namespace {

const TambElement* row(TambXML* xml, int field) {
  // A null object or table and negative or out-of-range field numbers all give null.
  if (!xml || !xml->table || field < 0 || static_cast<size_t>(field) >= xml->tableSize) return nullptr;
  return &xml->table[field];
}

// The row of field, or null (logged) when xml's table has none.
const TambElement* accessorRow(TambXML* xml, int field, bool setter, LogHandle log) {
  const TambElement* r = row(xml, field);
  // A row without the needed accessor counts as a missing field.
  if (!r || !(setter ? r->set != nullptr : r->get != nullptr)) {
    ORVA_TRACE_MSG(kExitError, log, "%s: %d - no field %d", field);
    return nullptr;
  }
  return r;
}

}  // namespace

int getFields(int lockMode, TambXML* xml, std::span<TambFieldOut> fields, LogHandle log) {
  TambDocumentLock lock(xml, log, lockMode);
  // A non-zero code from the document lock is returned before any field is touched.
  if (lock.rc() != 0) return lock.rc();
  for (TambFieldOut& f : fields) {
    const TambElement* r = accessorRow(xml, f.field, false, log);
    // Each field's result goes into its own entry and the loop goes on; the return is 0 whenever
    // the lock was taken.
    f.rc = r ? r->get(xml, r->name, f.out, log) : RC_XML_LOOKUP;
  }
  return 0;
}

int setFields(int lockMode, TambXML* xml, std::span<const TambFieldIn> fields, LogHandle log) {
  TambDocumentLock lock(xml, log, lockMode);
  if (lock.rc() != 0) return lock.rc();
  for (const TambFieldIn& f : fields) {
    const TambElement* r = accessorRow(xml, f.field, true, log);
    int rc = r ? r->set(xml, r->name, f.value, log) : RC_XML_LOOKUP;
    // Unlike getFields, the first failing setter stops the loop, and fields set before it stay
    // set.
    if (rc != 0) return rc;
  }
  return 0;
}

int getField(int lockMode, TambXML* xml, int field, void* out, LogHandle log) {
  TambFieldOut one{field, out};
  int rc = getFields(lockMode, xml, {&one, 1}, log);
  // The lock's code wins; otherwise the single field's own code is returned.
  return rc != 0 ? rc : one.rc;
}

int setField(int lockMode, TambXML* xml, int field, const void* value, LogHandle log) {
  const TambFieldIn one{field, value};
  return setFields(lockMode, xml, {&one, 1}, log);
}

int getDocumentText(xmlDoc* doc, const char* name, char** out, LogHandle log) {
  *out = nullptr;
  xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
  if (!root) {
    ORVA_TRACE_MSG(kExitError, log, "Empty XML %s: %d");
    return RC_XML_LOOKUP;
  }
  xmlNode* el = nullptr;
  // An element with no children reads as missing, so an empty element and an absent one both give
  // RC_XML_LOOKUP.
  if (findElement(true, root, name, &el, log) != 0 || !el->children) return RC_XML_LOOKUP;
  std::string text;
  // Text beyond the expansion limits is reported as a memory error too.
  if (!appendContent(doc, el, &text) || !(*out = copyText(text))) {
    ORVA_TRACE_MSG(kExitError, log, "Memory Error %s: %d");
    return RC_XML_MEMORY;
  }
  return 0;
}

int setDocumentText(xmlDoc* doc, const char* name, const char* value, LogHandle log) {
  xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
  if (!root) {
    // With no root nothing is set, yet 0 is returned with a warning record.
    ORVA_TRACE_MSG(LVL_EXIT | LVL_WARNING, log, "Empty XML %s: %d");
    return 0;
  }
  // libxml2 would store and write any bytes: one control character or a
  // broken UTF-8 sequence makes a document that never parses again.
  if (XmlCharsFault fault; value && !xmlCharsAllowed(value, &fault)) {
    ORVA_TRACE_MSG(kExitError, log, "%s: %d - <%s> byte %zu is %s", name, fault.offset, fault.why);
    return RC_INVALID_CHARS;
  }
  xmlNode* fresh = xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar*>(name), nullptr);
  // A null value gives an empty element.
  xmlNode* text = value ? xmlNewDocText(doc, reinterpret_cast<const xmlChar*>(value)) : nullptr;
  if (!fresh || (value && !text)) {
    xmlFreeNode(fresh);
    xmlFreeNode(text);
    ORVA_TRACE_MSG(kExitError, log, "Node creation failed %s: %d");
    return RC_XML_MEMORY;
  }
  if (text) xmlAddChild(fresh, text);
  xmlNode* old = nullptr;
  // Only the first match in document order is replaced, whole, dropping its attributes and other
  // children; with none, the element becomes the root's last child.
  if (findElement(true, root, name, &old, nullptr) == 0) {
    xmlReplaceNode(old, fresh);
    xmlFreeNode(old);
  } else {
    xmlAddChild(root, fresh);
  }
  return 0;
}

int getTextField(TambXML* xml, const char* name, void* out, LogHandle log) {
  return getDocumentText(xml->doc.get(), name, static_cast<char**>(out), log);
}

int setTextField(TambXML* xml, const char* name, const void* value, LogHandle log) {
  return setDocumentText(xml->doc.get(), name, static_cast<const char*>(value), log);
}

int getInt32Field(TambXML* x, const char* n, void* o, LogHandle l) { return getNumberField<int32_t, textToInt32>(x, n, o, l); }
int getUInt64Field(TambXML* x, const char* n, void* o, LogHandle l) { return getNumberField<uint64_t, textToUInt64>(x, n, o, l); }
int getUInt32Field(TambXML* x, const char* n, void* o, LogHandle l) { return getNumberField<uint32_t, textToUInt32>(x, n, o, l); }
int getUInt16Field(TambXML* x, const char* n, void* o, LogHandle l) { return getNumberField<uint16_t, textToUInt16>(x, n, o, l); }
int setInt32Field(TambXML* x, const char* n, const void* v, LogHandle l) { return setNumberField<int32_t, int32ToText>(x, n, v, l); }
int setUInt64Field(TambXML* x, const char* n, const void* v, LogHandle l) { return setNumberField<uint64_t, uint64ToText>(x, n, v, l); }
int setUInt32Field(TambXML* x, const char* n, const void* v, LogHandle l) { return setNumberField<uint32_t, uint32ToText>(x, n, v, l); }
int setUInt16Field(TambXML* x, const char* n, const void* v, LogHandle l) { return setNumberField<uint16_t, uint16ToText>(x, n, v, l); }

// --- XML helpers ------------------------------------------------------------

int findElement(bool scanSiblings, xmlNode* start, const char* name, xmlNode** out, LogHandle log) {
  *out = nullptr;
  if (!start || !name) return RC_XML_LOOKUP;
  // Iterative pre-order walk over start (and its later siblings when asked),
  // never entering entity references, whose children belong to the entity
  // declaration rather than to the document.
  xmlNode* n = start;
  while (n) {
    if (nameIs(n, name)) {
      *out = n;
      return 0;
    }
    if (n->children && n->type != XML_ENTITY_REF_NODE) {
      n = n->children;
      continue;
    }
    // Climb until a node has a next sibling, without leaving the search area.
    while (n) {
      // Example: for start A with children B and C the order is A, B and its subtree, C, then the
      // climb reaches A and ends, or moves on to A's next sibling when scanSiblings is set.
      if (n == start) {
        n = scanSiblings ? start->next : nullptr;
        if (n) start = n;  // later siblings of start belong to the area too
        break;
      }
      if (n->next) {
        n = n->next;
        break;
      }
      n = n->parent;
    }
  }
  (void)log;
  return RC_XML_LOOKUP;
}

int findElementInDocument(xmlDoc* doc, const char* name, xmlNode** out, LogHandle log) {
  *out = nullptr;
  xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
  if (!root) {
    ORVA_TRACE_MSG(kExitError, log, "Empty XML %s: %d");
    // Unlike getDocumentText, a document without a root returns 0 with *out null, so callers must
    // check *out as well.
    return 0;
  }
  return findElement(true, root, name, out, log);
}

int getElementText(xmlDoc* doc, xmlNode* start, const char* name, char** out, LogHandle log) {
  *out = nullptr;
  xmlNode* root = doc ? xmlDocGetRootElement(doc) : nullptr;
  if (!root) {
    ORVA_TRACE_MSG(kExitError, log, "Empty XML %s: %d");
    return 0;
  }
  xmlNode* el = nullptr;
  // With start given only start's own subtree is searched; without it, the whole document from the
  // root.
  int rc = start ? findElement(false, start, name, &el, log) : findElement(true, root, name, &el, log);
  if (rc != 0 || !el->children) return RC_XML_LOOKUP;
  std::string text;
  if (!appendContent(doc, el, &text) || !(*out = copyText(text))) {
    ORVA_TRACE_MSG(kExitError, log, "Memory Error %s: %d");
    return RC_XML_MEMORY;
  }
  return 0;
}

int getXmlString(char** out, const char* name, xmlDoc* doc, xmlNode* start, LogHandle log) {
  ORVA_TRACE_IN(log);
  int rc = getElementText(doc, start, name, out, log);
  if (rc != 0) {
    // Clearing on every failure keeps the rule that *out is null unless the result is 0.
    std::free(*out);
    *out = nullptr;
  }
  return ORVA_TRACE_EXIT(log, rc);
}

namespace {

// libxml2 would print parser complaints on standard error, in the middle of
// the program's output; the failure is reported through the result code.
void quiet(void*, const char*, ...) {}

}  // namespace

int readXmlBuffer(const char* text, size_t length, xmlDoc** out, LogHandle log) {
  *out = nullptr;
  // Installs the silent handler before each parse.
  xmlSetGenericErrorFunc(nullptr, quiet);
  // xmlReadMemory takes an int length, so longer texts are refused rather than truncated; options
  // 0 leave entity references unexpanded for the text readers.
  if (!text || length > static_cast<size_t>(INT32_MAX) ||
      !(*out = xmlReadMemory(text, static_cast<int>(length), "orva.xml", nullptr, 0))) {
    ORVA_TRACE_MSG(kExitError, log, "Unable to read buf %s: %d");
    return RC_XML_READ;
  }
  return 0;
}

int serializeXml(xmlDoc* doc, char** out, size_t* length, LogHandle log) {
  *out = nullptr;
  *length = 0;
  xmlChar* mem = nullptr;
  int size = 0;
  // Format 1 indents the output; with a null doc mem stays null and a memory error is reported.
  if (doc) xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", 1);
  if (!mem || size < 0) {
    xmlFree(mem);
    ORVA_TRACE_MSG(kExitError, log, "Memory Error %s: %d");
    return RC_XML_MEMORY;
  }
  *out = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
  if (!*out) {
    xmlFree(mem);
    ORVA_TRACE_MSG(kExitError, log, "Memory Error %s: %d");
    return RC_XML_MEMORY;
  }
  std::memcpy(*out, mem, static_cast<size_t>(size));
  (*out)[size] = '\0';
  *length = static_cast<size_t>(size);
  xmlFree(mem);
  return 0;
}
