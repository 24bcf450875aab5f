/*
 * Carries out each daemon operation through one path, runRequest: read the built-in key numbers,
 * build and fill an identification block, wrap it with the operation name, user and password into
 * a request document, fill that document's own fields, and send it with soapExchange using
 * kCodecAesGcm and kTimeoutMs for both time values. The public functions differ only in their
 * Operation, their fields and what they read from the reply. Records live in Record, which frees
 * them through freeFieldRecord on whichever return is taken.
 */
#include "orvasoap/daemon_requests.h"

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "common/result_code.h"
#include "runtime/trace.h"
#include "orvasoap/client_settings.h"
#include "orvasoap/field_record.h"
#include "orvasoap/payload_codec.h"
#include "orvasoap/soap_exchange.h"

namespace {

constexpr long kTimeoutMs = 30000;
constexpr char kLibraryName[] = "DAEMON";

// wireName names the operation both inside the request document and to soapExchange;
// exchangeFailure is only the log text.
struct Operation {
  const char* wireName;
  const char* exchangeFailure;  // logged when the exchange fails
};

constexpr Operation kGetServerVersion{"dGetServerVersion", "Failed SOAP GetDaemonVersion"};
constexpr Operation kGetSystemDateTime{"GetSystemDateTime", "Failed SOAP GetdaemonTimeStamp"};
constexpr Operation kListUser{"dListUser", "Failed SOAP DaemonListUser"};
constexpr Operation kAddUser{"dAddUser", "Failed SOAP DaemonAddUser"};
constexpr Operation kDelUser{"dDeluser", "Failed SOAP DaemonDelUser"};
constexpr Operation kGetDBInfo{"dGetDBInfo", "Failed SOAP DaemonDBInfo"};
constexpr Operation kClearDB{"dClearDB", "Failed SOAP DaemonClearDB"};
constexpr Operation kExportDB{"dExportDB", "Failed SOAP DaemonExportDB"};
constexpr Operation kUploadData{"dUploadData", "Failed SOAP DaemonUploadData"};

struct RecordDeleter {
  void operator()(TambXML* r) const { freeFieldRecord(r, nullptr); }
};
using Record = std::unique_ptr<TambXML, RecordDeleter>;

// A request's own fields; a value is a const char* for a text field, else
// the number's address.
using Fields = std::initializer_list<TambFieldIn>;

// The span points into the caller's brace list, whose array lasts until runRequest returns, so it
// must not be kept past that call.
std::span<const TambFieldIn> all(Fields fields) { return {fields.begin(), fields.size()}; }

// The common request steps. blockFields go into the identification block
// (before clientdate, username and password); requestFields into the request
// document after them. On success *reply holds the reply record.
int runRequest(const Operation& op, Fields blockFields, Fields requestFields, const Endpoint& to, Record* reply,
               LogHandle log) {
  ClientSettings settings;
  int rc = readClientSettings(&settings);
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - built-in settings unavailable");
    return rc;
  }
  TambXML* raw = nullptr;
  rc = createIdentificationBlock(settings.keyNumber1, settings.keyNumber2, &raw, log);
  // Whatever createIdentificationBlock left in raw is owned from here, so it is freed on every
  // return below, a failed build included.
  Record block(raw);
  if (rc == 0) rc = setFields(TAMB_TAKE_LOCK, block.get(), all(blockFields), log);
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - Failed to construct KRL server data");
    return rc;
  }
  // raw is cleared before each out-call so that a call failing without writing cannot hand an
  // already owned pointer to a second Record.
  raw = nullptr;
  rc = buildRequestDocument(&raw, block.get(), op.wireName, to.user, to.password, log);
  Record request(raw);
  block.reset();
  if (rc == 0) rc = setFields(TAMB_TAKE_LOCK, request.get(), all(requestFields), log);
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - Failed to construct KRL server data");
    return rc;
  }
  std::string portText;
  // ":16699" stays as is, "16699" becomes ":16699", and a null port gives ":" alone; any exception
  // while building the text is reported as RC_SOAP_MEMORY.
  try {
    portText = (to.port && to.port[0] == ':') ? to.port : std::string(":") + (to.port ? to.port : "");
  } catch (...) {
    return RC_SOAP_MEMORY;
  }
  raw = nullptr;
  const SoapTarget target{kLibraryName, kCodecAesGcm, to.host, portText.c_str(), kTimeoutMs, kTimeoutMs};
  rc = soapExchange(target, op.wireName, request.get(), &raw, log);
  Record answer(raw);
  request.reset();
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - %s", op.exchangeFailure);
    return rc;  // a -4037 reply record goes with answer
  }
  *reply = std::move(answer);
  return 0;
}

// dListUser and dGetDBInfo: the text, or null when the reply has none.
int optionalMessage(TambXML* reply, char** text, LogHandle log) {
  (void)readReplyMessage(reply, text, log);
  // Always 0: a failure of readReplyMessage, or its returnvalue, is dropped, and *text is then
  // null whenever the read failed, because readReplyMessage clears it.
  return 0;
}

// dClearDB and dExportDB differ only in the operation.
int dateRangeRequest(const Operation& op, const char* table, uint64_t start, uint64_t end, const Endpoint& to,
                     LogHandle log) {
  ORVA_TRACE_IN(log);
  Record reply;
  // Numbers go in by address; start and end are this function's own copies, so they outlive the
  // request.
  int rc = runRequest(op,
                      {{FIELD_DBTABLENAME, table ? table : ""},
                       {FIELD_DBSTARTDATE, &start},
                       {FIELD_DBENDDATE, &end}},
                      {}, to, &reply, log);
  // Only the exchange's code comes back; the reply record is freed unread.
  return ORVA_TRACE_EXIT(log, rc);
}

}  // namespace

// Both fields are read in one getFields call; on success the daemon's returnvalue itself is
// returned, so a negative returnvalue reaches the caller like a read error's code.
int readReplyMessage(TambXML* reply, char** text, LogHandle log) {
  ORVA_TRACE_IN(log);
  *text = nullptr;
  if (!reply) {
    return ORVA_TRACE_EXIT(log, RC_EMPTY_REPLY);
  }
  int32_t value = 0;
  TambFieldOut fields[] = {{FIELD_RETURNVALUE, &value}, {FIELD_ORVAMESSAGE, text}};
  int rc = getFields(TAMB_TAKE_LOCK, reply, fields, log);
  // getFields can succeed while one field fails; the first field's code then wins over the
  // second's.
  if (rc == 0) rc = fields[0].rc != 0 ? fields[0].rc : fields[1].rc;
  if (rc != 0) {
    free(*text);
    *text = nullptr;
    return ORVA_TRACE_EXIT(log, rc);
  }
  ORVA_TRACE_OUT(log);
  return value;
}

int dGetServerVersion(char** text, const Endpoint& to, LogHandle log) {
  ORVA_TRACE_IN(log);
  *text = nullptr;
  Record reply;
  int rc = runRequest(kGetServerVersion, {}, {}, to, &reply, log);
  if (rc == 0) {
    rc = readReplyMessage(reply.get(), text, log);
    // Only a negative result counts as failure; zero or a positive returnvalue becomes 0, with
    // *text as readReplyMessage set it.
    if (rc < 0) {
      ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - Failed return GetDaemonVersion");
    } else {
      rc = 0;
    }
  }
  return ORVA_TRACE_EXIT(log, rc);
}

int GetSystemDateTime(uint64_t* microseconds, const Endpoint& to, LogHandle log) {
  ORVA_TRACE_IN(log);
  *microseconds = 0;
  Record reply;
  int rc = runRequest(kGetSystemDateTime, {}, {}, to, &reply, log);
  if (rc == 0) {
    rc = getField(TAMB_TAKE_LOCK, reply.get(), FIELD_DATETIME, microseconds, log);
    // *microseconds is set back to 0 so that it is 0 whenever rc is nonzero.
    if (rc != 0) {
      *microseconds = 0;
      ORVA_TRACE_MSG(LVL_ERROR, log, "%s: %d - Failed SOAP GetDaemonTimeStamp");
    }
  }
  return ORVA_TRACE_EXIT(log, rc);
}

int dListUser(char** text, const Endpoint& to, LogHandle log) {
  ORVA_TRACE_IN(log);
  *text = nullptr;
  Record reply;
  int rc = runRequest(kListUser, {}, {}, to, &reply, log);
  if (rc == 0) rc = optionalMessage(reply.get(), text, log);
  return ORVA_TRACE_EXIT(log, rc);
}

int dAddUser(const char* name, const char* namePassword, const Endpoint& to, LogHandle log) {
  ORVA_TRACE_IN(log);
  Record reply;
  // Both values go into the request document, not the identification block; null arguments are
  // sent as empty text.
  int rc = runRequest(kAddUser, {},
                      {{FIELD_ADDUSERNAME, name ? name : ""},
                       {FIELD_ADDPASSWORD, namePassword ? namePassword : ""}},
                      to, &reply, log);
  return ORVA_TRACE_EXIT(log, rc);
}

int dDeluser(const char* name, const Endpoint& to, LogHandle log) {
  ORVA_TRACE_IN(log);
  Record reply;
  // The name to remove travels in FIELD_ADDUSERNAME, the same field dAddUser uses.
  int rc = runRequest(kDelUser, {}, {{FIELD_ADDUSERNAME, name ? name : ""}}, to, &reply, log);
  return ORVA_TRACE_EXIT(log, rc);
}

int dGetDBInfo(char** text, const char* table, const Endpoint& to, LogHandle log) {
  ORVA_TRACE_IN(log);
  *text = nullptr;
  Record reply;
  // Unlike dAddUser's values, the table name goes into the identification block, as in the date
  // range requests and dUploadData.
  int rc = runRequest(kGetDBInfo, {{FIELD_DBTABLENAME, table ? table : ""}}, {}, to, &reply, log);
  if (rc == 0) rc = optionalMessage(reply.get(), text, log);
  return ORVA_TRACE_EXIT(log, rc);
}

int dClearDB(const char* table, uint64_t start, uint64_t end, const Endpoint& to, LogHandle log) {
  return dateRangeRequest(kClearDB, table, start, end, to, log);
}

int dExportDB(const char* table, uint64_t start, uint64_t end, const Endpoint& to, LogHandle log) {
  return dateRangeRequest(kExportDB, table, start, end, to, log);
}

int dUploadData(const char* path, const Endpoint& to, LogHandle log) {
  ORVA_TRACE_IN(log);
  Record reply;
  int rc = runRequest(kUploadData, {{FIELD_DATAFILEPATH, path ? path : ""}}, {}, to, &reply, log);
  return ORVA_TRACE_EXIT(log, rc);
}
