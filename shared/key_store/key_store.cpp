#include "key_store.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"

namespace credentials {
namespace {

constexpr char store_service[] = "corvane";
constexpr char store_user[] = "credential-key";

std::string to_base64(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool decode_key(const std::string& text, key_bytes& key) {
    // Nothing to decode, and libsodium must not be handed an empty buffer.
    if (text.empty()) return false;
    std::vector<unsigned char> raw(text.size(), 0);
    std::size_t size = 0;
    bool decoded = sodium_base642bin(raw.data(), raw.size(), text.data(), text.size(), nullptr, &size, nullptr,
                                     sodium_base64_VARIANT_ORIGINAL) == 0 &&
                   size == key.size();
    if (decoded) std::memcpy(key.data(), raw.data(), key.size());
    sodium_memzero(raw.data(), raw.size());
    return decoded;
}

std::string new_key_text() {
    key_bytes fresh;
    randombytes_buf(fresh.data(), fresh.size());
    std::string text = to_base64(fresh.data(), fresh.size());
    sodium_memzero(fresh.data(), fresh.size());
    return text;
}

// ---- the key file, where keyring has no backend ------------------------------
std::string key_folder() {
    std::string base = platform::config_home();
    if (base.empty())
        py::raise(PyExc_RuntimeError, std::string("corvane: no credential store is available and ") +
                                          platform::config_home_variable +
                                          " is not set, so the credential key cannot be kept");
    return platform::join_path(base, "corvane");
}

// The key folder and the folder it lies in, made owner-only where missing.
// Returns false, with the error, when the key folder itself cannot be had.
bool make_key_folder(const std::string& folder, int& error) {
    int ignored = 0;
    platform::make_private_folder(platform::split_path(folder).first, ignored);
    return platform::make_private_folder(folder, error);
}

// `error` is the error of the failed call, taken before any clean-up that
// could change it.
[[noreturn]] void key_file_error(const std::string& what, const std::string& path, int error) {
    py::raise(PyExc_RuntimeError, "corvane: no credential store backend is available and the key file " +
                                      path + " could not be " + what + ": " + platform::error_text(error));
}

// False when there is no key file, with the error that told so.
bool read_key_file(const std::string& path, std::string& text, int& error) {
    platform::handle file = platform::open_for_reading(path, error);
    if (!file) {
        if (platform::is_not_found(error)) return false;
        key_file_error("read", path, error);
    }
    char buffer[256];
    std::size_t got = 0;
    bool read = platform::read_some(file, buffer, sizeof buffer, got, error);
    file.close();
    if (!read) key_file_error("read", path, error);
    text.assign(buffer, got);
    sodium_memzero(buffer, sizeof buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return true;
}

// The key of the key file; a new one is made only when `create` is set.
// Returns false when there is no key file and none was to be made.
bool key_from_file(key_bytes& key, bool create) {
    std::string folder = key_folder();
    std::string path = platform::join_path(folder, "credential.key");
    std::string text;
    int error = 0;
    if (!read_key_file(path, text, error)) {
        if (!create) return false;
        if (!make_key_folder(folder, error)) key_file_error("created", folder, error);
        // Publish a complete file under its final name, never replacing: of
        // two processes creating the key at once, one wins and both use the
        // winner's key.
        std::string temp = path + platform::temporary_suffix();
        platform::handle file = platform::create_private_file(temp, error);
        if (!file) key_file_error("created", temp, error);
        std::string fresh = new_key_text() + "\n";
        bool written = platform::write_and_sync(file, fresh, error);
        file.close();
        sodium_memzero(fresh.data(), fresh.size());
        if (!written) {
            platform::remove_file(temp);
            key_file_error("written", temp, error);
        }
        if (platform::publish_new(temp, path, error) == platform::publish_result::failed)
            key_file_error("created", path, error);
        if (!read_key_file(path, text, error)) key_file_error("read", path, error);
    }
    bool valid = decode_key(text, key);
    sodium_memzero(text.data(), text.size());
    if (!valid) py::raise(PyExc_RuntimeError, "corvane: the key file " + path + " does not hold a valid key");
    return true;
}

// ---- the platform's credential store -----------------------------------------
// Marks this thread as busy looking up (or making) the credential key, for
// as long as it lives. The credential store is outside code: its
// get_password or set_password may call back into corvane (into either
// module, each of which has its own copy of this code), and that nested use
// can neither have the key nor wait for the creation lock this very thread
// holds. It raises instead. The mark lives in the interpreter's per-thread
// dict, which both modules share: True while the lookup runs, False once the
// store has called back.
class key_lookup_mark {
  public:
    key_lookup_mark() {
        PyObject* state = PyThreadState_GetDict();
        if (!state) py::raise(PyExc_RuntimeError, "corvane: no thread state for the credential key lookup");
        name_ = py::interned("corvane credential key lookup");
        PyObject* found = PyDict_GetItemWithError(state, name_);
        if (!found && PyErr_Occurred()) throw py::error_already_set{};
        if (found) {
            py::require(PyDict_SetItem(state, name_, Py_False));
            py::raise(PyExc_RuntimeError, called_back_message);
        }
        py::require(PyDict_SetItem(state, name_, Py_True));
        state_ = py::ref::borrow(state);
    }
    // Both keep the exception on its way to the caller, if any.
    ~key_lookup_mark() {
        if (!state_) return;
        py::pending_error pending;
        if (PyDict_DelItem(state_, name_) != 0) PyErr_Clear();
        pending.restore();
    }
    // Whether the store called back into corvane during this lookup.
    bool called_back() const {
        py::pending_error pending;
        bool nested = PyDict_GetItemWithError(state_, name_) == Py_False;
        PyErr_Clear();
        pending.restore();
        return nested;
    }
    key_lookup_mark(const key_lookup_mark&) = delete;
    key_lookup_mark& operator=(const key_lookup_mark&) = delete;

    static constexpr const char* called_back_message =
        "corvane: the credential store (keyring) called back into corvane while it was asked for the "
        "credential key; a keyring backend must not use corvane's credential functions";

  private:
    py::ref state_;
    PyObject* name_ = nullptr;
};

// Raises RuntimeError(what + the class of the exception being handled), with
// that exception as its cause: the message names the cause, the chained
// exception tells the rest. A store that failed because it called back into
// corvane gets the message of that instead.
[[noreturn]] void store_failure(const char* what, const key_lookup_mark& mark) {
    if (mark.called_back()) py::raise_from_current(PyExc_RuntimeError, key_lookup_mark::called_back_message);
    std::string cause = "unknown error";
    {
        py::pending_error pending;
        try {
            if (pending.value()) {
                py::ref name = py::type_name_of(pending.value());
                cause = py::utf8(name);
            }
        } catch (const py::error_already_set&) {
            PyErr_Clear();
        }
        pending.restore();
    }
    py::raise_from_current(PyExc_RuntimeError, std::string("corvane: ") + what + " (" + cause + ")");
}


// Held while a new key is made and stored. The store cannot "set unless
// present": without this, two kernels making the key at the same moment
// could each store their own, the second replacing the first, and what the
// first encrypted would open nowhere else. An exclusive lock on the key
// folder (made if missing, owner-only) serialises the processes of the
// user; where the folder cannot be had or does not take locks, the key is
// made without it. A holder that never lets go (a kernel stopped
// mid-creation, a store stuck at a prompt) is waited for
// `lock_wait_seconds`, then reported.
class key_creation_lock {
  public:
    static constexpr int lock_wait_seconds = 5;

    key_creation_lock() {
        std::string folder;
        try {
            folder = key_folder();
        } catch (const py::error_already_set&) {
            PyErr_Clear();
            return;
        }
        int ignored = 0;
        make_key_folder(folder, ignored);
        lock_ = platform::open_folder_lock(folder);
        if (!lock_) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lock_wait_seconds);
        for (;;) {
            // Polled without the GIL: the holder may be another thread of
            // this process, in the middle of the store's Python code.
            PyThreadState* thread = PyEval_SaveThread();
            platform::lock_result locked = platform::try_lock(lock_);
            if (locked == platform::lock_result::busy) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            PyEval_RestoreThread(thread);
            if (locked == platform::lock_result::locked) return;
            if (locked == platform::lock_result::unsupported) break;  // no locks here: go without
            if (PyErr_CheckSignals() != 0) {
                lock_.close();
                throw py::error_already_set{};
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                long holder = platform::lock_holder(lock_);
                lock_.close();
                std::string holding = holder == platform::process_id() ? "another thread of this process"
                                      : holder > 0 ? "process " + std::to_string(holder)
                                                   : "another process";
                py::raise(PyExc_RuntimeError,
                          "corvane: " + holding + " has held the lock " + folder +
                              " for more than " + std::to_string(lock_wait_seconds) +
                              " seconds while creating the credential key; it may be stopped or waiting at a "
                              "prompt of the credential store. Let it finish or end it, then try again");
            }
        }
        lock_.close();
    }
    key_creation_lock(const key_creation_lock&) = delete;
    key_creation_lock& operator=(const key_creation_lock&) = delete;

  private:
    platform::handle lock_;
};

enum class store_result { key, empty, unusable };

// The key held by keyring. `unusable`: keyring is not installed, has no
// backend, or has one that does not keep what it is given (the null
// backend); the key file is used then. `empty`: a working store without a
// key, left so unless `create` is set.
store_result key_from_store(key_bytes& key, bool create, const key_lookup_mark& mark) {
    PyObject* found = PyImport_ImportModule("keyring");
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set{};
        PyErr_Clear();
        return store_result::unusable;
    }
    py::ref keyring = py::ref::steal(found);
    py::ref errors = py::import("keyring.errors");
    py::ref no_keyring = py::getattr(errors, "NoKeyringError");
    py::ref service = py::str(store_service);
    py::ref user = py::str(store_user);

    auto stored_text = [&]() -> py::ref {
        try {
            return py::call_method(keyring, "get_password", {service, user});
        } catch (const py::error_already_set&) {
            if (!PyErr_ExceptionMatches(no_keyring))
                store_failure("the credential store (keyring) could not be read for the credential key", mark);
            PyErr_Clear();
            return py::ref();
        }
    };

    py::ref stored = stored_text();
    if (!stored) return store_result::unusable;
    std::optional<key_creation_lock> creating;
    if (py::is_none(stored) && create) {
        creating.emplace();
        // Another kernel may have stored its key while this one waited.
        stored = stored_text();
        if (!stored) return store_result::unusable;
    }
    if (py::is_none(stored)) {
        if (!create) return store_result::empty;
        std::string fresh = new_key_text();
        py::ref fresh_text = py::str(fresh);
        sodium_memzero(fresh.data(), fresh.size());
        try {
            py::call_method(keyring, "set_password", {service, user, fresh_text});
        } catch (const py::error_already_set&) {
            if (!PyErr_ExceptionMatches(no_keyring))
                store_failure("the credential key could not be stored in the credential store (keyring)", mark);
            PyErr_Clear();
            return store_result::unusable;
        }
        // Another kernel may have stored its key at the same moment: use
        // whatever the store holds now.
        stored = stored_text();
        if (!stored || py::is_none(stored)) return store_result::unusable;
    }
    if (!py::is_exact_str(stored) || !decode_key(py::utf8(stored), key))
        py::raise(PyExc_RuntimeError, "corvane: the credential store holds an invalid credential key");
    return store_result::key;
}

}  // namespace

const key_bytes* credential_key(bool create) {
    static key_bytes key;
    static bool loaded = false;
    if (loaded) return &key;
    if (sodium_init() < 0) py::raise(PyExc_RuntimeError, "corvane: libsodium could not be initialised");
    key_lookup_mark mark;
    switch (key_from_store(key, create, mark)) {
        case store_result::key:
            loaded = true;
            break;
        case store_result::empty:
            // Opening only: a store that drops what it is given (the null
            // backend) had the key put into the key file.
            loaded = key_from_file(key, false);
            break;
        case store_result::unusable:
            loaded = key_from_file(key, create);
            break;
    }
    return loaded ? &key : nullptr;
}

}  // namespace credentials
