#include "control/daemon_config.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/mem_pool.h"
#include "common/locked_file.h"
#include "common/result_code.h"
#include "common/secret.h"
#include "runtime/trace.h"
#include "xmldoc/tamb_xml.h"

namespace {

constexpr mode_t kConfMode = 0600;  // the file holds the proxy password

const TambElement kConfigTable[CONF_FIELD_COUNT] = {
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
};

// The settings the front end writes, in the order of a file written from
// scratch; each is a number or a text of the record. workDir is written,
// never read, and has no option.
struct Setting {
  int field;
  int32_t Dargs::*number;
  char* Dargs::*text;
};
constexpr Setting kSettings[] = {
    {CONF_BACKLOG, &Dargs::backlog, nullptr},      {CONF_LOG_LEVEL, &Dargs::logLevel, nullptr},
    {CONF_LOG_MAX, &Dargs::logMax, nullptr},       {CONF_LOG_QLEN, &Dargs::logQLen, nullptr},
    {CONF_IO_MIN, &Dargs::ioMin, nullptr},         {CONF_IO_MAX, &Dargs::ioMax, nullptr},
    {CONF_WORK_MIN, &Dargs::workMin, nullptr},     {CONF_WORK_MAX, &Dargs::workMax, nullptr},
    {CONF_WORK_DIR, nullptr, &Dargs::workDir},     {CONF_DAEMON_PORT, nullptr, &Dargs::daemonPort},
    {CONF_PROXY_IP, nullptr, &Dargs::proxyIP},     {CONF_PROXY_PORT, nullptr, &Dargs::proxyPort},
    {CONF_PROXY_PASS, nullptr, &Dargs::proxyPass}, {CONF_PROXY_USER, nullptr, &Dargs::proxyUser},
};
static_assert(CONF_FIELD_COUNT <= 32, "Dargs::given has one bit per field");

bool given(const Dargs* d, int field) { return (d->given >> field) & 1u; }

bool isUnset(const char* v) { return std::strncmp(v, kUnsetValue, std::strlen(kUnsetValue)) == 0; }

// Text settings: a value that is not the placeholder replaces the record's;
// otherwise keepWhenUnset decides between keeping it and making it absent.
void takeText(TambXML* conf, int field, char** slot, bool keepWhenUnset, bool secret, LogHandle log) {
  char* v = nullptr;
  int rc = getField(TAMB_CALLER_HOLDS_LOCK, conf, field, &v, log);
  if (rc == 0 && !isUnset(v)) {
    if (secret) wipeText(*slot);
    std::free(*slot);
    *slot = v;
    return;
  }
  if (v) {
    if (secret) wipeText(v);
    std::free(v);
  }
  if (!keepWhenUnset) {
    if (secret) wipeText(*slot);
    std::free(*slot);
    *slot = nullptr;
  }
}

void takeNumber(TambXML* conf, int field, int32_t* slot, LogHandle log) {
  uint32_t v = 0;
  if (getField(TAMB_CALLER_HOLDS_LOCK, conf, field, &v, log) == 0) *slot = static_cast<int32_t>(v);
}

// Fills the record from the document conf holds.
void takeValues(Dargs* d, TambXML* conf, LogHandle log) {
  takeText(conf, CONF_DAEMON_PORT, &d->daemonPort, true, false, log);
  takeText(conf, CONF_PROXY_IP, &d->proxyIP, false, false, log);
  takeText(conf, CONF_PROXY_PORT, &d->proxyPort, false, false, log);
  takeText(conf, CONF_PROXY_USER, &d->proxyUser, false, false, log);
  takeText(conf, CONF_PROXY_PASS, &d->proxyPass, false, true, log);
  if (d->logLevel == 0) {
    uint16_t level = 0;
    if (getField(TAMB_CALLER_HOLDS_LOCK, conf, CONF_LOG_LEVEL, &level, log) == 0) d->logLevel = level;
  }
  takeNumber(conf, CONF_LOG_QLEN, &d->logQLen, log);
  takeNumber(conf, CONF_LOG_MAX, &d->logMax, log);
  takeNumber(conf, CONF_BACKLOG, &d->backlog, log);
  takeNumber(conf, CONF_IO_MIN, &d->ioMin, log);
  takeNumber(conf, CONF_IO_MAX, &d->ioMax, log);
  takeNumber(conf, CONF_WORK_MIN, &d->workMin, log);
  takeNumber(conf, CONF_WORK_MAX, &d->workMax, log);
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

const TambElement* daemonConfigTable() { return kConfigTable; }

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
  d->controlPort = strdup("16699");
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
  setTambXMLTable(d->conf, kConfigTable, CONF_FIELD_COUNT);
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

// Sets every written element, in the order of a file written from scratch.
// Returns the first failing code.
int setAll(Dargs* d, LogHandle log) {
  int first = 0;
  for (const Setting& s : kSettings) {
    int rc;
    if (s.text) {
      const char* v = d->*s.text;
      rc = setField(TAMB_CALLER_HOLDS_LOCK, d->conf, s.field, v ? v : kUnsetValue, log);
    } else if (kConfigTable[s.field].set == setUInt16Field) {
      uint16_t v = static_cast<uint16_t>(d->*s.number);
      rc = setField(TAMB_CALLER_HOLDS_LOCK, d->conf, s.field, &v, log);
    } else {
      uint32_t v = static_cast<uint32_t>(d->*s.number);
      rc = setField(TAMB_CALLER_HOLDS_LOCK, d->conf, s.field, &v, log);
    }
    if (rc != 0 && first == 0) first = rc;
  }
  return first;
}

// The file still holds the text the document was parsed from (or last
// written as): the document stands for it, and a large file is not parsed
// twice.
bool unchangedSinceRead(TambXML* conf) {
  if (!conf->doc || conf->text.empty()) return false;
  std::string now;
  try {
    now.reserve(conf->text.size() + 1);
    char buf[8192];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(conf->file.fd(), buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      now.append(buf, static_cast<size_t>(n));
      if (now.size() > conf->text.size()) return false;
      at += n;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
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
  int rc = lockTambDocument(conf, log);
  if (rc != 0) return ORVA_TRACE_EXIT(log, rc);
  if (pointAtFile(d) != 0) {
    unlockTambDocument(conf, log);
    return ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
  }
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
