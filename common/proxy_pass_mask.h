// The daemon's configuration file holds the proxy password in the clear; a
// copy of it that leaves the host (sitediag's archive) must not. The mask
// agrees with the configuration reader: whatever that reader would take for
// the proxy password is masked. libc only: sitediag links it statically.
#pragma once

#include <string>

#include "common/secret.h"

inline constexpr const char* kProxyPassMask = kSecretMask;

// Stands for the whole copy when its text cannot be masked element by
// element: a document type declaration (its entities may carry the value
// anywhere) or a character encoding in which the markup is not plain ASCII.
inline constexpr const char* kProxyPassWithheld =
    "orva: configuration text withheld: it declares a document type or a character encoding "
    "that the proxy password mask does not read, so the password could not be masked\n";

// Replaces the content of every element whose local name is proxyPass
// (whatever its prefix, attributes, CDATA sections, comments or child
// elements) with kProxyPassMask, unless that content is exactly the unset placeholder
// (daemon_contract::kUnsetValue); every other byte stays as it is. Text with a document type
// declaration, or in an encoding other than UTF-8, ASCII or ISO-8859-n, is
// replaced as a whole by kProxyPassWithheld.
std::string maskProxyPass(const std::string& conf);
