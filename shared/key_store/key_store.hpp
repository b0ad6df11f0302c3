// The credential key: 32 random bytes that seal the secret values of the
// credential file, kept where the user's other secrets are kept.
//
// The key lives in the platform's credential store through the `keyring`
// package (service "corvane", user "credential-key"), created by the first
// encryption; when two processes create it at once, both use the one the
// store kept (the creation takes a lock on the key folder, waited for 5
// seconds at most, then reported as RuntimeError naming the folder). A store
// that calls back into corvane while it is asked for the key gets
// RuntimeError rather than the key. Where keyring has no usable backend (not
// installed, no backend, or one that keeps nothing such as the null backend)
// the key is kept in an owner-only file, $XDG_CONFIG_HOME/corvane/credential.key
// (else ~/.config/corvane/credential.key, or %APPDATA%\corvane\credential.key
// on Windows; folder 0700, file 0600, or a DACL for the user alone). The key
// is looked up once per process, and never written to the credential file
// or shown.
#pragma once

// Python.h first: it sets feature macros the C library headers must see.
#include "pyapi.hpp"

#include <array>
#include <cstddef>

namespace credentials {

constexpr std::size_t key_size = 32;
using key_bytes = std::array<unsigned char, key_size>;

// The credential key, made when there is none and `create` is set (only
// encryption sets it: a value never encrypted here has nothing to open it
// with); nullptr when there is none and `create` is not set. Raises
// RuntimeError when the key can neither be had from the store nor be kept
// in the key file, naming the cause.
const key_bytes* credential_key(bool create);

}  // namespace credentials
