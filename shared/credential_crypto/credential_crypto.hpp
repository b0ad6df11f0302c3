// Encryption of the secret values kept in the credential file.
//
// A value is sealed with XChaCha20-Poly1305 (libsodium, IETF AEAD) under the
// credential key, with a fresh random 24-byte nonce per value. Its text form
// is "corvane:v1:" followed by the standard base64 of nonce and ciphertext;
// the colon is outside the base64 alphabet, so no base64 text (the older
// plain form of a password) can be mistaken for it.
//
// The 32-byte key lives in the platform's credential store through the
// `keyring` package (service "corvane", user "credential-key"), created by
// the first encryption; when two processes create it at once, both use the
// one the store kept (the creation takes a lock on the key folder, waited
// for 5 seconds at most, then reported as RuntimeError naming the folder).
// A store that calls back into corvane while it is asked for the key gets
// RuntimeError rather than the key. Where keyring has no usable backend (not installed, no
// backend, or one that keeps nothing such as the null backend) the key is
// kept in an owner-only file, $XDG_CONFIG_HOME/corvane/credential.key (or
// ~/.config/corvane/credential.key; folder 0700, file 0600). The key is
// looked up once per process, and never written to the credential file or
// shown.
#pragma once

// Python.h first: it sets feature macros the C library headers must see.
#include "pyapi.hpp"

#include <string>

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

// 16 random hexadecimal digits, for names of temporary files.
std::string random_hex();

}  // namespace credentials
