#include "orvasoap/transport.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "common/result_code.h"
#include "runtime/trace.h"
#include "common/unique_handle.h"
#include "orvasoap/client_settings.h"
#include "orvasoap/curl_api.h"
#include "orvasoap/soap_envelope.h"

namespace {

// Handles exist only once curlApi() has loaded the library.
struct EasyCleanup {
  void operator()(CURL* c) const { curlApi()->easyCleanup(c); }
};
struct SlistFreeAll {
  void operator()(curl_slist* l) const { curlApi()->slistFreeAll(l); }
};
using Curl = std::unique_ptr<CURL, EasyCleanup>;
using CurlHeaders = std::unique_ptr<curl_slist, SlistFreeAll>;
using Bio = std::unique_ptr<BIO, Free<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509_free>>;

// Adds the daemon's own CA certificates to the store libcurl has already
// filled from the system's trust anchors.
CURLcode addDaemonAnchor(CURL*, void* sslCtx, void*) {
  struct stat st;
  if (stat(kDaemonTrustAnchor, &st) != 0) return CURLE_OK;
  Bio bio(BIO_new_file(kDaemonTrustAnchor, "r"));
  if (!bio) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)})
    X509_STORE_add_cert(store, cert.get());  // a duplicate is harmless
  return CURLE_OK;
}

// The share of the living TlsSessionShare, if any. Its lock guards the
// session cache for requests that run at once.
std::atomic<CURLSH*> activeShare{nullptr};
std::mutex shareLocks[CURL_LOCK_DATA_LAST];  // one per kind of data, as libcurl may hold two

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) { shareLocks[data].lock(); }
void unlockShare(CURL*, curl_lock_data data, void*) { shareLocks[data].unlock(); }

CurlHeaders appendHeader(CurlHeaders list, const char* line) {
  curl_slist* grown = curlApi()->slistAppend(list.get(), line);
  if (!grown) return nullptr;  // list is freed by the returned owner going away
  (void)list.release();
  return CurlHeaders(grown);
}

}  // namespace

TlsSessionShare::TlsSessionShare() {
  const CurlApi* api = curlApi();
  if (!api || activeShare.load()) return;  // one at a time; a nested one shares nothing
  share_ = api->shareInit();
  if (!share_) return;
  if (api->shareSetopt(share_, CURLSHOPT_LOCKFUNC, lockShare) != CURLSHE_OK ||
      api->shareSetopt(share_, CURLSHOPT_UNLOCKFUNC, unlockShare) != CURLSHE_OK ||
      api->shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    api->shareCleanup(share_);
    share_ = nullptr;
    return;
  }
  activeShare = share_;
}

TlsSessionShare::~TlsSessionShare() {
  if (!share_) return;
  activeShare = nullptr;
  curlApi()->shareCleanup(share_);  // the requests that used it have ended
}

size_t appendReplyData(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* reply = static_cast<ReplyBuffer*>(userdata);
  size_t n = size * nmemb;
  if (nmemb && n / nmemb != size) return 0;
  if (n > kMaxReplyBytes || reply->length + n > kMaxReplyBytes) {
    reply->status = RC_SOAP_MEMORY;
    return n ? n - 1 : 1;
  }
  if (reply->length + n + 1 > reply->capacity) {
    size_t want = reply->capacity ? reply->capacity : 16384;
    while (want < reply->length + n + 1) want *= 2;
    char* grown = static_cast<char*>(realloc(reply->data, want));
    if (!grown) {
      reply->status = RC_SOAP_MEMORY;
      return n ? n - 1 : 1;
    }
    reply->data = grown;
    reply->capacity = want;
  }
  memcpy(reply->data + reply->length, ptr, n);
  reply->length += n;
  reply->data[reply->length] = 0;
  reply->status = 0;
  return n;
}

bool urlHost(std::string_view given, std::string* host) {
  auto allOf = [](std::string_view s, const char* allowed) {
    return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
  };
  std::string_view g = given;
  bool bracketed = g.size() > 2 && g.front() == '[' && g.back() == ']';
  if (bracketed) g = g.substr(1, g.size() - 2);
  if (!bracketed && g.find(':') == std::string_view::npos) {
    // A name or an IPv4 address; 253 is the longest DNS name.
    if (g.size() > 253 || !allOf(g, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_")) return false;
    *host = std::string(given);
    return true;
  }
  // An IPv6 literal, with a zone for a link-local address ("fe80::1%eth0",
  // in a URL "%25eth0"; given in brackets it is already in URL form).
  std::string_view zone;
  const char* percent = bracketed ? "%25" : "%";
  if (size_t p = g.find(percent); p != std::string_view::npos) {
    zone = g.substr(p + strlen(percent));
    g = g.substr(0, p);
    if (zone.size() > 15 || !allOf(zone, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_"))
      return false;
  }
  std::string addr(g);
  unsigned char bytes[16];
  if (addr.size() > 45 || inet_pton(AF_INET6, addr.c_str(), bytes) != 1) return false;
  *host = "[" + addr + (zone.empty() ? "" : "%25" + std::string(zone)) + "]";
  return true;
}

int mapTransportError(CURLcode result) {
  switch (result) {
    case CURLE_FAILED_INIT: return RC_NET_INIT;
    case CURLE_URL_MALFORMAT: return RC_NET_URL;
    case CURLE_COULDNT_RESOLVE_PROXY: return RC_NET_PROXY;
    case CURLE_COULDNT_RESOLVE_HOST: return RC_NET_HOST;
    case CURLE_COULDNT_CONNECT: return RC_NET_CONNECT;
    case CURLE_WRITE_ERROR: return RC_NET_WRITE;
    case CURLE_READ_ERROR: return RC_NET_READ;
    case CURLE_OUT_OF_MEMORY: return RC_NET_MEMORY;
    case CURLE_OPERATION_TIMEDOUT: return RC_NET_TIMEOUT;
    case CURLE_GOT_NOTHING: return RC_NET_EMPTY;
    case CURLE_SEND_ERROR: return RC_NET_SEND;
    case CURLE_RECV_ERROR: return RC_NET_RECV;
    case CURLE_FILESIZE_EXCEEDED: return RC_NET_FILESIZE;
    default: return RC_TRANSPORT_BASE - static_cast<int>(result);
  }
}

namespace {

// The texts of one post that depend on the target and the operation.
struct PostTexts {
  std::string url;
  std::string agent;  // the client identification text
  std::string agentHeader;
  std::string contentType;
};

// 0, -4301 (the address is no host) or -4001.
int postTexts(const SoapTarget& to, const char* operation, bool secure, PostTexts* out, LogHandle log) {
  try {
    std::string urlHostPart;
    if (!urlHost(to.host ? to.host : "", &urlHostPart)) {
      ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - the daemon's address is no host (%d)", RC_NET_URL);
      return RC_NET_URL;
    }
    out->url = std::string(secure ? "https://" : "http://") + urlHostPart + (to.port ? to.port : "");
    out->agent = std::string("Orvantide") + (to.libraryName ? to.libraryName : "") + "/3.0.0.29";
    out->agentHeader = "User-Agent: " + out->agent;
    out->contentType = std::string("Content-Type: application/soap+xml; charset=utf-8; action=\"") +
                       kServiceNamespace + "/" + (operation ? operation : "") + "\"";
  } catch (...) {
    return ORVA_TRACE_EXIT(log, RC_SOAP_MEMORY);
  }
  return 0;
}

// The scheme's options: TLS 1.2 or later with the peer and its name verified
// against the system store and the daemon's own anchor, or plain HTTP.
void setScheme(const CurlApi* api, CURL* c, bool secure) {
  if (!secure) {
    api->easySetopt(c, CURLOPT_PROTOCOLS_STR, "http");
    return;
  }
  // Every value goes through "..." as libcurl reads it: a long for a number.
  api->easySetopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  api->easySetopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easySetopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  struct stat st;
  if (stat(kDaemonTrustAnchor, &st) == 0) {
    // The system store stays in use through its hashed directory, which
    // OpenSSL searches on demand; parsing the whole bundle as well would
    // cost more than the rest of the exchange.
    char* systemPath = nullptr;
    if (api->easyGetinfo(c, CURLINFO_CAPATH, &systemPath) == CURLE_OK && systemPath) {
      api->easySetopt(c, CURLOPT_CAINFO, kDaemonTrustAnchor);
      api->easySetopt(c, CURLOPT_CAPATH, systemPath);
    } else {
      api->easySetopt(c, CURLOPT_SSL_CTX_FUNCTION, addDaemonAnchor);
    }
  }
  api->easySetopt(c, CURLOPT_PROTOCOLS_STR, "https");
}

}  // namespace

int postSoapEnvelope(const SoapTarget& to, const SoapMessage& message, ReplyBuffer* reply, LogHandle log) {
  ORVA_TRACE_IN(log);
  ClientSettings settings;
  int rc = readClientSettings(&settings);
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - built-in settings unavailable (%d)", rc);
    return rc;
  }
  const char* why = nullptr;
  const CurlApi* api = curlApi(&why);
  if (!api) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - %s not loaded: %s", kCurlLibrary,
                   why ? why : "unknown reason");
    return RC_NET_INIT;
  }
  Curl curl(api->easyInit());
  if (!curl) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - curl_easy_init failed");
    return RC_SOAP_MEMORY;
  }
  CURL* c = curl.get();
  PostTexts texts;
  if ((rc = postTexts(to, message.operation, settings.secureTransport, &texts, log)) != 0) return rc;
  setScheme(api, c, settings.secureTransport);
  if (CURLSH* share = activeShare.load()) api->easySetopt(c, CURLOPT_SHARE, share);
  api->easySetopt(c, CURLOPT_URL, texts.url.c_str());
  api->easySetopt(c, CURLOPT_NOPROGRESS, 1L);
  api->easySetopt(c, CURLOPT_POST, 1L);
  api->easySetopt(c, CURLOPT_HTTP09_ALLOWED, 1L);
  api->easySetopt(c, CURLOPT_PROXY, "");  // never a proxy from the environment
  api->easySetopt(c, CURLOPT_FOLLOWLOCATION, 0L);

  CurlHeaders headers;
  for (const char* line : {texts.agentHeader.c_str(), "Connection: close", texts.contentType.c_str(), "Expect:"}) {
    headers = appendHeader(std::move(headers), line);
    if (!headers) {
      return ORVA_TRACE_EXIT(log, RC_SOAP_MEMORY);
    }
  }
  api->easySetopt(c, CURLOPT_HTTPHEADER, headers.get());

  char* envelope = nullptr;
  size_t envelopeLen = 0;
  rc = buildSoapEnvelope(to.selector, message.operation, message.requestText, texts.agent.c_str(),
                         message.libraryId, 0, message.key1, message.key2, &envelope, &envelopeLen, log);
  if (rc != 0) {
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d - envelope not built (%d)", rc);
    return RC_SOAP_MEMORY;
  }
  CBuffer body(envelope);
  api->easySetopt(c, CURLOPT_POSTFIELDS, envelope);
  api->easySetopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(strlen(envelope)));
  api->easySetopt(c, CURLOPT_CONNECTTIMEOUT_MS, to.connectTimeoutMs);
  api->easySetopt(c, CURLOPT_TIMEOUT_MS, to.transferTimeoutMs);
  api->easySetopt(c, CURLOPT_WRITEFUNCTION, appendReplyData);
  api->easySetopt(c, CURLOPT_WRITEDATA, reply);
  api->easySetopt(c, CURLOPT_NOSIGNAL, 1L);

  ORVA_TRACE_MSG(LVL_DEBUG, log, "%s: %d(%s, %lu)", message.operation ? message.operation : "",
                 static_cast<unsigned long>(time(nullptr)));
  CURLcode res = api->easyPerform(c);
  body.reset();
  headers.reset();
  if (res != CURLE_OK) {
    rc = mapTransportError(res);
    ORVA_TRACE_MSG(LVL_EXIT | LVL_ERROR, log, "%s: %d(%d)", static_cast<int>(res));
    return rc;
  }
  return ORVA_TRACE_EXIT(log, 0);
}
