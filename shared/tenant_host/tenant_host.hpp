// The tenant host that credentials and tokens are sent to.
#pragma once

// Python.h first: it sets feature macros the C library headers must see.
#include "pyapi.hpp"

#include <optional>
#include <string>

namespace urls {

// "https://<tenant>.<service domain>" for a tenant text that is a host name
// (ASCII letters, digits and '-' in non-empty labels separated by '.');
// nothing for any other text, which must never be put into a URL.
std::optional<std::string> tenant_host(PyObject* tenant_text);

// Percent-encodes every byte of the UTF-8 text outside the unreserved
// characters (letters, digits, '-', '.', '_', '~').
std::string percent_encode(const std::string& text);

}  // namespace urls
