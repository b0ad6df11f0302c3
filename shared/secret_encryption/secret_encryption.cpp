/*
 * Turns a Python str into a printable encrypted form and back, using libsodium's
 * XChaCha20-Poly1305 with a key from the key store. The form is a fixed prefix followed by base64
 * of nonce, ciphertext and tag, in that order. Both directions must agree on that layout and on
 * the associated data, or stored values no longer open.
 */
#include "secret_encryption.hpp"

#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "key_store.hpp"

namespace credentials {
namespace {

constexpr char prefix[] = "corvane:v1:";
constexpr std::size_t prefix_size = sizeof(prefix) - 1;
// Authenticated with each value but not stored in it: changing these bytes makes every existing
// value fail to decrypt.
constexpr unsigned char associated[] = "corvane credential value v1";
constexpr std::size_t associated_size = sizeof(associated) - 1;

constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(key_size == crypto_aead_xchacha20poly1305_ietf_KEYBYTES, "the credential key fits the cipher");

std::string to_base64(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating NUL, which must not stay in the string.
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool from_base64(const std::string& text, std::vector<unsigned char>& out) {
    // Nothing to decode, and libsodium must not be handed an empty buffer.
    if (text.empty()) return false;
    // Base64 never decodes to more bytes than it has characters, so the text's size is room
    // enough; the surplus is cut off below.
    out.assign(text.size(), 0);
    std::size_t size = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    out.resize(size);
    return true;
}

}  // namespace

// A 5-byte message gives 24 + 5 + 16 = 45 sealed bytes, so 60 base64 characters after the
// 11-character prefix.
py::ref encrypt(PyObject* plaintext) {
    py::ref encoded = py::call_method(plaintext, "encode", {py::str("utf-8").get()});
    std::string message = py::bytes_data(encoded);
    const key_bytes& key = *credential_key(true);

    std::vector<unsigned char> sealed(nonce_size + message.size() + tag_size);
    unsigned char* nonce = sealed.data();
    // Each call draws a fresh random nonce, so encrypting the same text twice gives different
    // results.
    randombytes_buf(nonce, nonce_size);
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + nonce_size, &sealed_size,
                                               reinterpret_cast<const unsigned char*>(message.data()),
                                               message.size(), associated, associated_size, nullptr, nonce,
                                               key.data());
    sodium_memzero(message.data(), message.size());
    sealed.resize(nonce_size + sealed_size);
    return py::str(prefix + to_base64(sealed.data(), sealed.size()));
}

bool is_encrypted_form(PyObject* value) {
    if (!PyUnicode_Check(value)) return false;
    py::ref head = py::str(prefix);
    // Direction -1 matches at the start. Only the prefix is tested, so a true answer does not
    // promise that the value decrypts.
    return PyUnicode_Tailmatch(value, head, 0, static_cast<Py_ssize_t>(prefix_size), -1) == 1;
}

// The text must already carry the prefix: its first 11 characters are skipped without being
// compared.
py::ref decrypt(PyObject* text) {
    std::string form = py::utf8(text);
    std::vector<unsigned char> sealed;
    // An empty message still has a nonce and a tag, so anything under 40 bytes is refused; this
    // also keeps the size subtractions below from wrapping.
    if (!from_base64(form.substr(prefix_size), sealed) || sealed.size() < nonce_size + tag_size)
        py::raise(PyExc_ValueError, "not an encrypted credential value");
    const key_bytes* key = credential_key(false);
    if (!key) py::raise(PyExc_ValueError, "no credential key exists to open the credential value");
    const unsigned char* nonce = sealed.data();
    const unsigned char* cipher = sealed.data() + nonce_size;
    const std::size_t cipher_size = sealed.size() - nonce_size;
    std::string message(cipher_size - tag_size, '\0');
    unsigned long long message_size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(message.data()),
                                                   &message_size, nullptr, cipher, cipher_size, associated,
                                                   associated_size, nonce, key->data()) != 0)
        py::raise(PyExc_ValueError, "the credential value does not open under the credential key");
    message.resize(static_cast<std::size_t>(message_size));
    PyObject* result = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "strict");
    // Cleared before the result is checked, so the buffer is wiped even when the bytes are not
    // valid UTF-8.
    sodium_memzero(message.data(), message.size());
    return py::require(result);
}

}  // namespace credentials
