// The connection string as the store keeps it.
//
// A connection string the user typed may carry the password ("postgres://user:secret@host/db",
// "host=x password=secret", "user:secret@tcp(host:3306)/db"). Such a string is kept sealed: the prefix
// "enc:v1:" followed by the stored password text of the whole string (Encrypt, same key and scheme as the
// passwords). A string that cannot hold a password is kept as typed, so connections without a secret stay
// usable when the key is missing. A stored string without the prefix (written before strings were sealed,
// or holding no password) reads back unchanged.
//
// Whether a string may carry a password is decided by looking, not parsing, and errs towards yes: a ":"
// before the last "@" (after "://" in a URL), or the word "password" in any letter case followed by "=".
// Sealing a string that holds no secret costs nothing but needing the key to read it back. A typed string
// that itself begins with the prefix is sealed too, so what reads back is always what was typed.
//
// Plain functions without state; safe on any thread. They do not log; callers do.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace talvin::crypto {

inline constexpr std::string_view kSealedConnectionStringPrefix = "enc:v1:";

// The text to store for the connection string `plain`: sealed under `key_hex` when it may carry a password,
// else `plain` itself. Errors are Encrypt's ("key must be 32 bytes, got 0" with no key).
base::Result<std::string> SealConnectionString(std::string_view plain, std::string_view key_hex);

// The connection string a stored text holds: a sealed one decrypted with `key_hex`, any other as it is.
// Errors are Decrypt's ("decrypt: cipher: message authentication failed" for a wrong key or altered text).
base::Result<std::string> OpenConnectionString(std::string_view stored, std::string_view key_hex);

}  // namespace talvin::crypto
