// The XML file object that holds every XML document of orvaControl (the
// daemon configuration file, request and reply documents), its element
// tables with typed field access, its whole-file locking and file I/O, and
// the libxml2 helpers underneath.
//
// Every text handed out by this module is allocated with malloc and freed by
// the caller with std::free.
#pragma once

#include <apr_pools.h>
#include <apr_thread_mutex.h>
#include <libxml/tree.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "common/locked_file.h"
#include "runtime/log.h"
#include "common/unique_handle.h"

struct TambXML;

// Typed accessors of one element-table row; name is the row's element name.
// A getter's out points to the value type (char** for text, which comes
// back newly allocated); a setter's value points to the value (const char*
// itself for text).
using TambFieldGetter = int (*)(TambXML* xml, const char* name, void* out, LogHandle log);
using TambFieldSetter = int (*)(TambXML* xml, const char* name, const void* value, LogHandle log);

struct TambElement {
  const char* name;
  TambFieldGetter get;
  TambFieldSetter set;
};

// Lock modes of getField/setField.
constexpr int TAMB_CALLER_HOLDS_LOCK = 0;  // caller holds the document lock
constexpr int TAMB_TAKE_LOCK = 1;          // the accessor takes it

using XmlDocPtr = std::unique_ptr<xmlDoc, Free<xmlFreeDoc>>;

struct TambXML {
  std::string path;   // set by the owner before the first lockTambXML
  std::string text;   // the file's text as last read or written
  // Where the last text read did not parse, as libxml2 reports it ("line 3,
  // column 25: PCDATA invalid Char value 1"); empty otherwise.
  std::string parseFault;
  XmlDocPtr doc;      // parsed document, or null
  LockedFile file;    // open and flock'ed only between lock and unlock
  mode_t createMode = 0666;  // permissions of a file that lockTambXML creates
  bool mayCreate = true;     // false: lockTambXML opens only an existing file
  // Where a rewrite in place keeps its journal (LockedFile::setJournalDir);
  // empty: never in place.
  std::string journalDir;
  // The document lock of the field-access lock modes, for owners that share
  // one object between threads. The open file needs no mutex of its own: an
  // object is locked and unlocked by the one thread that owns it (the
  // configuration record and the request records each belong to one run of
  // one action on the main thread).
  apr_thread_mutex_t* docMutex = nullptr;
  const TambElement* table = nullptr;  // element table: row number = field
  size_t tableSize = 0;
  apr_pool_t* pool = nullptr;  // holds the document mutex
  // Only request and reply records use these (identification key numbers
  // and one further text); the configuration file leaves them empty.
  std::string extra;
  uint32_t key1 = 0;
  uint32_t key2 = 0;

  TambXML() = default;
  TambXML(const TambXML&) = delete;
  TambXML& operator=(const TambXML&) = delete;
};

// --- XML file objects -------------------------------------------------------

// 0, -6000 (memory), the pool's code, or -6011 (a mutex cannot be made).
int createTambXML(TambXML** xml, LogHandle log);
// Frees the document, the texts, the pools and the mutexes; closes a file
// still open. Null is accepted.
void freeTambXML(TambXML* xml, LogHandle log);
// Installs the element table (rows are not copied; they must outlive xml).
void setTambXMLTable(TambXML* xml, const TambElement* rows, size_t count);

// Opens xml->path read-write (created with createMode before the umask,
// unless mayCreate is false) and
// takes an exclusive flock, waiting for other holders; a path that is not a
// regular file is refused without waiting. With a journal directory, a
// rewrite in place that a killed writer left unfinished is undone first
// (xml->file.lastRecovery() says so). 0; -6013 (open, or the undo failed),
// -6014 (flock), leaving the object without an open file.
int lockTambXML(TambXML* xml, LogHandle log);
// Reads the open file into xml->text and parses it into xml->doc.
// 0, -6000 (memory), -6008 (read error, empty file, or unparseable text; the
// object is then left without document and text).
int readTambXML(TambXML* xml, LogHandle log);
// Serialises xml->doc into xml->text and replaces the file with it
// (LockedFile::replace): atomically, or in place under the lock when no new
// file can take its place (xml->file.lastReplace() says which); a reader that
// locks the path sees the old text or the new one, and a failed write leaves
// the old file as it was. 0 or -6009.
int writeTambXML(TambXML* xml, LogHandle log);
// Releases the flock and closes the file. 0 or -6015 (no open file, or the
// flock release failed).
int unlockTambXML(TambXML* xml, LogHandle log);

// The document mutex: a writer holds it while it changes and saves the
// document (taken before lockTambXML, released after unlockTambXML); field
// access with TAMB_TAKE_LOCK takes it for one access. 0 or -4026.
int lockTambDocument(TambXML* xml, LogHandle log);
int unlockTambDocument(TambXML* xml, LogHandle log);

// Holds xml's document lock for one scope. With TAMB_CALLER_HOLDS_LOCK (or
// a null xml) it takes nothing: the caller holds the lock already.
class TambDocumentLock {
 public:
  TambDocumentLock(TambXML* xml, LogHandle log, int lockMode = TAMB_TAKE_LOCK)
      : xml_(lockMode == TAMB_TAKE_LOCK ? xml : nullptr), log_(log), rc_(xml_ ? lockTambDocument(xml_, log) : 0) {}
  ~TambDocumentLock() {
    if (xml_ && rc_ == 0) unlockTambDocument(xml_, log_);
  }
  TambDocumentLock(const TambDocumentLock&) = delete;
  TambDocumentLock& operator=(const TambDocumentLock&) = delete;
  // 0, or the lock's code (nothing is held then).
  int rc() const { return rc_; }

 private:
  TambXML* xml_;
  LogHandle log_;
  int rc_;
};

// --- Fields -----------------------------------------------------------------

// Looks field up in xml's element table and calls its typed getter/setter.
// getField: 0, -6003 (element missing or empty, no root, no such row), -6010
// (not a number of the row's kind), -6000. setField: 0 or -6000.
int getField(int lockMode, TambXML* xml, int field, void* out, LogHandle log);
int setField(int lockMode, TambXML* xml, int field, const void* value, LogHandle log);
// (setField: also -3640 for a text that XML cannot hold.)

// Several fields in one pass, under one hold of the document lock (lock mode
// as above), so that a caller with a list of values does not go back and
// forth for each of them.
struct TambFieldOut {
  int field;
  void* out;   // as getField's out
  int rc = 0;  // this field's result, as getField's
};
struct TambFieldIn {
  int field;
  const void* value;  // as setField's value
};
// Reads every listed field, in order, each result into its rc. 0, or the
// code of the document lock (no field read).
int getFields(int lockMode, TambXML* xml, std::span<TambFieldOut> fields, LogHandle log);
// Writes the listed fields in order and stops at the first that fails (the
// fields before it stay written). 0, that field's code, or the lock's.
int setFields(int lockMode, TambXML* xml, std::span<const TambFieldIn> fields, LogHandle log);

// Typed accessors to put in element tables. The element is the first of its
// name in document order from the root (root included). A setter replaces
// that element in place by a new one holding only the value's literal text,
// or appends one to the root when there is none; a document without root is
// left unchanged (0). A text that XML cannot hold (xmldoc/xml_chars.h) is
// refused with -3640 and the document left as it was.
int getTextField(TambXML* xml, const char* name, void* out /* char** */, LogHandle log);
int setTextField(TambXML* xml, const char* name, const void* value /* const char* */, LogHandle log);
int getInt32Field(TambXML* xml, const char* name, void* out /* int32_t* */, LogHandle log);
int setInt32Field(TambXML* xml, const char* name, const void* value /* const int32_t* */, LogHandle log);
int getUInt64Field(TambXML* xml, const char* name, void* out /* uint64_t* */, LogHandle log);
int setUInt64Field(TambXML* xml, const char* name, const void* value /* const uint64_t* */, LogHandle log);
int getUInt32Field(TambXML* xml, const char* name, void* out /* uint32_t* */, LogHandle log);
int setUInt32Field(TambXML* xml, const char* name, const void* value /* const uint32_t* */, LogHandle log);
int getUInt16Field(TambXML* xml, const char* name, void* out /* uint16_t* */, LogHandle log);
int setUInt16Field(TambXML* xml, const char* name, const void* value /* const uint16_t* */, LogHandle log);
// Any other number type: its text conversion (xmldoc/xml_conversions.h)
// plugged into the same accessor, e.g. getNumberField<int64_t, textToInt64>.
template <class T, int (*Parse)(const char*, T*, LogHandle)>
int getNumberField(TambXML* xml, const char* name, void* out, LogHandle log);
template <class T, int (*Format)(T, char**, LogHandle)>
int setNumberField(TambXML* xml, const char* name, const void* value, LogHandle log);

// --- XML helpers ------------------------------------------------------------

// Depth-first, pre-order search for the first node whose (local) name is
// name, starting at start; scanSiblings also walks start's later siblings.
// 0 with *out set, or -6003 with *out null.
int findElement(bool scanSiblings, xmlNode* start, const char* name, xmlNode** out, LogHandle log);
// findElement from the document's root element. A document without root:
// 0 with *out null.
int findElementInDocument(xmlDoc* doc, const char* name, xmlNode** out, LogHandle log);
// The text of the first element with that name at or below start (the root
// when start is null): its direct text and CDATA children, entity references
// resolved. 0 with *out set; -6003 when missing or without child nodes; 0
// with *out null for a document without root; -6000.
int getElementText(xmlDoc* doc, xmlNode* start, const char* name, char** out, LogHandle log);
// getElementText that never leaves a partial result behind on failure.
int getXmlString(char** out, const char* name, xmlDoc* doc, xmlNode* start, LogHandle log);
// Parses length bytes of text (document name "orva.xml", no parser options).
// 0 or -6008.
int readXmlBuffer(const char* text, size_t length, xmlDoc** out, LogHandle log);
// Whole document with XML declaration, UTF-8, indented. *length excludes the
// terminating NUL. 0, or -6000 when memory runs out.
int serializeXml(xmlDoc* doc, char** out, size_t* length, LogHandle log);

// The field accessors also come in these forms over a bare document, for
// callers that hold a document outside a TambXML.
int getDocumentText(xmlDoc* doc, const char* name, char** out, LogHandle log);
int setDocumentText(xmlDoc* doc, const char* name, const char* value, LogHandle log);

template <class T, int (*Parse)(const char*, T*, LogHandle)>
int getNumberField(TambXML* xml, const char* name, void* out, LogHandle log) {
  char* text = nullptr;
  int rc = getDocumentText(xml->doc.get(), name, &text, log);
  if (rc != 0) return rc;
  T v{};
  rc = Parse(text, &v, log);
  std::free(text);
  if (rc == 0) *static_cast<T*>(out) = v;
  return rc;
}

template <class T, int (*Format)(T, char**, LogHandle)>
int setNumberField(TambXML* xml, const char* name, const void* value, LogHandle log) {
  char* text = nullptr;
  int rc = Format(*static_cast<const T*>(value), &text, log);
  if (rc != 0) return rc;
  rc = setDocumentText(xml->doc.get(), name, text, log);
  std::free(text);
  return rc;
}
