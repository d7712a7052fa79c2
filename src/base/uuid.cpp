/*
 * Draws random bytes from the kernel, shapes sixteen of them into a UUID text, and checks the form
 * of given texts. NewUUID passes on a failed read as an error instead of falling back to weaker
 * bytes. IsUUID picks the form by length and looks only at layout and digits, not at version or
 * variant.
 */
#include "base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace talvin::base {

Status SecureRandomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  size_t filled = 0;
  while (filled < size) {
    // getrandom may deliver fewer bytes than asked when a signal interrupts a large request, hence
    // the loop and the offset.
    ssize_t n = getrandom(p + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> NewUUID() {
  unsigned char b[16];
  if (auto st = SecureRandomBytes(b, sizeof b); !st) return Wrap("read random bytes", st.error());
  // Keeps the low four bits, so 0xAB becomes 0x4B and the digit after the second dash is 4.
  b[6] = (b[6] & 0x0F) | 0x40;  // version 4
  // Forces the top bits to 10, so this byte's first digit is 8, 9, a or b.
  b[8] = (b[8] & 0x3F) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // i counts bytes, two digits each, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

namespace {
bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsCanonical(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}
}  // namespace

bool IsUUID(std::string_view s) {
  switch (s.size()) {
    case 36:
      return IsCanonical(s);
    case 38:
      return s.front() == '{' && s.back() == '}' && IsCanonical(s.substr(1, 36));
    case 45: {
      std::string prefix(s.substr(0, 9));
      for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return prefix == "urn:uuid:" && IsCanonical(s.substr(9));
    }
    case 32:
      for (char c : s) {
        if (!IsHex(c)) return false;
      }
      return true;
    default:
      return false;
  }
}

}  // namespace talvin::base
