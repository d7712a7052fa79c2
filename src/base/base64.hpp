// Standard Base64 (RFC 4648 alphabet, "=" padding), strict on decoding: a wrong character, a missing or
// misplaced "=" and leftover bits give "illegal base64 data at input byte N". Line breaks (\r, \n) inside
// the text are skipped. Stateless.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace talvin::base {

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace talvin::base
