#include "common/proxy_pass_mask.h"

#include <cstring>
#include <string_view>

#include "common/daemon_contract.h"

namespace {

using std::string_view;
constexpr size_t npos = string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(string_view a, string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Encodings in which every ASCII byte is that ASCII character, so the
// markup reads the same to this scanner and to the parser.
bool asciiCompatible(string_view enc) {
  if (equalsNoCase(enc, "UTF-8") || equalsNoCase(enc, "UTF8") || equalsNoCase(enc, "US-ASCII") ||
      equalsNoCase(enc, "ASCII"))
    return true;
  if (enc.size() > 9 && equalsNoCase(enc.substr(0, 9), "ISO-8859-")) {
    for (char c : enc.substr(9))
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}

// True when the parser could read the text in something other than an
// ASCII-compatible encoding: EBCDIC, UTF-16 or UCS-4 found by their
// signatures, or an encoding named in the XML declaration that is not on the
// short list above.
bool foreignEncoding(string_view t) {
  if (t.substr(0, 4) == string_view("\x4c\x6f\xa7\x94", 4)) return true;
  // UTF-16 and UCS-4, which the parser finds by a byte order mark or by "<"
  // or "<?" in wide characters: the markup then holds NUL bytes this scanner
  // would take for part of a name, and the password would go unmasked.
  if (t.substr(0, 2) == "\xfe\xff" || t.substr(0, 2) == "\xff\xfe") return true;
  static constexpr string_view kWide[] = {{"\0\0\0<", 4}, {"<\0\0\0", 4}, {"\0\0<\0", 4},
                                          {"\0<\0\0", 4}, {"\0<\0?", 4},  {"<\0?\0", 4}};
  for (string_view sig : kWide)
    if (t.substr(0, 4) == sig) return true;
  if (t.substr(0, 3) == "\xef\xbb\xbf") t.remove_prefix(3);
  if (t.substr(0, 5) != "<?xml" || t.size() < 6 || !isSpace(t[5])) return false;
  size_t end = t.find("?>");
  string_view decl = t.substr(0, end);
  size_t at = decl.find("encoding");
  if (at == npos) return false;
  size_t i = at + 8;
  while (i < decl.size() && isSpace(decl[i])) ++i;
  if (i >= decl.size() || decl[i] != '=') return true;
  ++i;
  while (i < decl.size() && isSpace(decl[i])) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return true;
  size_t close = decl.find(decl[i], i + 1);
  if (close == npos) return true;
  return !asciiCompatible(decl.substr(i + 1, close - i - 1));
}

// A name is the proxy password element when one of its colon-separated parts
// is proxyPass: the local name after a prefix, or whatever the parser keeps
// of a malformed qualified name. Masking too much is harmless.
bool isProxyPassName(string_view name) {
  for (;;) {
    size_t colon = name.find(':');
    if (name.substr(0, colon) == daemon_contract::kProxyPassKey) return true;
    if (colon == npos) return false;
    name.remove_prefix(colon + 1);
  }
}

// The end of the markup that starts at t[i] == '<' (one past its last byte,
// or t.size() when unterminated). Sets *kind: 'c' comment, CDATA or other
// declaration, '?' processing instruction, '/' end tag, 's' start tag,
// 'e' empty-element tag; *name is the tag name for tags.
size_t markupEnd(string_view t, size_t i, char* kind, string_view* name) {
  auto until = [&](string_view stop, size_t from) {
    size_t e = t.find(stop, from);
    return e == npos ? t.size() : e + stop.size();
  };
  string_view rest = t.substr(i);
  if (rest.substr(0, 4) == "<!--") {
    *kind = 'c';
    return until("-->", i + 4);
  }
  if (rest.substr(0, 9) == "<![CDATA[") {
    *kind = 'c';
    return until("]]>", i + 9);
  }
  if (rest.substr(0, 2) == "<?") {
    *kind = '?';
    return until("?>", i + 2);
  }
  if (rest.substr(0, 2) == "<!") {
    *kind = 'c';
    return until(">", i + 2);
  }
  size_t j = i + 1;
  *kind = 's';
  if (j < t.size() && t[j] == '/') {
    *kind = '/';
    ++j;
  }
  size_t n = j;
  while (n < t.size() && !isSpace(t[n]) && t[n] != '/' && t[n] != '>') ++n;
  *name = t.substr(j, n - j);
  // Attributes: a '>' inside a quoted value does not end the tag.
  char quote = 0;
  for (size_t k = n; k < t.size(); ++k) {
    char c = t[k];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      if (*kind == 's' && k > i && t[k - 1] == '/') *kind = 'e';
      return k + 1;
    }
  }
  return t.size();
}

}  // namespace

std::string maskProxyPass(const std::string& conf) {
  string_view t(conf);
  if (t.find("<!DOCTYPE") != npos || foreignEncoding(t)) return kProxyPassWithheld;
  std::string out;
  out.reserve(conf.size());
  size_t pos = 0;
  while (pos < t.size()) {
    size_t lt = t.find('<', pos);
    if (lt == npos) break;
    char kind = 0;
    string_view name;
    size_t end = markupEnd(t, lt, &kind, &name);
    out.append(t.substr(pos, end - pos));
    pos = end;
    if (kind != 's' || end > t.size() || t[end - 1] != '>' || !isProxyPassName(name)) continue;
    // The element's content runs to the end tag that closes it; nested
    // elements, comments and CDATA sections inside are part of it.
    size_t contentEnd = t.size(), after = t.size();
    int depth = 1;
    for (size_t k = pos; k < t.size();) {
      size_t l = t.find('<', k);
      if (l == npos) break;
      char ck = 0;
      string_view cn;
      size_t e = markupEnd(t, l, &ck, &cn);
      if (ck == 's') ++depth;
      if (ck == '/' && --depth == 0) {
        contentEnd = l;
        after = e;
        break;
      }
      k = e;
    }
    string_view content = t.substr(pos, contentEnd - pos);
    out.append(content == daemon_contract::kUnsetValue ? content : string_view(kProxyPassMask));
    out.append(t.substr(contentEnd, after - contentEnd));
    pos = after;
  }
  out.append(t.substr(pos));
  return out;
}
