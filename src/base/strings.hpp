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

// `url` fit for a log line or an error text: the password of its user part, a user part without one (a
// token), and the values of query parameters whose names speak of keys, tokens, secrets, passwords or
// signatures are written as "xxxxx"; the scheme, host, port, path and the other parameters stay readable.
// Also reads an address without a scheme ("user:pw@host:port").
std::string RedactURL(std::string_view url);

}  // namespace talvin::base
