// The per-installation key and the stored password text.
//
// The key is 32 random bytes kept as 64 lower-case hexadecimal digits in $HOME/.talvin/encryption-key.txt
// (0600, in a 0700 directory). A password is stored as "IV:TAG:CIPHERTEXT", each standard Base64, from
// AES-256-GCM with a fresh 12-byte IV, no additional data and a 16-byte tag. An empty password gives a text
// ending in ":" that decrypts to empty text.
//
// Plain functions without state; safe on any thread. They do not log; callers do.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace talvin::crypto {

inline constexpr char kKeyFileName[] = "encryption-key.txt";

// Reads the key file, or makes a new key when there is none. A damaged file is returned as it is.
base::Result<std::string> GetOrCreateKey();

// The stored text for `plain` under `key_hex`.
base::Result<std::string> Encrypt(std::string_view plain, std::string_view key_hex);

// The password a stored text holds. The stored text is decoded before the key.
base::Result<std::string> Decrypt(std::string_view stored, std::string_view key_hex);

}  // namespace talvin::crypto
