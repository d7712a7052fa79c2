// Small string helpers shared across modules. Stateless.
#pragma once

#include <string>
#include <string_view>

namespace talvin::base {

// `s` without leading and trailing white space (ASCII space, \t \n \v \f \r, and the Unicode spaces
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// The value of one hexadecimal digit in either letter case, or -1 for any other character.
int HexDigitValue(char c);

// ASCII letter case; every other byte stays as it is (no locale is consulted).
char AsciiLower(char c);
char AsciiUpper(char c);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoringAsciiCase(std::string_view s, std::string_view prefix);

}  // namespace talvin::base
