// Writing the credential file, and the tenant host that credentials go to.
#pragma once

#include <optional>
#include <string>

#include "pyapi.hpp"

namespace credentials {

// Replaces the file at `path` with `json.dump(data, file)`, atomically: the
// text goes to an owner-only (0600) temporary file in the same folder, is
// flushed and synced, then renamed over `path`. On any failure the temporary
// file is removed and the previous file stays as it was. `os`, `json` and
// `open` are looked up through `frame`, so the module's globals are honoured.
void write_file(const py::call_frame& frame, PyObject* path, PyObject* data);

// "https://<tenant>.<service domain>" for a tenant text that is a host name
// (ASCII letters, digits and '-' in non-empty labels separated by '.');
// nothing for any other text, which must never be put into a URL.
std::optional<std::string> tenant_host(PyObject* tenant_text);

// Percent-encodes every byte of the UTF-8 text outside the unreserved
// characters (letters, digits, '-', '.', '_', '~').
std::string percent_encode(const std::string& text);

}  // namespace credentials
