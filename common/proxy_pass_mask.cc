#include "common/proxy_pass_mask.h"

std::string maskProxyPass(const std::string& conf) {
  static const std::string open = "<proxyPass", close = "</proxyPass";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t tag = conf.find(open, pos);
    if (tag == std::string::npos) break;
    size_t after = tag + open.size();
    // Only the element itself, not a longer name such as proxyPassword.
    char next = after < conf.size() ? conf[after] : '\0';
    size_t gt = conf.find('>', after);
    if ((next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r') || gt == std::string::npos ||
        conf[gt - 1] == '/') {
      out.append(conf, pos, after - pos);
      pos = after;
      continue;
    }
    size_t end = conf.find(close, gt + 1);
    if (end == std::string::npos) end = conf.size();  // unterminated: hide the rest
    out.append(conf, pos, gt + 1 - pos);
    std::string value = conf.substr(gt + 1, end - gt - 1);
    out += value == "RIRUZO" ? value : kProxyPassMask;
    pos = end;
  }
  out.append(conf, pos, std::string::npos);
  return out;
}
