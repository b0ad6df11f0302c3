// Encryption of the secret values kept in the credential file.
//
// A value is sealed with XChaCha20-Poly1305 (libsodium, IETF AEAD) under the
// credential key (key_store.hpp), with a fresh random 24-byte nonce per
// value. Its text form is "corvane:v1:" followed by the standard base64 of
// nonce and ciphertext; the colon is outside the base64 alphabet, so no
// base64 text (the older plain form of a password) can be mistaken for it.
#pragma once

// Python.h first: it sets feature macros the C library headers must see.
#include "pyapi.hpp"

namespace credentials {

// The encrypted form of the UTF-8 bytes of `plaintext`, calling its
// `encode("utf-8")` first (an object without it raises AttributeError).
py::ref encrypt(PyObject* plaintext);

// True for a str that carries the encrypted form's prefix.
bool is_encrypted_form(PyObject* value);

// The str sealed in an encrypted-form text; raises ValueError when it does
// not open under the credential key (tampered, or made under another key)
// or when no key exists yet (decryption never creates one).
py::ref decrypt(PyObject* text);

}  // namespace credentials
