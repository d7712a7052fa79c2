/*
 * Turns strings, lists and floating-point numbers into text for logs, errors and JSON. Quote
 * decodes one rune at a time and lets IsPrint decide between copying and escaping. Both number
 * functions rest on std::to_chars for the shortest digits, but each has its own limits for
 * switching to exponent form. Nothing is shared between calls except constants.
 */
#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.hpp"

namespace talvin::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space. Control, format,
// separator, private-use and non-characters are not.
bool IsPrint(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  if (r < 0x7F) return true;
  switch (r) {
    case 0xA0: case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x1680: case 0x180E: case 0x202F:
    case 0x205F: case 0x3000: case 0xFEFF: case 0xE0001:
      return false;
    default:
      break;
  }
  if (r >= 0x600 && r <= 0x605) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane: 0x1FFFE and 0x1FFFF both give 0xFFFE under the
  // mask.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0020 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Writes exactly `digits` lower-case digits, highest first, with leading zeros: 0x1B with 2 digits
// shifts by 4, then 0, for "1b". Higher bits are dropped, so the caller picks a large enough
// width.
void AppendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Shortest digits of `value` in the given notation.
std::string ShortestChars(double value, int bits, std::chars_format notation) {
  char buf[64];
  // Narrowing to float first is what keeps 32-bit values short: 0.1f prints as "0.1", while its
  // double form would need many more digits.
  std::to_chars_result r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), notation)
                                      : std::to_chars(buf, buf + sizeof buf, value, notation);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // Skips just the bad byte, so decoding starts afresh at the next one and valid text after it
      // is kept.
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string FormatFloat(double value, int bits) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // -0.0 compares equal to 0, so only signbit can tell the two apart.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // The decimal exponent of the shortest digits decides the notation.
  std::string sci = ShortestChars(value, bits, std::chars_format::scientific);
  // For 123456.7 the text is "1.234567e+05", stoi reads "+05" as 5, and fixed notation is used;
  // 1000000 gives 6 and stays "1e+06".
  const int exponent = std::stoi(sci.substr(sci.find('e') + 1));
  if (exponent < -4 || exponent >= 6) return sci;
  return ShortestChars(value, bits, std::chars_format::fixed);
}

bool AppendJsonNumber(std::string& out, double value, int bits) {
  if (std::isnan(value) || std::isinf(value)) return false;
  double magnitude = std::fabs(value);
  // Rounds first, so the limits below are tested on the value that is printed.
  if (bits == 32) magnitude = static_cast<float>(magnitude);
  // Zero is kept out of the exponent form, which would write it as "0e+00". The limits also keep
  // fixed notation well within the 64-byte buffer.
  const bool exponent_form = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const std::chars_format notation = exponent_form ? std::chars_format::scientific : std::chars_format::fixed;
  // Written in place: no temporary string per number.
  char buf[64];
  char* end = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), notation).ptr
                         : std::to_chars(buf, buf + sizeof buf, value, notation).ptr;
  size_t n = static_cast<size_t>(end - buf);
  // to_chars writes at least two exponent digits. Only a leading zero is dropped, so "1e-10" stays
  // as it is.
  if (exponent_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // "1e-07" becomes "1e-7"; positive exponents keep their form ("1e+21").
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

}  // namespace talvin::base
