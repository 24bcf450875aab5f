#include "control/daemon_config.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/mem_pool.h"
#include "common/result_code.h"
#include "common/trace.h"
#include "orvasoap/tamb_xml.h"

namespace {

// Exit records here have always shown the code after a blank.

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

void wipe(char* s) {
  if (s) explicit_bzero(s, std::strlen(s));
}

bool isUnset(const char* v) { return std::strncmp(v, kUnsetValue, std::strlen(kUnsetValue)) == 0; }

// Text settings: a value that is not the placeholder replaces the record's;
// otherwise keepWhenUnset decides between keeping it and making it absent.
void takeText(Dargs* d, int field, char** slot, bool keepWhenUnset, bool secret, LogHandle log) {
  char* v = nullptr;
  int rc = getField(TAMB_CALLER_HOLDS_LOCK, d->conf, field, &v, log);
  if (rc == 0 && !isUnset(v)) {
    if (secret) wipe(*slot);
    std::free(*slot);
    *slot = v;
    return;
  }
  if (v) {
    if (secret) wipe(v);
    std::free(v);
  }
  if (!keepWhenUnset) {
    if (secret) wipe(*slot);
    std::free(*slot);
    *slot = nullptr;
  }
}

void takeNumber(Dargs* d, int field, int32_t* slot, LogHandle log) {
  uint32_t v = 0;
  if (getField(TAMB_CALLER_HOLDS_LOCK, d->conf, field, &v, log) == 0) *slot = static_cast<int32_t>(v);
}

}  // namespace

const TambElement* daemonConfigTable() { return kConfigTable; }

Dargs::~Dargs() {
  wipe(proxyPass);
  for (char* s : {daemonPort, controlPort, workDir, proxyIP, proxyPort, proxyPass, proxyUser}) std::free(s);
  freeTambXML(conf, nullptr);
  memPoolDestroy(&pool, nullptr);
}

int createDargs(Dargs** dargs, LogHandle log) {
  ORVA_TRACE_IN(log);
  *dargs = nullptr;
  auto* d = new (std::nothrow) Dargs;
  if (!d) {
    ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
    return RC_DAEMON_MEMORY;
  }
  if (memPoolCreate(&d->pool, nullptr, 0, log) != 0) {
    delete d;
    ORVA_TRACE_EXIT(log, RC_DAEMON_THREAD_MUTEX);
    return RC_DAEMON_THREAD_MUTEX;
  }
  d->daemonPort = strdup("16700");
  d->controlPort = strdup("16699");
  d->workDir = strdup("/etc/orvantide/");
  if (!d->daemonPort || !d->controlPort || !d->workDir) {
    delete d;
    ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
    return RC_DAEMON_MEMORY;
  }
  int rc = createTambXML(&d->conf, log);
  if (rc != 0) {
    delete d;
    ORVA_TRACE_EXIT(log, rc);
    return rc;
  }
  setTambXMLTable(d->conf, kConfigTable, CONF_FIELD_COUNT);
  d->conf->createMode = kConfMode;
  *dargs = d;
  ORVA_TRACE_EXIT(log, 0);
  return 0;
}

void freeDargs(Dargs* dargs) { delete dargs; }

int readDaemonConfig(Dargs* d, LogHandle log) {
  ORVA_TRACE_IN(log);
  TambXML* conf = d->conf;
  try {
    conf->path = d->confPath;
  } catch (const std::bad_alloc&) {
    ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
    return RC_DAEMON_MEMORY;
  }
  // A missing file means the defaults: no lock is taken and nothing is
  // created. Whether an existing file is empty is judged under its lock.
  struct stat st {};
  if (::stat(conf->path.c_str(), &st) != 0) {
    syslog(LOG_ERR, "RelayHarbourd: Conf file missing(%d)", -1);
    (void)logMessage(LVL_EXIT | LVL_WARNING, log, "%s: %d - no configuration file", __FILE_NAME__, __LINE__);
    return 0;
  }
  int rc = lockTambDocument(conf, log);
  if (rc != 0) return ORVA_TRACE_EXIT(log, rc);
  rc = lockTambXML(conf, log);
  if (rc != 0) {
    unlockTambDocument(conf, log);
    syslog(LOG_ERR, "RelayHarbourd: Conf file lock failed(%d)", rc);
    ORVA_TRACE_EXIT(log, rc);
    return rc;
  }
  // Size, not disk blocks: a small file kept inline in its inode occupies no
  // blocks.
  if (::fstat(conf->file.fd(), &st) == 0 && st.st_size == 0) {
    unlockTambXML(conf, log);
    unlockTambDocument(conf, log);
    syslog(LOG_ERR, "RelayHarbourd: Conf file missing(%d)", 0);
    (void)logMessage(LVL_EXIT | LVL_WARNING, log, "%s: %d - empty configuration file", __FILE_NAME__, __LINE__);
    return 0;
  }
  rc = readTambXML(conf, log);
  unlockTambXML(conf, log);
  if (rc != 0) {
    unlockTambDocument(conf, log);
    syslog(LOG_ERR, "RelayHarbourd: Conf file read failed(%d)", rc);
    ORVA_TRACE_EXIT(log, rc);
    return rc;
  }

  takeText(d, CONF_DAEMON_PORT, &d->daemonPort, true, false, log);
  takeText(d, CONF_PROXY_IP, &d->proxyIP, false, false, log);
  takeText(d, CONF_PROXY_PORT, &d->proxyPort, false, false, log);
  takeText(d, CONF_PROXY_USER, &d->proxyUser, false, false, log);
  takeText(d, CONF_PROXY_PASS, &d->proxyPass, false, true, log);
  if (d->logLevel == 0) {
    uint16_t level = 0;
    if (getField(TAMB_CALLER_HOLDS_LOCK, conf, CONF_LOG_LEVEL, &level, log) == 0) d->logLevel = level;
  }
  takeNumber(d, CONF_LOG_QLEN, &d->logQLen, log);
  takeNumber(d, CONF_LOG_MAX, &d->logMax, log);
  takeNumber(d, CONF_BACKLOG, &d->backlog, log);
  takeNumber(d, CONF_IO_MIN, &d->ioMin, log);
  takeNumber(d, CONF_IO_MAX, &d->ioMax, log);
  takeNumber(d, CONF_WORK_MIN, &d->workMin, log);
  takeNumber(d, CONF_WORK_MAX, &d->workMax, log);
  unlockTambDocument(conf, log);
  ORVA_TRACE_EXIT(log, 0);
  return 0;
}

namespace {

// Sets every written element, in the order of a file written from scratch.
// Returns the first failing code.
int setAll(Dargs* d, LogHandle log) {
  struct Num {
    int field;
    int32_t value;
  };
  const Num nums[] = {{CONF_BACKLOG, d->backlog}, {CONF_LOG_LEVEL, d->logLevel}, {CONF_LOG_MAX, d->logMax},
                      {CONF_LOG_QLEN, d->logQLen}, {CONF_IO_MIN, d->ioMin},       {CONF_IO_MAX, d->ioMax},
                      {CONF_WORK_MIN, d->workMin}, {CONF_WORK_MAX, d->workMax}};
  struct Text {
    int field;
    const char* value;
  };
  const Text texts[] = {{CONF_WORK_DIR, d->workDir},     {CONF_DAEMON_PORT, d->daemonPort},
                        {CONF_PROXY_IP, d->proxyIP},     {CONF_PROXY_PORT, d->proxyPort},
                        {CONF_PROXY_PASS, d->proxyPass}, {CONF_PROXY_USER, d->proxyUser}};
  int first = 0;
  for (const Num& n : nums) {
    int rc;
    if (n.field == CONF_LOG_LEVEL) {
      uint16_t v = static_cast<uint16_t>(n.value);
      rc = setField(TAMB_CALLER_HOLDS_LOCK, d->conf, n.field, &v, log);
    } else {
      uint32_t v = static_cast<uint32_t>(n.value);
      rc = setField(TAMB_CALLER_HOLDS_LOCK, d->conf, n.field, &v, log);
    }
    if (rc != 0 && first == 0) first = rc;
  }
  for (const Text& t : texts) {
    int rc = setField(TAMB_CALLER_HOLDS_LOCK, d->conf, t.field, t.value ? t.value : kUnsetValue, log);
    if (rc != 0 && first == 0) first = rc;
  }
  return first;
}

}  // namespace

int writeDaemonConfig(Dargs* d, LogHandle log) {
  ORVA_TRACE_IN(log);
  TambXML* conf = d->conf;
  int rc = lockTambDocument(conf, log);
  if (rc != 0) return ORVA_TRACE_EXIT(log, rc);
  if (!conf->doc) {
    XmlDocPtr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    xmlNode* root = doc ? xmlNewDocNode(doc.get(), nullptr, reinterpret_cast<const xmlChar*>("orvaConfig"), nullptr)
                        : nullptr;
    if (!root) {
      unlockTambDocument(conf, log);
      ORVA_TRACE_EXIT(log, RC_DAEMON_MEMORY);
      return RC_DAEMON_MEMORY;
    }
    xmlDocSetRootElement(doc.get(), root);
    conf->doc = std::move(doc);
  }
  // A setting that could not be put into the document would be lost without
  // a word if the file were written anyway.
  rc = setAll(d, log);
  if (rc == 0 && conf->path.empty()) {
    try {
      conf->path = d->confPath;
    } catch (const std::bad_alloc&) {
      rc = RC_DAEMON_MEMORY;
    }
  }
  if (rc == 0) rc = lockTambXML(conf, log);
  if (rc == 0) {
    rc = writeTambXML(conf, log);
    unlockTambXML(conf, log);
  }
  if (rc != 0) syslog(LOG_ERR, "RelayHarbourd: Config file create failed (%d)", rc);
  unlockTambDocument(conf, log);
  ORVA_TRACE_EXIT(log, rc);
  return rc;
}
