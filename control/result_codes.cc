#include "control/result_codes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/trace.h"

namespace {

struct CodeText {
  int32_t code;
  const char* text;
};

// Sorted by code, descending (0 first), searched by halving.
constexpr CodeText kTable[] = {
    {0, "No Error"},
    {-1118, "Daemon's return is empty"},
    {-3000, "Memory error"},
    {-3001, "File open error"},
    {-3002, "File read error"},
    {-3003, "File write error"},
    {-3004, "File conversion error"},
    {-3005, "Invalid parameter to function"},
    {-3006, "File seek error"},
    {-3007, "File doesn't exist"},
    {-3014, "Socket close failure"},
    {-3015, "Socket error"},
    {-3017, "Directory create failure"},
    {-3018, "File truncation failure"},
    {-3020, "Directory not found"},
    {-3027, "thread creation"},
    {-3042, "Missing or invalid log file"},
    {-3043, "Error locking log file"},
    {-3044, "Error unlocking log file"},
    {-3045, "Error deleting jobs from pool"},
    {-3047, "Thread queue missing"},
    {-3048, "Job queue error"},
    {-3057, "Library subsystem failure"},
    {-3058, "Invalid log header"},
    {-3059, "File lock error"},
    {-3060, "File unlock error"},
    {-3061, "File not found"},
    {-3062, "Mutex creation failed"},
    {-3064, "Copy of XML data failed"},
    {-3070, "Invalid hexadecimal value"},
    {-3072, "Invalid group specified"},
    {-3073, "Attempt to set xml failed"},
    {-3077, "Log file write error"},
    {-3078, "Log file open error"},
    {-3079, "Log file seek error"},
    {-3080, "Log file header error"},
    {-3088, "Thread job queue full"},
    {-3090, "Command return too long"},
    {-3501, "Chmod error"},
    {-3531, "Pipe creation or use failed"},
    {-3634, "File rename failed"},
    {-3636, "UTF-8 encoding error"},
    {-3638, "Command timed out"},
    {-3640, "String contains invalid characters"},
    {-3642, "Library incompatible with daemon"},
    {-3643, "Daemon incompat control version"},
    {-3644, "Invalid library version"},
    {-3645, "Daemon incompat with library"},
    {-3646, "Daemon missing version string"},
    {-3648, "String missing char"},
    {-3649, "Empty string"},
    {-3650, "Empty value"},
    {-3655, "Invalid UTF8 encoding"},
    {-3656, "Permissions"},
    {-4001, "memory error"},
    {-4006, "Server returned invalid XML"},
    {-4007, "Server responded to wrong function"},
    {-4009, "XML document missing or invalid"},
    {-4010, "Server"},
    {-4011, "Invalid SOAP function"},
    {-4023, "XML corrupt or invalid"},
    {-4025, "Mutex creation failed"},
    {-4026, "Mutex Lock error"},
    {-4029, "Invalid parameter to function"},
    {-4032, "Daemon analytics upload failed"},
    {-4033, "Daemon datafile does not exist"},
    {-4036, "Invalid return from connection"},
    {-4037, "Internal use"},
    {-4038, "Server errored but did not return info"},
    {-4300, "SOAP Network initialization failed"},
    {-4301, "SOAP Invalid URL specified"},
    {-4302, "SOAP Proxy can't be resolved"},
    {-4303, "SOAP Host can't be resolved"},
    {-4304, "SOAP Couldn't connect to host"},
    {-4305, "SOAP Network write error"},
    {-4306, "SOAP Network read error"},
    {-4307, "SOAP Memory error"},
    {-4308, "SOAP Connection timed out"},
    {-4309, "SOAP Empty response from server"},
    {-4310, "SOAP Network send error"},
    {-4311, "SOAP Network receive error"},
    {-4312, "SOAP Network filesize error"},
    {-4600, "Data upload error"},
    {-4699, "Data Upload error occurred"},
    {-5000, "Daemon already running"},
    {-5001, "Daemon invalid parameters"},
    {-5003, "Daemon logfile error"},
    {-5004, "Daemon memory error"},
    {-5005, "Daemon error pushing jog to io pool"},
    {-5006, "Daemon name error"},
    {-5007, "Daemon pid file access"},
    {-5008, "Daemon file lock failed"},
    {-5009, "Daemon file unlock failed"},
    {-5010, "Daemon File Write Error"},
    {-5011, "Daemon File Read Error"},
    {-5012, "Daemon File Open Error"},
    {-5014, "Daemon password file invalid"},
    {-5015, "Daemon invalid perms on password file"},
    {-5016, "Daemon password file missing"},
    {-5017, "Daemon must be run with root priv"},
    {-5018, "Daemon thread or mutex creation failed"},
    {-5020, "Daemon XML lookup failed"},
    {-5021, "Daemon encountered invalid XML"},
    {-5024, "Daemon error constructing socket"},
    {-5025, "Daemon socket read failed"},
    {-5026, "Daemon socket write failed"},
    {-5027, "Daemon invalid cdata"},
    {-5028, "Daemon invalid workstate"},
    {-5029, "Daemon invalid SOAP from server"},
    {-5030, "Daemon unknown transaction requested"},
    {-5031, "Daemon unknown SOAP function requested"},
    {-5032, "Daemon unknown username"},
    {-5033, "Daemon invalid password"},
    {-5034, "Daemon password change failed"},
    {-5035, "Daemon user authentication failed"},
    {-5036, "Daemon invalid working dir specified"},
    {-5041, "Daemon encryption subsystem failed"},
    {-5042, "Daemon XML lookup failed"},
    {-5049, "Daemon password file entry invalid"},
    {-5050, "Daemon mutex lock failed"},
    {-5051, "Daemon mutex unlock failed"},
    {-5052, "Daemon Can't acces proc filesystem"},
    {-5053, "Daemon Pid not found in procfs"},
    {-5056, "Daemon's group doesn't exist"},
    {-5057, "Daemon received invalid packet"},
    {-5059, "Daemon couldn't read config file"},
    {-5060, "Daemon stylesheet parse failed"},
    {-5061, "Daemon stylesheet failed"},
    {-5062, "Daemon stylesheet read failed"},
    {-5063, "Daemon db connection failed"},
    {-5064, "Daemon db write failed"},
    {-5075, "Daemon invalid parameter to subsys"},
    {-5095, "Daemon db read failed"},
    {-5097, "Daemon db write failed"},
    {-5098, "Daemon db invalid entry"},
    {-5099, "Internal command failed"},
    {-5100, "Daemon db init failed"},
    {-5101, "Daemon db start failed"},
    {-5102, "Daemon db corrupt"},
    {-5103, "Daemon db action failed"},
    {-5104, "Daemon is backup"},
    {-5105, "Daemon invalid RPC requested"},
    {-5107, "Daemon config file invalid"},
    {-5109, "Daemon requires admin access"},
    {-5110, "Daemon invalid transaction attempted"},
    {-5113, "Daemon invalid RPC variable for request"},
    {-5114, "Daemon unimplemented variable type"},
    {-5115, "Daemon invalid analytics variable type"},
    {-5116, "Daemon invalid analytics data"},
    {-5117, "Daemon incomplete analytics data"},
    {-5118, "Daemon invalid date parameter"},
    {-5119, "Daemon data file does not exist"},
    {-5120, "Daemon invalid db table"},
    {-5121, "Daemon can't run on fips enabled kernel"},
    {-5122, "Daemon file does not exist"},
    {-6000, "Memory error"},
    {-6001, "XML invalid"},
    {-6003, "Lookup of tag failed"},
    {-6008, "XML file read error"},
    {-6009, "XML file write error"},
    {-6010, "XML type conversion failed"},
    {-6011, "Mutex creation failed"},
    {-6012, "XML file truncation failed"},
    {-6013, "XML file open error"},
    {-6014, "XML file lock failed"},
    {-6015, "XML file unlock failed"},
    {-6016, "XML List file not found"},
    {-6017, "XML List item not found"},
    {-6018, "XML List value not found"},
    {-6019, "XML List invalid"},
    {-6020, "XML empty"},
    {-6021, "XML file seek error"},
};

constexpr bool sortedDescending() {
  for (size_t i = 1; i < std::size(kTable); ++i)
    if (kTable[i - 1].code <= kTable[i].code) return false;
  return true;
}
static_assert(sortedDescending(), "kTable must be sorted by code, descending, without duplicates");

constexpr bool hasText(int32_t code) {
  for (const auto& e : kTable)
    if (e.code == code) return true;
  return false;
}
#define ORVA_CHECK_HAS_TEXT(name, value) static_assert(hasText(name), #name " has no text in kTable");
ORVA_RESULT_CODES(ORVA_CHECK_HAS_TEXT)
#undef ORVA_CHECK_HAS_TEXT

constexpr char kInvalid[] = "Invalid Error Code";

}  // namespace

const char* resultCodeText(int32_t code) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), code,
                             [](const CodeText& e, int32_t c) { return e.code > c; });
  return it != std::end(kTable) && it->code == code ? it->text : kInvalid;
}

int resultMessage(int32_t code, char** text, LogHandle log) {
  ORVA_TRACE_IN(log);
  if (!text) {
    ORVA_TRACE_OUT(log);
    return RC_OK;
  }
  *text = nullptr;
  // RC_TRANSPORT_BASE - code for the HTTP client's own error number 0..98.
  if (static_cast<uint64_t>(static_cast<int64_t>(code) - RC_TRANSPORT_BASE + 98) <= 98) {
    *text = static_cast<char*>(malloc(36));
    if (*text) snprintf(*text, 36, "SOAP transmission error %d\n", RC_TRANSPORT_BASE - code);
  } else {
    *text = strdup(resultCodeText(code));
  }
  ORVA_TRACE_OUT(log);
  return RC_OK;
}
