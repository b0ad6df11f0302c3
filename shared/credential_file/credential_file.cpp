#include "credential_file.hpp"

#include <sodium.h>

#include <string>

#include "files.hpp"

namespace credentials {
namespace {

std::string file_system_name(PyObject* text) {
    py::ref encoded = py::require(PyUnicode_EncodeFSDefault(text));
    return py::bytes_data(encoded);
}

// OSError(errno, text, filename[, None, filename2]), which the interpreter
// turns into its subclass for that errno, as os functions raise it.
py::ref os_error(int error, PyObject* filename, PyObject* filename2 = nullptr) {
    py::ref code = py::integer(platform::errno_equivalent(error));
    py::ref text = py::str(platform::error_text(error));
    if (!filename2) return py::call(PyExc_OSError, {code, text, filename});
    return py::call(PyExc_OSError, {code, text, filename, Py_None, filename2});
}

// `open(path, "r")`, tried again while a replacement of the file by another
// writer refuses it (Windows only, for moments).
py::ref open_for_reading(PyObject* open, PyObject* path) {
    for (int attempt = 0;; ++attempt) {
        try {
            return py::call(open, {path, py::str("r").get()});
        } catch (const py::error_already_set&) {
            if (!PyErr_ExceptionMatches(PyExc_PermissionError)) throw;
            // The error stays set on this thread while the GIL is released.
            PyThreadState* thread = PyEval_SaveThread();
            bool again = platform::wait_out_replacement(attempt);
            PyEval_RestoreThread(thread);
            if (!again) throw;
            PyErr_Clear();
        }
    }
}

}  // namespace

void write_file(const py::call_frame& frame, PyObject* path, PyObject* data) {
    if (sodium_init() < 0) py::raise(PyExc_RuntimeError, "corvane: libsodium could not be initialised");
    py::ref os = frame.global("os");
    py::ref json = frame.global("json");
    py::ref open = frame.global("open");

    long flags = 0;
    for (const char* flag : {"O_WRONLY", "O_CREAT", "O_EXCL"}) {
        py::ref value = py::getattr(os, flag);
        long bit = PyLong_AsLong(value);
        if (bit == -1 && PyErr_Occurred()) throw py::error_already_set{};
        flags |= bit;
    }
    py::ref flag_value = py::integer(flags);
    py::ref owner_only = py::integer(0600);

    py::ref target = py::concat({path});
    std::string target_name = file_system_name(target);
    // A new temporary file, locked; a clean-up racing with its creation
    // means another name. Ten losses in a row do not happen by chance.
    py::ref temp, fd;
    std::string temp_name;
    int raw_fd = -1;
    platform::handle holder;
    for (int attempt = 0;; ++attempt) {
        std::string suffix = platform::temporary_suffix();
        temp = py::concat({target, py::str(suffix).get()});
        temp_name = target_name + suffix;
        fd = py::call_method(os, "open", {temp, flag_value, owner_only});
        long raw = PyLong_AsLong(fd);
        if (raw == -1 && PyErr_Occurred()) throw py::error_already_set{};
        raw_fd = static_cast<int>(raw);
        if (platform::claim_temporary(raw_fd, temp_name, holder) != platform::claim::lost) break;
        py::call_method(os, "close", {fd});
        if (attempt == 9)
            py::raise(PyExc_RuntimeError, "corvane: no temporary file for the credential file could be kept");
    }

    py::ref file;
    try {
        file = py::call(open, {fd, py::str("w").get()});
    } catch (const py::error_already_set&) {
        py::cleanup_call(os, "close", {fd});
        py::cleanup_call(os, "unlink", {temp});
        throw;
    }
    try {
        // The umask may have narrowed the bits: the file is its owner's
        // alone, 0600 exactly (on Windows a DACL for the user alone).
        int error = 0;
        if (!platform::restrict_to_owner(raw_fd, temp_name, error)) py::raise_object(os_error(error, temp).get());
        py::call_method(json, "dump", {data, file});
        py::call_method(file, "flush");
        py::call_method(os, "fsync", {fd});
        py::call_method(file, "close");
    } catch (const py::error_already_set&) {
        py::cleanup_call(file, "close");
        py::cleanup_call(os, "unlink", {temp});
        throw;
    }
    // Without the GIL: on Windows a reader of the file, perhaps another
    // thread of this process, may hold up the replacement for a moment.
    int error = 0;
    PyThreadState* thread = PyEval_SaveThread();
    bool replaced = platform::replace_file(temp_name, target_name, error);
    PyEval_RestoreThread(thread);
    if (!replaced) {
        py::ref failure = os_error(error, temp, path);
        py::cleanup_call(os, "unlink", {temp});
        py::raise_object(failure);
    }
    holder.close();

    auto place = platform::split_path(target_name);
    platform::remove_abandoned_temporaries(place.first, place.second);
}

py::ref read_file(const py::call_frame& frame, PyObject* path) {
    py::ref open = frame.global("open");
    py::ref file = open_for_reading(open, path);
    py::ref data;
    try {
        py::ref json = frame.global("json");
        data = py::call_method(json, "load", {file});
    } catch (const py::error_already_set&) {
        py::cleanup_call(file, "close");
        throw;
    }
    py::call_method(file, "close");
    return data;
}

void prepare_module(PyObject* module) {
    py::ref warnings = py::getattr(module, "warnings");
    warnings.method("filterwarnings", {"ignore"});

    // ROOT/corvane/validation/<module>.so -> ROOT/corvane/secret.json, beside
    // the real package folder when the path goes through links.
    py::ref os = py::getattr(module, "os");
    py::ref os_path = py::getattr(os, "path");
    py::ref file = py::getattr(module, "__file__");
    py::ref real = py::call_method(os_path, "realpath", {file});
    py::ref folder = py::call_method(os_path, "dirname", {real});
    py::ref parts = py::call_method(os_path, "split", {folder});
    py::ref package = parts[0];
    py::ref path = py::call_method(os_path, "join", {package, "secret.json"});
    py::bind(module, "secret_file_path", path);
}

}  // namespace credentials
