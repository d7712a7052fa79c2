/*
 * Converts between bytes and Base64 text, three bytes to four characters at a time, by way of a
 * 24-bit number. One alphabet serves both directions, since the decoder's lookup table is computed
 * from it at compile time. The decoder first drops line breaks but remembers where each remaining
 * character stood, so that its errors name offsets in the text as it was given.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace talvin::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> table{};
  // 0 is the value of 'A', so bytes outside the alphabet need -1.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kReverse = MakeReverse();

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing low bytes stay zero. The single byte "M" (0x4D) splits into 19 and 16, which
    // gives "TQ==".
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  // Collect the significant characters with their positions in the input.
  std::string chars;
  std::vector<size_t> pos;
  chars.reserve(in.size());
  pos.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') continue;
    chars.push_back(in[i]);
    pos.push_back(i);
  }
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (size_t q = 0; q < chars.size(); q += 4) {
    int values[4];
    int have = 0;  // data characters in this quantum
    for (size_t k = 0; k < 4; ++k) {
      const size_t at = q + k;
      // The text stops inside a group: "TWF" is reported at byte 3, its length.
      if (at >= chars.size()) return Corrupt(at < pos.size() ? pos[at] : in.size());
      const char c = chars[at];
      if (c == '=') {
        // Padding may only end the text, after at least two data characters.
        if (k < 2) return Corrupt(pos[at]);
        // Two data characters need two "=": both "TQ=" and "TQ=A" fail at byte 3.
        if (k == 2 && (at + 1 >= chars.size() || chars[at + 1] != '=')) {
          return Corrupt(at + 1 < pos.size() ? pos[at + 1] : in.size());
        }
        // Index just past the padding, which has to be the end: "TQ==TQ==" fails at byte 4.
        const size_t end = k == 2 ? at + 2 : at + 1;
        if (end != chars.size()) return Corrupt(pos[end]);
        break;
      }
      const int v = kReverse[static_cast<unsigned char>(c)];
      if (v < 0) return Corrupt(pos[at]);
      values[k] = v;
      ++have;
    }
    // With padding, the last entries of values are unset, so have decides which are read. "TQ=="
    // gives 0x4D0000, of which only the top byte is output.
    const uint32_t bits = (values[0] << 18) | (values[1] << 12) | (have > 2 ? values[2] << 6 : 0) |
                          (have > 3 ? values[3] : 0);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (have > 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (have > 3) out.push_back(static_cast<char>(bits & 0xFF));
    if (have < 4) break;
  }
  return out;
}

}  // namespace talvin::base
