// The serve token: the one secret that guards browser mode. Never log it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace talvin::shell::browser {

// 32 bytes from the system's secure random source, as 64 lower-case hexadecimal digits.
base::Result<std::string> NewServeToken();

// Checks a token chosen by the user (TALVIN_SERVE_TOKEN): it travels in an address fragment and an HTTP
// header, so it must be printable ASCII without blanks.
base::Status CheckServeToken(std::string_view token);

// Compares a presented token with the expected one in time that does not depend on where they differ.
// An empty expected token matches nothing.
bool TokenMatches(std::string_view presented, std::string_view expected);

}  // namespace talvin::shell::browser
