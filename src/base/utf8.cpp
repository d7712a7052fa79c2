/*
 * Converts between UTF-8 bytes and code points. DecodeRune does the checking, and IsValidUtf8 and
 * ToValidUtf8 walk a text by adding the size it returns. That size is at least 1 even for a bad
 * byte, which is what guarantees that their loops end.
 */
#include "base/utf8.hpp"

namespace talvin::base {

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  const size_t left = s.size() - pos;
  const DecodedRune invalid{kRuneError, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t rune;
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to invalid. C3 A9 gives
  // (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return invalid;
  }
  // A truncated sequence costs one byte at a time: a final E2 82 is reported as two invalid bytes,
  // not one.
  if (left < need) return invalid;
  const unsigned char b1 = byte(pos + 1);
  if (b1 < lo || b1 > hi) return invalid;
  rune = (rune << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    const unsigned char b = byte(pos + i);
    if (b < 0x80 || b > 0xBF) return invalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, need, true};
}

// Picks the length from the value alone and does not reject surrogates. U+20AC takes the
// three-byte branch and becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      // One bad byte grows to the three bytes EF BF BD, so the result can outgrow the reserved
      // size.
      AppendRune(out, kRuneError);
    }
    i += d.size;
  }
  return out;
}

}  // namespace talvin::base
