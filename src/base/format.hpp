// Text formats that log lines and error texts share across the program.
//
// Quote(s) is the double-quoted form with backslash escapes (`"a\"b\n"`, `\x..` for an invalid byte,
// `\u....` for an unprintable character). FormatList renders a list as "[a b c]". FormatFloat gives a
// float's shortest default text form ("3.5", "1e+06"); AppendJsonNumber its JSON form. Stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvin::base {

// `s` in double quotes with backslash escapes; printable characters stay as they are.
std::string Quote(std::string_view s);

// "[a b c]": the items, already in their text form, joined by single blanks inside brackets.
std::string FormatList(const std::vector<std::string>& items);

// Shortest text that reads back as the same value, in the compact form: exponent notation when the decimal
// exponent is below -4 or 6 and above ("1e-05", "123456.7", "1e+06", "1.23456789e+08"). `bits` is 32 or
// 64: a 32-bit value prints as the shortest text of its float form.
std::string FormatFloat(double value, int bits = 64);

// Appends the JSON number form of `value` (shortest round trip; exponent form below 1e-6 and from 1e21 on,
// "1e-7", "1e+21"). Returns false, appending nothing, for NaN and infinities, which JSON cannot carry.
bool AppendJsonNumber(std::string& out, double value, int bits = 64);

}  // namespace talvin::base
