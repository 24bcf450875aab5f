#include "orvasoap/curl_api.h"

#include <dlfcn.h>

#include <new>
#include <string>

namespace {

template <class Fn>
bool resolve(void* lib, const char* name, Fn* fn, std::string* why) {
  dlerror();
  void* sym = dlsym(lib, name);
  if (!sym) {
    const char* err = dlerror();
    *why = err ? err : std::string(name) + ": symbol missing";
    return false;
  }
  *fn = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace

bool loadCurlApi(const char* library, CurlApi* api, std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  // Lazy binding, as when the program was linked against it: binding all
  // of libcurl's ~30 libraries at once costs more than the request. The
  // functions used here are looked up below, so a wrong library fails here.
  void* lib = dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* err = dlerror();
    *why = err ? err : "cannot load";
    return false;
  }
  CurlApi got{};
  if (resolve(lib, "curl_easy_init", &got.easyInit, why) &&
      resolve(lib, "curl_easy_cleanup", &got.easyCleanup, why) &&
      resolve(lib, "curl_easy_setopt", &got.easySetopt, why) &&
      resolve(lib, "curl_easy_getinfo", &got.easyGetinfo, why) &&
      resolve(lib, "curl_easy_perform", &got.easyPerform, why) &&
      resolve(lib, "curl_slist_append", &got.slistAppend, why) &&
      resolve(lib, "curl_slist_free_all", &got.slistFreeAll, why) &&
      resolve(lib, "curl_share_init", &got.shareInit, why) &&
      resolve(lib, "curl_share_setopt", &got.shareSetopt, why) &&
      resolve(lib, "curl_share_cleanup", &got.shareCleanup, why)) {
    *api = got;
    return true;  // never closed: libcurl and OpenSSL keep state until exit
  }
  dlclose(lib);
  return false;
}

const CurlApi* curlApi(const char** why) {
  struct Loaded {
    CurlApi api{};
    std::string why;
    bool ok = false;
  };
  static const Loaded loaded = [] {
    Loaded l;
    try {
      l.ok = loadCurlApi(kCurlLibrary, &l.api, &l.why);
    } catch (const std::bad_alloc&) {  // only the reason's text can fail
      l.ok = false;
    }
    return l;
  }();
  if (why) *why = loaded.ok ? nullptr : loaded.why.c_str();
  return loaded.ok ? &loaded.api : nullptr;
}
