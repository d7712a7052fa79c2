/*
 * Parses three-part version texts into integers and compares them from the most significant part
 * down. Each part is trimmed and read separately, and the first bad one ends the parse with its
 * error. Callers strip a leading "v" beforehand, since the number reader rejects it.
 */
#include "update/semver.hpp"

#include <charconv>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace talvin::update {

namespace {

// Splits off the sign, checks the characters, then converts, so that bad syntax and overflow give
// different errors.
base::Result<int64_t> ParseInteger(std::string_view piece) {
  std::string_view digits = piece;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Starting from "not empty" makes "" and a lone "+" invalid syntax.
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) return base::Errorf("parsing {}: invalid syntax", base::Quote(piece));
  // Read with the sign in place so that the most negative value fits.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  // from_chars takes a minus but no plus, hence the rebuilt text: "+5" is read as "5".
  // 9223372036854775808 is one above the 64-bit maximum and gives the range error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Errorf("parsing {}: value out of range", base::Quote(piece));
  }
  return value;
}

}  // namespace

base::Result<Semver> parseSemver(std::string_view text) {
  std::string_view pieces[3];
  std::string_view rest = text;
  size_t count = 0;
  while (count < 2) {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    pieces[count++] = rest.substr(0, dot);
    rest.remove_prefix(dot + 1);
  }
  pieces[count++] = rest;
  if (count < 3) return base::Errorf("expected X.Y.Z, got {}", base::Quote(text));
  Semver out{};
  for (size_t i = 0; i < 3; ++i) {
    auto n = ParseInteger(base::TrimSpace(pieces[i]));
    if (!n) return n.error();
    out[i] = *n;
  }
  return out;
}

base::Result<bool> isNewerVersion(std::string_view latest, std::string_view current) {
  auto l = parseSemver(latest);
  if (!l) return l.error();
  auto c = parseSemver(current);
  if (!c) return c.error();
  // The first differing part decides: 0.10.0 against 0.9.9 ties on 0, then 10 > 9 gives true.
  // Equal versions fall through to false.
  for (size_t i = 0; i < 3; ++i) {
    if ((*l)[i] != (*c)[i]) return (*l)[i] > (*c)[i];
  }
  return false;
}

std::string_view TrimV(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

}  // namespace talvin::update
