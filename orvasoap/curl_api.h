// libcurl through dlopen, loaded by the first request rather than by the
// program loader: libcurl and the ~30 shared objects it needs are then not
// mapped before main runs, so orvaControl wipes the passwords from its
// argument vector sooner, and the local actions never load them at all.
// The one place that names libcurl's functions; everything else calls them
// through the table.
#pragma once

#include <curl/curl.h>

#include <string>

// The shared object by its SONAME: the ABI the header above describes.
inline constexpr const char* kCurlLibrary = "libcurl.so.4";

// The few functions the transport uses.
struct CurlApi {
  CURL* (*easyInit)();
  void (*easyCleanup)(CURL*);
  CURLcode (*easySetopt)(CURL*, CURLoption, ...);
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easyPerform)(CURL*);
  curl_slist* (*slistAppend)(curl_slist*, const char*);
  void (*slistFreeAll)(curl_slist*);
  CURLSH* (*shareInit)();
  CURLSHcode (*shareSetopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*shareCleanup)(CURLSH*);
};

// The table of the library loaded once per process (thread-safe; it stays
// loaded), or nullptr when it cannot be loaded, with *why (when given) set
// to the loader's reason, which lives as long as the process.
const CurlApi* curlApi(const char** why = nullptr);

// Loads library and fills *api; false with *why (when given) set when the
// library or one of the functions is missing. curlApi() calls it with
// kCurlLibrary.
bool loadCurlApi(const char* library, CurlApi* api, std::string* why);
