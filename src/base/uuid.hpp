// Random version-4 UUIDs in canonical lower-case form, and a parser check for UUID texts.
// Stateless and thread-safe; the bytes come from the operating system's secure random source.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace talvin::base {

// Fills `size` bytes from the kernel's cryptographically secure source.
Status SecureRandomBytes(void* out, size_t size);

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with lower-case hexadecimal digits.
Result<std::string> NewUUID();

// True for the accepted UUID texts: the 36-character form (any letter case), the same in braces, with the
// "urn:uuid:" prefix, or the 32 hexadecimal digits alone.
bool IsUUID(std::string_view text);

}  // namespace talvin::base
