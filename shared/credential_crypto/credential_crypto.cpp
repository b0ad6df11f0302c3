#include "credential_crypto.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
// major()/minor() for the lock owner's device number in /proc/locks (Linux);
// macOS has them in <sys/types.h>.
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace credentials {
namespace {

constexpr char prefix[] = "corvane:v1:";
constexpr std::size_t prefix_size = sizeof(prefix) - 1;
constexpr char store_service[] = "corvane";
constexpr char store_user[] = "credential-key";
constexpr unsigned char associated[] = "corvane credential value v1";
constexpr std::size_t associated_size = sizeof(associated) - 1;

using key_bytes = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

std::string to_base64(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool from_base64(const std::string& text, std::vector<unsigned char>& out) {
    // Nothing to decode, and libsodium must not be handed an empty buffer.
    if (text.empty()) return false;
    out.assign(text.size(), 0);
    std::size_t size = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    out.resize(size);
    return true;
}

void init_sodium() {
    if (sodium_init() < 0) py::raise(PyExc_RuntimeError, "corvane: libsodium could not be initialised");
}

bool decode_key(const std::string& text, key_bytes& key) {
    std::vector<unsigned char> raw;
    if (!from_base64(text, raw) || raw.size() != key.size()) return false;
    std::memcpy(key.data(), raw.data(), key.size());
    sodium_memzero(raw.data(), raw.size());
    return true;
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
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config && *config) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home)
            py::raise(PyExc_RuntimeError,
                      "corvane: no credential store is available and HOME is not set, so the "
                      "credential key cannot be kept");
        base = std::string(home) + "/.config";
    }
    return base + "/corvane";
}

// `error` is the errno of the failed call, taken before any clean-up that
// could change it.
[[noreturn]] void key_file_error(const std::string& what, const std::string& path, int error) {
    py::raise(PyExc_RuntimeError, "corvane: no credential store backend is available and the key file " +
                                      path + " could not be " + what + ": " + std::strerror(error));
}

bool read_key_file(const std::string& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        key_file_error("read", path, errno);
    }
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    int read_error = errno;
    ::close(fd);
    if (n < 0) key_file_error("read", path, read_error);
    text.assign(buffer, static_cast<std::size_t>(n));
    sodium_memzero(buffer, sizeof buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return true;
}

// The key of the key file; a new one is made only when `create` is set.
// Returns false when there is no key file and none was to be made.
bool key_from_file(key_bytes& key, bool create) {
    std::string folder = key_folder();
    std::string path = folder + "/credential.key";
    std::string text;
    if (!read_key_file(path, text)) {
        if (!create) return false;
        std::string parent = folder.substr(0, folder.rfind('/'));
        ::mkdir(parent.c_str(), 0700);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) key_file_error("created", folder, errno);
        // Publish a complete file under its final name with link(), which
        // never replaces: of two processes creating the key at once, one
        // wins and both use the winner's key.
        std::string temp = path + "." + random_hex() + ".tmp";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) key_file_error("created", temp, errno);
        std::string fresh = new_key_text() + "\n";
        bool written = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
                       ::fsync(fd) == 0;
        int write_error = errno;
        ::close(fd);
        sodium_memzero(fresh.data(), fresh.size());
        if (!written) {
            ::unlink(temp.c_str());
            key_file_error("written", temp, write_error);
        }
        if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            int link_error = errno;
            ::unlink(temp.c_str());
            key_file_error("created", path, link_error);
        }
        ::unlink(temp.c_str());
        if (!read_key_file(path, text)) key_file_error("read", path, ENOENT);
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
        if (PyDict_DelItem(state_.get(), name_) != 0) PyErr_Clear();
        pending.restore();
    }
    // Whether the store called back into corvane during this lookup.
    bool called_back() const {
        py::pending_error pending;
        bool nested = PyDict_GetItemWithError(state_.get(), name_) == Py_False;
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
                cause = py::utf8(name.get());
            }
        } catch (const py::error_already_set&) {
            PyErr_Clear();
        }
        pending.restore();
    }
    py::raise_from_current(PyExc_RuntimeError, std::string("corvane: ") + what + " (" + cause + ")");
}

// The process holding the flock on the file `fd` is open on, from the
// kernel's list of locks (Linux); 0 when it cannot be told.
long lock_holder(int fd) {
    struct stat locked;
    if (::fstat(fd, &locked) != 0) return 0;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return 0;
    long holder = 0;
    char line[256];
    while (!holder && std::fgets(line, sizeof line, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 4711 08:01:131090 0 EOF"; waiters have "->".
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned major_number = 0, minor_number = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid, &major_number,
                        &minor_number, &inode) == 7 &&
            std::strcmp(kind, "FLOCK") == 0 && inode == locked.st_ino && major_number == static_cast<unsigned>(major(locked.st_dev)) &&
            minor_number == static_cast<unsigned>(minor(locked.st_dev)) && pid > 0)
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

// Held while a new key is made and stored. The store cannot "set unless
// present": without this, two kernels making the key at the same moment
// could each store their own, the second replacing the first, and what the
// first encrypted would open nowhere else. An exclusive flock on the key
// folder (made if missing, 0700) serialises the processes of the user; where
// the folder cannot be had or does not take locks, the key is made without
// it. A holder that never lets go (a kernel stopped mid-creation, a store
// stuck at a prompt) is waited for `lock_wait_seconds`, then reported.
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
        std::string parent = folder.substr(0, folder.rfind('/'));
        ::mkdir(parent.c_str(), 0700);
        ::mkdir(folder.c_str(), 0700);
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(lock_wait_seconds);
        for (;;) {
            // Polled without the GIL: the holder may be another thread of
            // this process, in the middle of the store's Python code.
            PyThreadState* thread = PyEval_SaveThread();
            int locked = ::flock(fd_, LOCK_EX | LOCK_NB);
            int error = errno;
            if (locked != 0 && error == EWOULDBLOCK)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            PyEval_RestoreThread(thread);
            if (locked == 0) return;
            if (error != EWOULDBLOCK && error != EINTR) break;  // no locks here: go without
            if (PyErr_CheckSignals() != 0) {
                close_fd();
                throw py::error_already_set{};
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                long holder = lock_holder(fd_);
                close_fd();
                std::string holding = holder == static_cast<long>(::getpid()) ? "another thread of this process"
                                      : holder > 0 ? "process " + std::to_string(holder)
                                                   : "another process";
                py::raise(PyExc_RuntimeError,
                          "corvane: " + holding + " has held the lock " + folder +
                              " for more than " + std::to_string(lock_wait_seconds) +
                              " seconds while creating the credential key; it may be stopped or waiting at a "
                              "prompt of the credential store. Let it finish or end it, then try again");
            }
        }
        close_fd();
    }
    ~key_creation_lock() { close_fd(); }
    key_creation_lock(const key_creation_lock&) = delete;
    key_creation_lock& operator=(const key_creation_lock&) = delete;

  private:
    void close_fd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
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
    py::ref no_keyring = py::getattr(errors.get(), "NoKeyringError");
    py::ref service = py::str(store_service);
    py::ref user = py::str(store_user);

    auto stored_text = [&]() -> py::ref {
        try {
            return py::call_method(keyring.get(), "get_password", {service.get(), user.get()});
        } catch (const py::error_already_set&) {
            if (!PyErr_ExceptionMatches(no_keyring.get()))
                store_failure("the credential store (keyring) could not be read for the credential key", mark);
            PyErr_Clear();
            return py::ref();
        }
    };

    py::ref stored = stored_text();
    if (!stored) return store_result::unusable;
    std::optional<key_creation_lock> creating;
    if (py::is_none(stored.get()) && create) {
        creating.emplace();
        // Another kernel may have stored its key while this one waited.
        stored = stored_text();
        if (!stored) return store_result::unusable;
    }
    if (py::is_none(stored.get())) {
        if (!create) return store_result::empty;
        std::string fresh = new_key_text();
        py::ref fresh_text = py::str(fresh);
        sodium_memzero(fresh.data(), fresh.size());
        try {
            py::call_method(keyring.get(), "set_password", {service.get(), user.get(), fresh_text.get()});
        } catch (const py::error_already_set&) {
            if (!PyErr_ExceptionMatches(no_keyring.get()))
                store_failure("the credential key could not be stored in the credential store (keyring)", mark);
            PyErr_Clear();
            return store_result::unusable;
        }
        // Another kernel may have stored its key at the same moment: use
        // whatever the store holds now.
        stored = stored_text();
        if (!stored || py::is_none(stored.get())) return store_result::unusable;
    }
    if (!py::is_exact_str(stored.get()) || !decode_key(py::utf8(stored.get()), key))
        py::raise(PyExc_RuntimeError, "corvane: the credential store holds an invalid credential key");
    return store_result::key;
}

// The credential key, looked up once per process. Only encryption creates
// it: a value that was never encrypted here has nothing to open it with.
// Returns nullptr when there is no key and `create` is not set.
const key_bytes* credential_key(bool create) {
    static key_bytes key;
    static bool loaded = false;
    if (loaded) return &key;
    init_sodium();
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

}  // namespace

std::string random_hex() {
    unsigned char raw[8];
    randombytes_buf(raw, sizeof raw);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

py::ref encrypt(PyObject* plaintext) {
    py::ref encoded = py::call_method(plaintext, "encode", {py::str("utf-8").get()});
    std::string message = py::bytes_data(encoded.get());
    const key_bytes& key = *credential_key(true);

    std::vector<unsigned char> sealed(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + message.size() +
                                      crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned char* nonce = sealed.data();
    randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &sealed_size,
        reinterpret_cast<const unsigned char*>(message.data()), message.size(), associated,
        associated_size, nullptr, nonce, key.data());
    sodium_memzero(message.data(), message.size());
    sealed.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + sealed_size);
    return py::str(prefix + to_base64(sealed.data(), sealed.size()));
}

bool is_encrypted_form(PyObject* value) {
    if (!PyUnicode_Check(value)) return false;
    py::ref head = py::str(prefix);
    return PyUnicode_Tailmatch(value, head.get(), 0, static_cast<Py_ssize_t>(prefix_size), -1) == 1;
}

py::ref decrypt(PyObject* text) {
    std::string form = py::utf8(text);
    std::vector<unsigned char> sealed;
    if (!from_base64(form.substr(prefix_size), sealed) ||
        sealed.size() < crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES)
        py::raise(PyExc_ValueError, "not an encrypted credential value");
    const key_bytes* key = credential_key(false);
    if (!key) py::raise(PyExc_ValueError, "no credential key exists to open the credential value");
    const unsigned char* nonce = sealed.data();
    const unsigned char* cipher = sealed.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    const std::size_t cipher_size = sealed.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    std::string message(cipher_size - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long message_size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(message.data()),
                                                   &message_size, nullptr, cipher, cipher_size, associated,
                                                   associated_size, nonce, key->data()) != 0)
        py::raise(PyExc_ValueError, "the credential value does not open under the credential key");
    message.resize(static_cast<std::size_t>(message_size));
    PyObject* result = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "strict");
    sodium_memzero(message.data(), message.size());
    return py::require(result);
}

}  // namespace credentials
