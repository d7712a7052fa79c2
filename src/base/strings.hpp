// Small string helpers shared across modules. Stateless.
#pragma once

#include <string_view>

namespace talvin::base {

// `s` without leading and trailing white space (ASCII space, \t \n \v \f \r, and the Unicode spaces
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

}  // namespace talvin::base
