/*
 * Checks the transport's three helpers without any network: the table from CURLcode to result
 * code, the host check that builds the URL's host part, and the reply write callback's growth,
 * terminator and size limit. Each case table pairs an input with the exact outcome expected.
 */
#include "orvasoap/transport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(MapTransportError, TableAndFallback) {
  const std::pair<CURLcode, int> cases[] = {
      {CURLE_FAILED_INIT, -4300},         {CURLE_URL_MALFORMAT, -4301},
      {CURLE_COULDNT_RESOLVE_PROXY, -4302}, {CURLE_COULDNT_RESOLVE_HOST, -4303},
      {CURLE_COULDNT_CONNECT, -4304},     {CURLE_WRITE_ERROR, -4305},
      {CURLE_READ_ERROR, -4306},          {CURLE_OUT_OF_MEMORY, -4307},
      {CURLE_OPERATION_TIMEDOUT, -4308},  {CURLE_GOT_NOTHING, -4309},
      {CURLE_SEND_ERROR, -4310},          {CURLE_RECV_ERROR, -4311},
      {CURLE_FILESIZE_EXCEEDED, -4312},   {CURLE_PEER_FAILED_VERIFICATION, -4460},
      {CURLE_UNSUPPORTED_PROTOCOL, -4401}, {CURLE_SSL_CONNECT_ERROR, -4435},
  };
  // Streaming the CURLcode into the failure message shows which entry of the table went wrong.
  for (const auto& [code, rc] : cases) EXPECT_EQ(mapTransportError(code), rc) << code;
}

// What would move the request, and the login in it, elsewhere is refused.
TEST(UrlHost, BracketsIPv6AndRefusesWhatAUrlReadsOtherwise) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"daemon.example.net", "daemon.example.net"},
      {"::1", "[::1]"},
      {"[::1]", "[::1]"},
      {"2001:db8::7", "[2001:db8::7]"},
      {"::ffff:192.0.2.7", "[::ffff:192.0.2.7]"},
      {"fe80::1%eth0", "[fe80::1%25eth0]"},
      {"[fe80::1%25eth0]", "[fe80::1%25eth0]"},
      // What a URL would read as another host, port, path or user.
      {"", nullptr},
      {"evil.example/x", nullptr},
      {"user@host", nullptr},
      {"host:443", nullptr},
      {"a b", nullptr},
      {"host?x", nullptr},
      {"host#x", nullptr},
      {"::g", nullptr},
      {"[::1", nullptr},
      {"[::1]:443", nullptr},
      {"[127.0.0.1]", nullptr},
      {"fe80::1%eth0/x", nullptr},
      {"[fe80::1%eth0]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Starting from a known value shows that a refused input leaves the output string untouched,
    // while an accepted one replaces it.
    std::string host = "unchanged";
    EXPECT_EQ(urlHost(c.in, &host), c.want != nullptr);
    EXPECT_EQ(host, c.want ? c.want : "unchanged");
  }
}

TEST(AppendReplyData, GrowsAndKeepsTerminator) {
  ReplyBuffer buf;
  std::string big(100000, 'x');
  // The callback takes size × nmemb bytes, so returning 3 for 1 × 3 means all of "abc" was
  // accepted; the const_cast only fits the libcurl callback signature.
  EXPECT_EQ(appendReplyData(const_cast<char*>("abc"), 1, 3, &buf), 3u);
  EXPECT_EQ(appendReplyData(big.data(), 1, big.size(), &buf), big.size());
  EXPECT_EQ(buf.length, 100003u);
  // The terminator is checked after the 100000-byte append, so it holds across the enlargement
  // too.
  EXPECT_EQ(buf.data[buf.length], '\0');
  EXPECT_EQ(std::string(buf.data, 4), "abcx");
  EXPECT_EQ(buf.status, 0);
  // The buffer is malloc'd and owned by the caller, so it is released with free().
  free(buf.data);
}

TEST(AppendReplyData, RefusesBeyondTheLimit) {
  ReplyBuffer buf;
  std::string chunk(1 << 20, 'y');
  size_t taken = 0;
  // 16 MiB divided into 1 MiB chunks gives 16 appends, filling the buffer to exactly
  // kMaxReplyBytes.
  for (size_t i = 0; i < kMaxReplyBytes / chunk.size(); ++i)
    taken += appendReplyData(chunk.data(), 1, chunk.size(), &buf);
  EXPECT_EQ(taken, kMaxReplyBytes);
  // One byte past the limit must come back short, which libcurl turns into CURLE_WRITE_ERROR; the
  // status records -4001 and the length stays at the limit.
  EXPECT_NE(appendReplyData(chunk.data(), 1, 1, &buf), 1u);  // short count: curl write error
  EXPECT_EQ(buf.status, -4001);
  EXPECT_EQ(buf.length, kMaxReplyBytes);
  free(buf.data);
}

}  // namespace
