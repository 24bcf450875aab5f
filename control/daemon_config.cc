#include "control/daemon_config.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/mem_pool.h"
#include "common/daemon_contract.h"
#include "common/file_io.h"
#include "common/locked_file.h"
#include "common/result_code.h"
#include "common/secret.h"
#include "runtime/trace.h"
#include "xmldoc/tamb_xml.h"

namespace {

constexpr mode_t kConfMode = 0600;  // the file holds the proxy password

// Built from its rows' own count, so that a forgotten row does not compile.
constexpr std::array<TambElement, CONF_FIELD_COUNT> kConfigTable = std::to_array<TambElement>({
    {"backlog", getUInt32Field, setUInt32Field},
    {"encryptMode", getUInt16Field, setUInt16Field},
    {"logLevel", getUInt16Field, setUInt16Field},
    {"logQLen", getUInt32Field, setUInt32Field},
    {"logMax", getUInt32Field, setUInt32Field},
    {"ioMin", getUInt32Field, setUInt32Field},
    {"ioMax", getUInt32Field, setUInt32Field},
    {"workMin", getUInt32Field, setUInt32Field},
    {"workMax", getUInt32Field, setUInt32Field},
    {"masterDaemon", getUInt16Field, setUInt16Field},
    {"daemonize", getTextField, setTextField},
    {"workDir", getTextField, setTextField},
    {"daemonPort", getTextField, setTextField},
    {"proxyIP", getTextField, setTextField},
    {"proxyPort", getTextField, setTextField},
    {"proxyUser", getTextField, setTextField},
    {"proxyPass", getTextField, setTextField},
});

// How a setting read from the file enters the record.
enum class Read : uint8_t {
  Never,      // workDir: written, never read
  Number,     // applied when read without error, else the record keeps its value
  WhileZero,  // logLevel: as Number, but only while the record's is 0
  KeepUnset,  // daemonPort: the placeholder or a missing element keeps the record's text
  ClearUnset, // proxy texts: the placeholder or a missing element makes the text absent
};

// The settings the front end reads and writes, in the order of a file
// written from scratch; each is a number or a text of the record.
struct Setting {
  int field;
  int32_t Dargs::*number;
  char* Dargs::*text;
  Read read;
};
constexpr Setting kSettings[] = {
    {CONF_BACKLOG, &Dargs::backlog, nullptr, Read::Number},
    {CONF_LOG_LEVEL, &Dargs::logLevel, nullptr, Read::WhileZero},
    {CONF_LOG_MAX, &Dargs::logMax, nullptr, Read::Number},
    {CONF_LOG_QLEN, &Dargs::logQLen, nullptr, Read::Number},
    {CONF_IO_MIN, &Dargs::ioMin, nullptr, Read::Number},
    {CONF_IO_MAX, &Dargs::ioMax, nullptr, Read::Number},
    {CONF_WORK_MIN, &Dargs::workMin, nullptr, Read::Number},
    {CONF_WORK_MAX, &Dargs::workMax, nullptr, Read::Number},
    {CONF_WORK_DIR, nullptr, &Dargs::workDir, Read::Never},
    {CONF_DAEMON_PORT, nullptr, &Dargs::daemonPort, Read::KeepUnset},
    {CONF_PROXY_IP, nullptr, &Dargs::proxyIP, Read::ClearUnset},
    {CONF_PROXY_PORT, nullptr, &Dargs::proxyPort, Read::ClearUnset},
    {CONF_PROXY_PASS, nullptr, &Dargs::proxyPass, Read::ClearUnset},
    {CONF_PROXY_USER, nullptr, &Dargs::proxyUser, Read::ClearUnset},
};
constexpr size_t kSettingCount = std::size(kSettings);
static_assert(CONF_FIELD_COUNT <= 32, "Dargs::given has one bit per field");

bool given(const Dargs* d, int field) { return (d->given >> field) & 1u; }

bool isUnset(const char* v) { return std::string_view(v).starts_with(daemon_contract::kUnsetValue); }

bool isSecret(const Setting& s) { return s.field == CONF_PROXY_PASS; }

bool is16Bit(const Setting& s) { return kConfigTable[s.field].get == getUInt16Field; }

// Frees a text of setting s, wiping the secret one first.
void dropText(const Setting& s, char* text) {
  if (isSecret(s)) wipeText(text);
  std::free(text);
}

// The settings as one read of the document gave them, in kSettings order.
// A text not taken into a record is dropped with the batch.
struct ReadSettings {
  struct Value {
    int rc = RC_XML_LOOKUP;  // not read: as missing
    char* text = nullptr;
    uint32_t u32 = 0;
    uint16_t u16 = 0;
  };
  Value values[kSettingCount];

  ReadSettings() = default;
  ReadSettings(const ReadSettings&) = delete;
  ReadSettings& operator=(const ReadSettings&) = delete;
  ~ReadSettings() {
    for (size_t i = 0; i < kSettingCount; ++i)
      if (values[i].text) dropText(kSettings[i], values[i].text);
  }
};

// Reads every setting the front end reads (logLevel only when asked) from
// the document conf holds, in one pass under the document lock the caller
// holds.
void readSettings(TambXML* conf, bool logLevelToo, ReadSettings* out, LogHandle log) {
  TambFieldOut fields[kSettingCount];
  size_t slotOf[kSettingCount];
  size_t n = 0;
  for (size_t i = 0; i < kSettingCount; ++i) {
    const Setting& s = kSettings[i];
    if (s.read == Read::Never || (s.read == Read::WhileZero && !logLevelToo)) continue;
    ReadSettings::Value& v = out->values[i];
    void* slot = s.text ? static_cast<void*>(&v.text) : is16Bit(s) ? static_cast<void*>(&v.u16) : &v.u32;
    fields[n] = {s.field, slot};
    slotOf[n++] = i;
  }
  (void)getFields(TAMB_CALLER_HOLDS_LOCK, conf, {fields, n}, log);  // the caller holds the lock: no lock failure
  for (size_t k = 0; k < n; ++k) out->values[slotOf[k]].rc = fields[k].rc;
}

// Fills the record from the document conf holds.
void takeValues(Dargs* d, TambXML* conf, LogHandle log) {
  ReadSettings read;
  readSettings(conf, d->logLevel == 0, &read, log);
  for (size_t i = 0; i < kSettingCount; ++i) {
    const Setting& s = kSettings[i];
    ReadSettings::Value& v = read.values[i];
    if (s.read == Read::Never) continue;
    if (!s.text) {
      if (v.rc == 0) d->*s.number = is16Bit(s) ? v.u16 : static_cast<int32_t>(v.u32);
      continue;
    }
    char*& slot = d->*s.text;
    if (v.rc == 0 && !isUnset(v.text)) {
      dropText(s, slot);
      slot = std::exchange(v.text, nullptr);
    } else if (s.read == Read::ClearUnset) {
      dropText(s, slot);
      slot = nullptr;
    }
  }
}

// What the open found of a rewrite in place that a killed run left
// unfinished. The log is not open yet at start-up (the file is read before
// the command line), so syslog, as for the file's other failures, and
// standard error, since the file changed under whoever runs this.
void reportRecovery(const std::string& path, const RecoveryReport& r) {
  using Outcome = RecoveryReport::Outcome;
  switch (r.outcome) {
    case Outcome::RolledBack:
      syslog(LOG_WARNING, "orvaControl: %s: rewrite cut short by an earlier run undone", path.c_str());
      std::fprintf(stderr,
                   "orvaControl: %s: a rewrite cut short by an earlier run was undone; the file holds its text "
                   "from before that run again\n",
                   path.c_str());
      break;
    case Outcome::Failed:
      syslog(LOG_ERR, "orvaControl: %s: rewrite cut short by an earlier run not undone (%d)", path.c_str(), r.cause);
      std::fprintf(stderr,
                   "orvaControl: %s: a rewrite cut short by an earlier run could not be undone: %s; the file is "
                   "not read\n",
                   path.c_str(), std::strerror(r.cause));
      break;
    case Outcome::Stale:
      syslog(LOG_NOTICE, "orvaControl: %s: journal of a rewrite cut short removed; the file changed since", path.c_str());
      break;
    case Outcome::None:
    case Outcome::Cleared:
      break;
  }
}

// A rewrite in place refused for want of a safe journal: a new failure
// line, always (the action's result code alone would not say why).
void reportJournalRefusal(const std::string& path, const char* journalDir, const ReplaceReport& r) {
  if (!r.inPlace || (r.journalCause == 0 && !r.journalUntrusted)) return;
  std::fprintf(stderr, "orvaControl: %s: not rewritten in place: %s cannot hold the journal that makes it safe (%s)\n",
               path.c_str(), journalDir,
               r.journalUntrusted ? "it must be a directory of this user's alone, mode 0700, not a link"
                                  : std::strerror(r.journalCause));
}

// The file object's path and journal; 0 or -5004.
int pointAtFile(Dargs* d) {
  try {
    if (d->conf->path.empty()) d->conf->path = d->confPath;
    d->conf->journalDir = d->journalDir ? d->journalDir : "";
  } catch (const std::bad_alloc&) {
    return RC_DAEMON_MEMORY;
  }
  return 0;
}

}  // namespace

const TambElement* daemonConfigTable() { return kConfigTable.data(); }

Dargs::~Dargs() {
  wipeText(proxyPass);
  for (char* s : {daemonPort, controlPort, workDir, proxyIP, proxyPort, proxyPass, proxyUser}) std::free(s);
  freeTambXML(conf, nullptr);
  memPoolDestroy(&pool, nullptr);
}

int createDargs(Dargs** dargs, LogHandle log) {
  ORVA_TRACE_IN(log);
  *dargs = nullptr;
  auto* d = new (std::nothrow) Dargs;
  if (!d) {
    return ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
  }
  if (memPoolCreate(&d->pool, nullptr, 0, log) != 0) {
    delete d;
    return ORVA_TRACE_EXIT(log, RC_DAEMON_THREAD_MUTEX);
  }
  d->daemonPort = strdup("16700");
  d->controlPort = strdup(daemon_contract::kControlPortText);
  d->workDir = strdup("/etc/orvantide/");
  if (!d->daemonPort || !d->controlPort || !d->workDir) {
    delete d;
    return ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
  }
  int rc = createTambXML(&d->conf, log);
  if (rc != 0) {
    delete d;
    return ORVA_TRACE_EXIT(log, rc);
  }
  setTambXMLTable(d->conf, kConfigTable.data(), kConfigTable.size());
  d->conf->createMode = kConfMode;
  *dargs = d;
  return ORVA_TRACE_EXIT(log, 0);
}

void freeDargs(Dargs* dargs) { delete dargs; }

int readDaemonConfig(Dargs* d, LogHandle log) {
  ORVA_TRACE_IN(log);
  TambXML* conf = d->conf;
  conf->path.clear();
  if (pointAtFile(d) != 0) return ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
  // A missing file means the defaults: no lock is taken and nothing is
  // created. Whether an existing file is empty is judged under its lock.
  struct stat st {};
  if (::stat(conf->path.c_str(), &st) != 0) {
    syslog(LOG_ERR, "RelayHarbourd: Conf file missing(%d)", -1);
    ORVA_TRACE_MSG(LVL_EXIT | LVL_WARNING, log, "%s: %d - no configuration file");
    return 0;
  }
  int rc = lockTambDocument(conf, log);
  if (rc != 0) return ORVA_TRACE_EXIT(log, rc);
  rc = lockTambXML(conf, log);
  reportRecovery(conf->path, conf->file.lastRecovery());
  if (rc != 0) {
    unlockTambDocument(conf, log);
    syslog(LOG_ERR, "RelayHarbourd: Conf file lock failed(%d)", rc);
    return ORVA_TRACE_EXIT(log, rc);
  }
  // Size, not disk blocks: a small file kept inline in its inode occupies no
  // blocks.
  if (::fstat(conf->file.fd(), &st) == 0 && st.st_size == 0) {
    unlockTambXML(conf, log);
    unlockTambDocument(conf, log);
    syslog(LOG_ERR, "RelayHarbourd: Conf file missing(%d)", 0);
    ORVA_TRACE_MSG(LVL_EXIT | LVL_WARNING, log, "%s: %d - empty configuration file");
    return 0;
  }
  rc = readTambXML(conf, log);
  unlockTambXML(conf, log);
  if (rc != 0) {
    unlockTambDocument(conf, log);
    syslog(LOG_ERR, "RelayHarbourd: Conf file read failed(%d)", rc);
    return ORVA_TRACE_EXIT(log, rc);
  }

  takeValues(d, conf, log);
  unlockTambDocument(conf, log);
  return ORVA_TRACE_EXIT(log, 0);
}

int settingField(const Dargs* d, const void* member) {
  for (const Setting& s : kSettings) {
    const void* at = s.number ? static_cast<const void*>(&(d->*s.number)) : static_cast<const void*>(&(d->*s.text));
    if (at == member) return s.field;
  }
  return -1;
}

void markSettingGiven(Dargs* d, const void* member) {
  if (int field = settingField(d, member); field >= 0) d->given |= 1u << field;
}

int fileSetting(Dargs* d, int field, bool secret, FileSetting* out, LogHandle log) {
  *out = FileSetting{};
  if (field < 0 || field >= CONF_FIELD_COUNT) return RC_INVALID_PARAM;
  const TambElement& row = kConfigTable[field];
  out->isText = row.get == getTextField;
  if (out->isText) {
    char* v = nullptr;
    int rc = getField(TAMB_TAKE_LOCK, d->conf, field, &v, log);
    if (rc == 0 && !isUnset(v)) {
      out->present = true;
      if (!secret) {
        try {
          out->text = v;
        } catch (const std::bad_alloc&) {
          rc = RC_DAEMON_MEMORY;
        }
      }
    }
    if (v && secret) wipeText(v);
    std::free(v);
    return rc == RC_DAEMON_MEMORY ? rc : 0;
  }
  int rc;
  if (row.get == getUInt16Field) {
    uint16_t v = 0;
    rc = getField(TAMB_TAKE_LOCK, d->conf, field, &v, log);
    out->number = v;
  } else {
    rc = getField(TAMB_TAKE_LOCK, d->conf, field, &out->number, log);
  }
  out->present = rc == 0;
  if (!out->present) out->number = 0;
  return 0;
}

namespace {

// Sets every written element, in the order of a file written from scratch,
// in one pass under the document lock the caller holds. 0 or the first
// failing code (the elements after it are left as they were).
int setAll(Dargs* d, LogHandle log) {
  TambFieldIn fields[kSettingCount];
  uint32_t u32[kSettingCount];
  uint16_t u16[kSettingCount];
  for (size_t i = 0; i < kSettingCount; ++i) {
    const Setting& s = kSettings[i];
    const void* value;
    if (s.text) {
      const char* v = d->*s.text;
      value = v ? v : daemon_contract::kUnsetValue;
    } else if (is16Bit(s)) {
      u16[i] = static_cast<uint16_t>(d->*s.number);
      value = &u16[i];
    } else {
      u32[i] = static_cast<uint32_t>(d->*s.number);
      value = &u32[i];
    }
    fields[i] = {s.field, value};
  }
  return setFields(TAMB_CALLER_HOLDS_LOCK, d->conf, fields, log);
}

// The file still holds the text the document was parsed from (or last
// written as): the document stands for it, and a large file is not parsed
// twice.
bool unchangedSinceRead(TambXML* conf) {
  if (!conf->doc || conf->text.empty()) return false;
  std::string now;
  if (readAllAt(conf->file.fd(), 0, &now, conf->text.size()) != 0 || now.size() > conf->text.size()) return false;
  // The text ends at its first NUL, as readTambXML takes it.
  now.resize(std::strlen(now.c_str()));
  return now == conf->text;
}

// Reads the locked file again: another writer may have changed it since
// start-up. The settings not given on the command line take the values a
// start-up read of the file as it is now would give (a fresh record, filled
// from it); workDir is never read. A missing or empty file gives a new
// document. 0, the code of the read, or -5004.
int rereadLocked(Dargs* d, LogHandle log) {
  TambXML* conf = d->conf;
  struct stat st {};
  // Not open: a dry run found no file, which a write would create empty.
  if (conf->file.isOpen() && ::fstat(conf->file.fd(), &st) != 0) return RC_XML_READ;
  if (st.st_size == 0) {
    conf->doc.reset();
    conf->text.clear();
  } else if (!unchangedSinceRead(conf)) {
    int rc = readTambXML(conf, log);
    if (rc != 0) return rc;
  }
  Dargs* now = nullptr;
  int rc = createDargs(&now, log);
  if (rc != 0) return rc;
  if (conf->doc) takeValues(now, conf, log);
  for (const Setting& s : kSettings) {
    if (given(d, s.field) || s.field == CONF_WORK_DIR) continue;
    if (s.text)
      std::swap(d->*s.text, now->*s.text);  // the old text goes (wiped) with now
    else
      d->*s.number = now->*s.number;
  }
  freeDargs(now);
  return 0;
}

}  // namespace

int writeDaemonConfig(Dargs* d, LogHandle log) {
  ConfigWrite w;
  return writeDaemonConfig(d, &w, log);
}

namespace {

// Whether the text the document serialises to differs from the file's.
// 0 or -6009.
int differsFromFile(TambXML* conf, bool* changed, LogHandle log) {
  char* out = nullptr;
  size_t len = 0;
  if (!conf->doc || serializeXml(conf->doc.get(), &out, &len, log) != 0) return RC_XML_WRITE;
  *changed = std::string_view(out, len) != conf->text;
  std::free(out);
  return 0;
}

}  // namespace

int writeDaemonConfig(Dargs* d, ConfigWrite* w, LogHandle log) {
  ORVA_TRACE_IN(log);
  w->changed = false;
  w->written = false;
  TambXML* conf = d->conf;
  if (pointAtFile(d) != 0) return ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
  int rc = lockTambDocument(conf, log);
  if (rc != 0) return ORVA_TRACE_EXIT(log, rc);
  // A dry run creates nothing: a missing file is merged as the empty one a
  // write would create, without a lock on it (there is nothing to hold).
  struct stat st {};
  const bool lock = !w->dryRun || ::stat(conf->path.c_str(), &st) == 0 || errno != ENOENT;
  conf->mayCreate = !w->dryRun;
  rc = lock ? lockTambXML(conf, log) : 0;
  conf->mayCreate = true;
  if (lock) reportRecovery(conf->path, conf->file.lastRecovery());
  if (rc != 0) {
    syslog(LOG_ERR, "RelayHarbourd: Config file create failed (%d)", rc);
    unlockTambDocument(conf, log);
    return ORVA_TRACE_EXIT(log, rc);
  }
  // A file that cannot be read is not overwritten with what we make of it.
  rc = rereadLocked(d, log);
  if (rc == 0 && !conf->doc) {
    XmlDocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    xmlNode* root = doc ? xmlNewDocNode(doc.get(), nullptr, reinterpret_cast<const xmlChar*>("orvaConfig"), nullptr)
                        : nullptr;
    if (!root) {
      if (lock) unlockTambXML(conf, log);
      unlockTambDocument(conf, log);
      return ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
    }
    xmlDocSetRootElement(doc.get(), root);
    conf->doc = std::move(doc);
  }
  // A setting that could not be put into the document would be lost without
  // a word if the file were written anyway.
  if (rc == 0) rc = setAll(d, log);
  // Whether the file's bytes change: the text it holds now against the one
  // the document makes (the same serialisation the write uses).
  if (rc == 0 && w->dryRun) rc = differsFromFile(conf, &w->changed, log);
  if (rc == 0 && !w->dryRun) {
    std::string before = std::move(conf->text);  // the write puts the new text there
    rc = writeTambXML(conf, log);
    if (rc != 0) reportJournalRefusal(conf->path, d->journalDir, conf->file.lastReplace());
    w->written = rc == 0;
    w->changed = w->written && conf->text != before;
    if (!w->written) conf->text = std::move(before);  // the file still holds it
  }
  if (lock) unlockTambXML(conf, log);
  if (rc != 0) syslog(LOG_ERR, "RelayHarbourd: Config file create failed (%d)", rc);
  unlockTambDocument(conf, log);
  return ORVA_TRACE_EXIT(log, rc);
}
