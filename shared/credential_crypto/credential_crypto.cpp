#include "credential_crypto.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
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

[[noreturn]] void key_file_error(const std::string& what, const std::string& path) {
    py::raise(PyExc_RuntimeError, "corvane: no credential store backend is available and the key file " +
                                      path + " could not be " + what + ": " + std::strerror(errno));
}

bool read_key_file(const std::string& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        key_file_error("read", path);
    }
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 0) key_file_error("read", path);
    text.assign(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return true;
}

void key_from_file(key_bytes& key) {
    std::string folder = key_folder();
    std::string parent = folder.substr(0, folder.rfind('/'));
    ::mkdir(parent.c_str(), 0700);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) key_file_error("created", folder);
    std::string path = folder + "/credential.key";
    std::string text;
    if (!read_key_file(path, text)) {
        // Publish a complete file under its final name with link(), which
        // never replaces: of two processes creating the key at once, one
        // wins and both use the winner's key.
        std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) key_file_error("created", temp);
        std::string fresh = new_key_text() + "\n";
        bool written = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) &&
                       ::fsync(fd) == 0;
        ::close(fd);
        sodium_memzero(fresh.data(), fresh.size());
        if (!written) {
            ::unlink(temp.c_str());
            key_file_error("written", temp);
        }
        if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            ::unlink(temp.c_str());
            key_file_error("created", path);
        }
        ::unlink(temp.c_str());
        if (!read_key_file(path, text)) key_file_error("read", path);
    }
    if (!decode_key(text, key))
        py::raise(PyExc_RuntimeError, "corvane: the key file " + path + " does not hold a valid key");
    sodium_memzero(text.data(), text.size());
}

// ---- the platform's credential store -----------------------------------------
// Returns false when keyring has no usable backend (the key file is used then).
bool key_from_store(key_bytes& key) {
    PyObject* found = PyImport_ImportModule("keyring");
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw py::error_already_set{};
        PyErr_Clear();
        return false;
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
                py::raise_from_current(PyExc_RuntimeError,
                                       "corvane: the credential store (keyring) could not be read for the "
                                       "credential key");
            PyErr_Clear();
            return py::ref();
        }
    };

    py::ref stored = stored_text();
    if (!stored) return false;
    if (py::is_none(stored.get())) {
        std::string fresh = new_key_text();
        py::ref fresh_text = py::str(fresh);
        sodium_memzero(fresh.data(), fresh.size());
        try {
            py::call_method(keyring.get(), "set_password", {service.get(), user.get(), fresh_text.get()});
        } catch (const py::error_already_set&) {
            py::raise_from_current(PyExc_RuntimeError,
                                   "corvane: the credential key could not be stored in the credential store "
                                   "(keyring)");
        }
        // Another kernel may have stored its key at the same moment: use
        // whatever the store holds now.
        stored = stored_text();
        if (!stored || py::is_none(stored.get()))
            py::raise(PyExc_RuntimeError, "corvane: the credential store did not keep the credential key");
    }
    if (!py::is_exact_str(stored.get()) || !decode_key(py::utf8(stored.get()), key))
        py::raise(PyExc_RuntimeError, "corvane: the credential store holds an invalid credential key");
    return true;
}

const key_bytes& credential_key() {
    static key_bytes key;
    static bool loaded = false;
    if (!loaded) {
        init_sodium();
        if (!key_from_store(key)) key_from_file(key);
        loaded = true;
    }
    return key;
}

}  // namespace

py::ref encrypt(PyObject* plaintext) {
    py::ref encoded = py::call_method(plaintext, "encode", {py::str("utf-8").get()});
    std::string message = py::bytes_data(encoded.get());
    const key_bytes& key = credential_key();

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
    const key_bytes& key = credential_key();
    const unsigned char* nonce = sealed.data();
    const unsigned char* cipher = sealed.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    const std::size_t cipher_size = sealed.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    std::string message(cipher_size - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long message_size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(message.data()),
                                                   &message_size, nullptr, cipher, cipher_size, associated,
                                                   associated_size, nonce, key.data()) != 0)
        py::raise(PyExc_ValueError, "the credential value does not open under the credential key");
    message.resize(static_cast<std::size_t>(message_size));
    PyObject* result = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "strict");
    sodium_memzero(message.data(), message.size());
    return py::require(result);
}

}  // namespace credentials
