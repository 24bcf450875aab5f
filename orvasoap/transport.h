// One HTTP(S) POST of a SOAP envelope to the daemon with libcurl, which the
// first post loads (orvasoap/curl_api.h).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/log.h"

// A reply larger than this ends the transfer with a write error (-4305):
// no answer of the daemon comes near it, and a hostile peer must not be able
// to make the client hold an unbounded body in memory.
inline constexpr size_t kMaxReplyBytes = 16u * 1024 * 1024;

// The reply body, always NUL-terminated once anything arrived.
struct ReplyBuffer {
  char* data = nullptr;  // malloc'd; released with free()
  size_t length = 0;
  int32_t status = 0;    // 0, or -4001 after a failed enlargement
  size_t capacity = 0;
};

// libcurl write callback; userdata is a ReplyBuffer. Returns a short count
// (which libcurl turns into CURLE_WRITE_ERROR) when the buffer cannot grow.
size_t appendReplyData(char* ptr, size_t size, size_t nmemb, void* userdata);

// The host part of the daemon's URL from the address as given: a name or
// IPv4 address as it is, an IPv6 literal in brackets ("::1" -> "[::1]", a
// zone's '%' as "%25"). false for anything else: a '/', '@', ':' or blank
// would send the request, and the login in it, to another host, port or
// path.
bool urlHost(std::string_view given, std::string* host);

// The result code of a failed transfer.
int mapTransportError(CURLcode result);

// While an instance lives, the requests of this process share one TLS
// session cache: a request after the first resumes that one's session
// instead of making a full handshake. The daemon closes every connection
// after one POST, so resumption is the only reuse there is. For a program
// that sends several requests to the same daemon in one run; without
// libcurl, or when the cache cannot be made, requests go on unshared. One
// at a time per process (a second one made meanwhile shares nothing), and
// destroyed only once the requests made under it have ended.
class TlsSessionShare {
 public:
  TlsSessionShare();
  ~TlsSessionShare();
  TlsSessionShare(const TlsSessionShare&) = delete;
  TlsSessionShare& operator=(const TlsSessionShare&) = delete;

 private:
  CURLSH* share_ = nullptr;
};

// Where an exchange goes and how: fixed by the caller for all its requests.
struct SoapTarget {
  const char* libraryName;  // "DAEMON": the client identification text is
                            // "Orvantide" + it + "/3.0.0.29"
  int32_t selector;         // payload codec
  const char* host;         // the daemon's name or address
  const char* port;         // port text, starting with ':'
  long connectTimeoutMs;
  long transferTimeoutMs;
};

// What one post carries.
struct SoapMessage {
  const char* operation;
  const char* requestText;  // the serialised request document
  const char* libraryId;
  uint32_t key1;            // the payload key's numbers
  uint32_t key2;
};

// Posts the envelope of message to the target and collects the reply body.
// 0 or a negative code; -4300 when libcurl cannot be loaded.
int postSoapEnvelope(const SoapTarget& to, const SoapMessage& message, ReplyBuffer* reply, LogHandle log);

// The same with every value as its own argument.
inline int postSoapEnvelope(const char* libraryName, int32_t selector, const char* host,
                            const char* libraryId, uint32_t key1, uint32_t key2, long connectTimeoutMs,
                            long transferTimeoutMs, const char* port, const char* operation,
                            const char* requestText, ReplyBuffer* reply, LogHandle log) {
  return postSoapEnvelope({libraryName, selector, host, port, connectTimeoutMs, transferTimeoutMs},
                          {operation, requestText, libraryId, key1, key2}, reply, log);
}
