// UTF-8 decoding with the rules the JSON writer and the quoting helper share: a byte that does not start a
// well-formed sequence (overlong forms, surrogates and values past U+10FFFF included) decodes as one
// invalid byte, so callers can replace or escape it and go on with the next byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvin::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes consumed: 1 to 4; 1 for an invalid byte
  bool valid;
};

// Decodes the sequence that starts at s[pos]; pos must be < s.size().
DecodedRune DecodeRune(std::string_view s, size_t pos);

void AppendRune(std::string& out, char32_t rune);

// True when `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace talvin::base
