#include "credential_file.hpp"

#include <sodium.h>

#include "credential_crypto.hpp"

namespace credentials {

void write_file(const py::call_frame& frame, PyObject* path, PyObject* data) {
    if (sodium_init() < 0) py::raise(PyExc_RuntimeError, "corvane: libsodium could not be initialised");
    py::ref os = frame.global("os");
    py::ref json = frame.global("json");
    py::ref open = frame.global("open");

    py::ref suffix = py::str("." + random_hex() + ".tmp");
    py::ref temp = py::concat({path, suffix.get()});
    long flags = 0;
    for (const char* flag : {"O_WRONLY", "O_CREAT", "O_EXCL"}) {
        py::ref value = py::getattr(os.get(), flag);
        long bit = PyLong_AsLong(value.get());
        if (bit == -1 && PyErr_Occurred()) throw py::error_already_set{};
        flags |= bit;
    }
    py::ref flag_value = py::integer(flags);
    py::ref owner_only = py::integer(0600);
    py::ref fd = py::call_method(os.get(), "open", {temp.get(), flag_value.get(), owner_only.get()});

    py::ref file;
    try {
        file = py::call(open.get(), {fd.get(), py::str("w").get()});
    } catch (const py::error_already_set&) {
        py::cleanup_call(os.get(), "close", {fd.get()});
        py::cleanup_call(os.get(), "unlink", {temp.get()});
        throw;
    }
    try {
        // The umask may have narrowed the bits; the file is 0600 exactly.
        py::call_method(os.get(), "fchmod", {fd.get(), owner_only.get()});
        py::call_method(json.get(), "dump", {data, file.get()});
        py::call_method(file.get(), "flush");
        py::call_method(os.get(), "fsync", {fd.get()});
        py::call_method(file.get(), "close");
    } catch (const py::error_already_set&) {
        py::cleanup_call(file.get(), "close");
        py::cleanup_call(os.get(), "unlink", {temp.get()});
        throw;
    }
    try {
        py::call_method(os.get(), "replace", {temp.get(), path});
    } catch (const py::error_already_set&) {
        py::cleanup_call(os.get(), "unlink", {temp.get()});
        throw;
    }
}

py::ref read_file(const py::call_frame& frame, PyObject* path) {
    py::ref open = frame.global("open");
    py::ref file = py::call(open.get(), {path, py::str("r").get()});
    py::ref data;
    try {
        py::ref json = frame.global("json");
        data = py::call_method(json.get(), "load", {file.get()});
    } catch (const py::error_already_set&) {
        py::cleanup_call(file.get(), "close");
        throw;
    }
    py::call_method(file.get(), "close");
    return data;
}

void bind_secret_file_path(PyObject* module) {
    // ROOT/corvane/validation/<module>.so -> ROOT/corvane/secret.json, beside
    // the real package folder when the path goes through links.
    py::ref os = py::getattr(module, "os");
    py::ref os_path = py::getattr(os.get(), "path");
    py::ref file = py::getattr(module, "__file__");
    py::ref real = py::call_method(os_path.get(), "realpath", {file.get()});
    py::ref folder = py::call_method(os_path.get(), "dirname", {real.get()});
    py::ref parts = py::call_method(os_path.get(), "split", {folder.get()});
    py::ref package = py::getitem(parts.get(), py::integer(0).get());
    py::ref path = py::call_method(os_path.get(), "join", {package.get(), py::str("secret.json").get()});
    py::bind(module, "secret_file_path", path.get());
}

}  // namespace credentials
