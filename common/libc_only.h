// Forced into every source of the libc-only base (common/CMakeLists.txt).
// APR and libxml2 are out of reach of its include directories; libcurl and
// our log are not (the compiler's default path, the source root), so their
// entry points are poisoned here: a base file that includes them fails to
// compile.
#pragma once
#pragma GCC poison curl_easy_init curl_global_init logMessage
