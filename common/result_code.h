// Every named result code of the tree. One signed number space shared with the
// daemon; the texts live in common/result_code_text.cc, which checks at
// compile time that each code listed here has one.
#pragma once

#include <cstdint>

#define ORVA_RESULT_CODES(X)                  \
  X(RC_OK, 0)                                 \
  X(RC_EMPTY_REPLY, -1118)                    \
  X(RC_MEMORY, -3000)                         \
  X(RC_FILE_OPEN, -3001)                      \
  X(RC_FILE_READ, -3002)                      \
  X(RC_FILE_WRITE, -3003)                     \
  X(RC_INVALID_PARAM, -3005)                  \
  X(RC_FILE_SEEK, -3006)                      \
  X(RC_THREAD_CREATE, -3027)                  \
  X(RC_LOG_FILE, -3042)                       \
  X(RC_LOG_LOCK, -3043)                       \
  X(RC_LOG_UNLOCK, -3044)                     \
  X(RC_QUEUE_MISSING, -3047)                  \
  X(RC_QUEUE, -3048)                          \
  X(RC_LIBRARY, -3057)                        \
  X(RC_LOG_HEADER, -3058)                     \
  X(RC_MUTEX_CREATE, -3062)                   \
  X(RC_LOG_WRITE, -3077)                      \
  X(RC_LOG_OPEN, -3078)                       \
  X(RC_LOG_SEEK, -3079)                       \
  X(RC_LOG_START, -3080)                      \
  X(RC_QUEUE_FULL, -3088)                     \
  X(RC_CHMOD, -3501)                          \
  X(RC_INVALID_CHARS, -3640)                  \
  X(RC_SOAP_MEMORY, -4001)                    \
  X(RC_SOAP_INVALID_XML, -4006)               \
  X(RC_SOAP_WRONG_FUNCTION, -4007)            \
  X(RC_SOAP_NO_DOCUMENT, -4009)               \
  X(RC_SOAP_SERVER, -4010)                    \
  X(RC_SOAP_NO_FUNCTION, -4011)               \
  X(RC_SOAP_CORRUPT_XML, -4023)               \
  X(RC_SOAP_MUTEX_LOCK, -4026)                \
  X(RC_SOAP_INVALID_PARAM, -4029)             \
  X(RC_SOAP_REPLY_RECORD, -4037)              \
  X(RC_SOAP_SERVER_NO_INFO, -4038)            \
  X(RC_NET_INIT, -4300)                       \
  X(RC_NET_URL, -4301)                        \
  X(RC_NET_PROXY, -4302)                      \
  X(RC_NET_HOST, -4303)                       \
  X(RC_NET_CONNECT, -4304)                    \
  X(RC_NET_WRITE, -4305)                      \
  X(RC_NET_READ, -4306)                       \
  X(RC_NET_MEMORY, -4307)                     \
  X(RC_NET_TIMEOUT, -4308)                    \
  X(RC_NET_EMPTY, -4309)                      \
  X(RC_NET_SEND, -4310)                       \
  X(RC_NET_RECV, -4311)                       \
  X(RC_NET_FILESIZE, -4312)                   \
  X(RC_DAEMON_MEMORY, -5004)                  \
  X(RC_DAEMON_LOCK, -5008)                    \
  X(RC_DAEMON_READ, -5011)                    \
  X(RC_DAEMON_OPEN, -5012)                    \
  X(RC_DAEMON_PASS_INVALID, -5014)            \
  X(RC_DAEMON_PASS_PERMS, -5015)              \
  X(RC_DAEMON_PASS_MISSING, -5016)            \
  X(RC_DAEMON_THREAD_MUTEX, -5018)            \
  X(RC_DAEMON_UNKNOWN_USER, -5032)            \
  X(RC_DAEMON_BAD_PASSWORD, -5033)            \
  X(RC_DAEMON_AUTH_FAILED, -5035)             \
  X(RC_DAEMON_PASS_ENTRY, -5049)              \
  X(RC_DAEMON_MUTEX_LOCK, -5050)              \
  X(RC_XML_MEMORY, -6000)                     \
  X(RC_XML_LOOKUP, -6003)                     \
  X(RC_XML_READ, -6008)                       \
  X(RC_XML_WRITE, -6009)                      \
  X(RC_XML_CONVERSION, -6010)                 \
  X(RC_XML_MUTEX, -6011)                      \
  X(RC_XML_OPEN, -6013)                       \
  X(RC_XML_LOCK, -6014)                       \
  X(RC_XML_UNLOCK, -6015)

#define ORVA_RESULT_CODE_CONSTANT(name, value) constexpr int32_t name = value;
ORVA_RESULT_CODES(ORVA_RESULT_CODE_CONSTANT)
#undef ORVA_RESULT_CODE_CONSTANT

// Codes without a text of their own in the table ("Invalid Error Code").
constexpr int32_t RC_KEY_NUMBERS = -2900;  // the payload key is not ten characters
// The HTTP client's own error number N (0..98) travels as RC_TRANSPORT_BASE - N.
constexpr int32_t RC_TRANSPORT_BASE = -4400;

// Constant text of code, or "Invalid Error Code". Never allocates; do not free.
const char* resultCodeText(int32_t code);
