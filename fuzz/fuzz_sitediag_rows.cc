// Kernel table lines and configuration text of any shape through sitediag's
// pure formatters: nothing may be read or written out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/proxy_pass_mask.h"
#include "lan/tools/diagnostics/hexconv.h"
#include "lan/tools/diagnostics/table_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  sitediag::SocketRow row;
  sitediag::formatSocketRow(text, "tcp\t", false, row);
  sitediag::formatSocketRow(text, "tcp6\t", true, row);
  std::string route;
  sitediag::formatRouteRow(text, route);
  maskProxyPass(text);
  std::string z(text.c_str());  // up to the first NUL, as C text
  sitediag::hex2ip(z.c_str());
  sitediag::hex2port(z.c_str());
  sitediag::hex2ip6(z.c_str());
  std::string shorten = z;
  sitediag::ipv6shorten(shorten.data());
  std::string chop = z;
  sitediag::ipv6chop(chop.data(), size ? data[0] - 64 : 0);
  return 0;
}
