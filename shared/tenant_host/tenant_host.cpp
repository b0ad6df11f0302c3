/*
 * Checks a Python tenant text label by label before building an https base URL from it, and
 * escapes text byte by byte for use inside a URL; both rest on one locale-independent ASCII test.
 */
#include "tenant_host.hpp"

namespace urls {
namespace {

bool ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::string> tenant_host(PyObject* tenant_text) {
    if (!py::is_exact_str(tenant_text)) return std::nullopt;
    // Only ASCII can be a host name here; this also keeps a text that has no
    // UTF-8 form (a lone surrogate) from raising.
    PyObject* ascii = PyUnicode_AsASCIIString(tenant_text);
    if (!ascii) {
        // Any other error, such as running out of memory, is passed on rather than reported as a
        // bad tenant.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set{};
        PyErr_Clear();
        return std::nullopt;
    }
    py::ref ascii_bytes = py::ref::steal(ascii);
    std::string tenant = py::bytes_data(ascii_bytes);
    if (tenant.empty()) return std::nullopt;
    // Length of the current label; a 0 at a dot or at the end refuses "a..b", ".a" and "a.".
    std::size_t label = 0;
    for (char c : tenant) {
        if (c == '.') {
            if (label == 0) return std::nullopt;
            label = 0;
        } else if (ascii_alnum(static_cast<unsigned char>(c)) || c == '-') {
            ++label;
        } else {
            return std::nullopt;
        }
    }
    if (label == 0) return std::nullopt;
    return "https://" + tenant + "." + CORVANE_SERVICE_DOMAIN;
}

std::string percent_encode(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; '/' (0x2F) gives
    // "%2F".
    for (unsigned char c : text) {
        if (ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

}  // namespace urls
