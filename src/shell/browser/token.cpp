/*
 * Makes the random serve token, checks a user-chosen one for characters that would break an
 * address fragment or a header, and compares a presented token with the expected one without an
 * early exit.
 */
#include "shell/browser/token.hpp"

#include "base/uuid.hpp"

namespace talvin::shell::browser {

base::Result<std::string> NewServeToken() {
  unsigned char bytes[32];
  if (auto st = base::SecureRandomBytes(bytes, sizeof bytes); !st) return base::Wrap("make serve token", st.error());
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

base::Status CheckServeToken(std::string_view token) {
  if (token.empty()) return base::Error("the serve token is empty");
  for (unsigned char c : token) {
    if (c <= 0x20 || c >= 0x7f || c == '&' || c == '#' || c == '%') {
      return base::Error("the serve token may hold only printable ASCII characters other than & # % and blanks");
    }
  }
  return base::Ok();
}

bool TokenMatches(std::string_view presented, std::string_view expected) {
  if (expected.empty()) return false;
  // A length mismatch sets a bit that no later OR can clear. The loop still covers the whole
  // expected token: absent bytes count as 0, and surplus presented ones are not read.
  unsigned int diff = presented.size() == expected.size() ? 0u : 1u;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff |= p ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

}  // namespace talvin::shell::browser
