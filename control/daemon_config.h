// The daemon configuration record (Dargs) and the daemon's XML configuration
// file, read at every start and rewritten by WriteConfig. Every access holds
// the file's exclusive flock, as the daemon does.
#pragma once

#include <apr_pools.h>

#include <cstdint>
#include <string>

#include "runtime/log.h"

struct TambXML;

inline constexpr const char* kDaemonConfigPath = "/etc/orvantide/RelayHarbourd.conf";
// The journal of a rewrite in place (LockedFile::replace): state that must
// outlive a crash, root's alone, and writable when /etc/orvantide is not (a
// read-only directory, a file mounted on its own). Never under logs/:
// sitediag packs that, and the journal holds the proxy password.
inline constexpr const char* kConfigJournalDir = "/var/lib/orvantide";

// Rows of the configuration element table (the field numbers of getField
// and setField on the configuration file object).
enum DaemonConfigField : int {
  CONF_BACKLOG = 0,
  CONF_ENCRYPT_MODE,
  CONF_LOG_LEVEL,
  CONF_LOG_QLEN,
  CONF_LOG_MAX,
  CONF_IO_MIN,
  CONF_IO_MAX,
  CONF_WORK_MIN,
  CONF_WORK_MAX,
  CONF_MASTER_DAEMON,
  CONF_DAEMONIZE,
  CONF_WORK_DIR,
  CONF_DAEMON_PORT,
  CONF_PROXY_IP,
  CONF_PROXY_PORT,
  CONF_PROXY_USER,
  CONF_PROXY_PASS,
  CONF_FIELD_COUNT
};

// Texts are malloc'd and owned by the record (null: absent); replace one by
// freeing the old text. proxyPass is wiped before it is freed.
struct Dargs {
  int32_t backlog = 2000;
  int32_t logQLen = 500;
  int32_t ioMax = 30;
  int32_t ioMin = 2;
  int32_t workMax = 30;
  int32_t workMin = 2;
  int32_t logLevel = 0;  // stored in the file as unsigned 16-bit
  int32_t logMax = 0;
  char* daemonPort = nullptr;   // "16700"
  char* controlPort = nullptr;  // "16699"; never in the file
  char* workDir = nullptr;      // "/etc/orvantide/"; written, never read
  char* proxyIP = nullptr;
  char* proxyPort = nullptr;
  char* proxyPass = nullptr;
  char* proxyUser = nullptr;
  TambXML* conf = nullptr;  // the configuration file
  apr_pool_t* pool = nullptr;
  const char* confPath = kDaemonConfigPath;  // tests point this elsewhere
  const char* journalDir = kConfigJournalDir;  // and this
  // The settings given on this run's command line, one bit (1 << field) per
  // DaemonConfigField: WriteConfig applies these, and only these, over the
  // file as it is when written.
  uint32_t given = 0;

  Dargs() = default;
  Dargs(const Dargs&) = delete;
  Dargs& operator=(const Dargs&) = delete;
  ~Dargs();
};

// Makes the record with its defaults and its file object (with the
// configuration element table). 0, -5004 (memory), -5018 (pool), or the code
// of createTambXML.
int createDargs(Dargs** dargs, LogHandle log = nullptr);
// Frees the record, its texts, its pool and its file object; null is accepted.
void freeDargs(Dargs* dargs);

// Fills the record from the file. A missing or empty file is no failure (0,
// the record keeps its values). A rewrite in place that a killed run left
// unfinished is undone first, under the lock, and said on standard error
// and to syslog (always: the file changed, whoever runs this should know). Otherwise 0, or the code of the failed lock
// (-6013, -6014, pool) or read (-6008, -6000); each failure also goes to
// syslog.
int readDaemonConfig(Dargs* dargs, LogHandle log = nullptr);
// Writes the record into the file (creating it with mode 0600, since it holds
// the proxy password). Under the file's exclusive lock the file is read
// again, and only the settings given on the command line (Dargs::given) and
// workDir are applied over it; every other setting keeps the file's value as
// it is now, which the record takes too, so that two administrators changing
// different settings at once both keep their change. A single writer writes
// what it read at start-up with its options applied, as before.
// 0, -5004 (new document without root), the code of a field write, of the
// lock (-6013, -6014), of the read (-6008, -6000: the file is left alone) or
// of the write (-6009). A file that cannot be written is also reported to
// syslog.
int writeDaemonConfig(Dargs* dargs, LogHandle log = nullptr);

// What a write did, or with dryRun would do: the file's bytes change
// (changed), the file was written (written; never with dryRun).
struct ConfigWrite {
  bool dryRun = false;
  bool changed = false;
  bool written = false;
};
// writeDaemonConfig, saying what it did. With w->dryRun everything happens
// as for a write (the lock, the read under it, the merge, the checks of every
// value) except the write itself: nothing is created, renamed, journalled or
// written. The same codes.
int writeDaemonConfig(Dargs* dargs, ConfigWrite* w, LogHandle log = nullptr);

// The field (DaemonConfigField) of the setting whose record member is at
// member (&d->backlog, &d->proxyPass...), or -1.
int settingField(const Dargs* dargs, const void* member);

// One setting as the document last read holds it, the way a start-up read
// takes it: present unless the element is missing or empty, the placeholder,
// or not a clean number; a 16-bit number's low 16 bits.
struct FileSetting {
  bool present = false;
  bool isText = false;
  uint32_t number = 0;
  std::string text;  // a present text; never filled for a secret
};
// 0, -3005 (no such field) or -5004.
int fileSetting(Dargs* dargs, int field, bool secret, FileSetting* out, LogHandle log = nullptr);

// Marks the setting whose record member is at member (&d->backlog,
// &d->proxyPass...) as given on the command line; any other address is
// ignored.
void markSettingGiven(Dargs* dargs, const void* member);

// The configuration element table (CONF_FIELD_COUNT rows).
const struct TambElement* daemonConfigTable();
