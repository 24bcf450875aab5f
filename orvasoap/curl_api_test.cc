/*
 * Checks that curlApi loads libcurl once per process and hands back the same table on every call,
 * that the resolved functions work on a real easy handle, and that loadCurlApi reports a reason
 * without filling the table when the library is absent or lacks the symbols.
 */
#include "orvasoap/curl_api.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CurlApi, LoadsTheFunctionsOnceAndFailsCleanlyWithoutTheLibrary) {
  const char* why = "unset";
  const CurlApi* api = curlApi(&why);
  ASSERT_NE(api, nullptr) << why;
  EXPECT_EQ(why, nullptr);
  EXPECT_EQ(curlApi(), api);
  for (auto fn : {reinterpret_cast<void*>(api->easyInit), reinterpret_cast<void*>(api->easyCleanup),
                  reinterpret_cast<void*>(api->easySetopt), reinterpret_cast<void*>(api->easyGetinfo),
                  reinterpret_cast<void*>(api->easyPerform), reinterpret_cast<void*>(api->slistAppend),
                  reinterpret_cast<void*>(api->slistFreeAll)})
    EXPECT_NE(fn, nullptr);
  CURL* c = api->easyInit();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(api->easySetopt(c, CURLOPT_NOPROGRESS, 1L), CURLE_OK);
  api->easyCleanup(c);

  // A missing library, and one that lacks the functions.
  for (const char* lib : {"libcurl-missing.so.4", "libc.so.6"}) {
    SCOPED_TRACE(lib);
    CurlApi none{};
    std::string reason;
    EXPECT_FALSE(loadCurlApi(lib, &none, &reason));
    // For the absent library the reason names the file; libc loads but lacks the symbols, so its
    // reason names curl_easy_init, the first one looked up.
    EXPECT_NE(reason.find(std::string(lib) == "libc.so.6" ? "curl_easy_init" : lib), std::string::npos)
        << reason;
    EXPECT_EQ(none.easyInit, nullptr);
  }
}

}  // namespace
