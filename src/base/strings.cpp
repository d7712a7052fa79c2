/*
 * Trims and compares text, and masks credentials in URLs, without consulting a locale. TrimSpace
 * decodes whole UTF-8 characters from both ends and returns a view into its input, so that input
 * must outlive the result. The case helpers all rest on the single-character AsciiLower and
 * AsciiUpper. RedactURL copies the URL from left to right into a new string, first settling where
 * the user part ends and then going through the query parameters one by one.
 */
#include "base/strings.hpp"

#include "base/utf8.hpp"

namespace talvin::base {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto d = DecodeRune(s, begin);
    if (!d.valid || !IsSpace(d.rune)) break;
    begin += d.size;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto d = DecodeRune(s, start);
    // The size check stops at a stray continuation byte: for "a" followed by 0x80, start steps
    // back to "a", whose one byte does not reach end, so nothing is trimmed.
    if (!d.valid || start + d.size != end || !IsSpace(d.rune)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoringAsciiCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoringAsciiCase(s.substr(0, prefix.size()), prefix);
}

namespace {

constexpr std::string_view kMask = "xxxxx";

// Matches by substring, so "sslkey" and "X-Auth-Id" both count, and so does a harmless name such
// as "monkey".
bool IsSecretParameter(std::string_view name) {
  const std::string lower = AsciiLower(name);
  for (std::string_view word : {"key", "token", "secret", "pass", "pwd", "auth", "sig", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// An empty text counts as digits, so "host:/a@b" is still read as a host with an empty port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", host_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();

  std::string out(url.substr(0, host_start));
  size_t rest = host_start;  // where the part after the user part begins
  // Takes the last "@" inside the authority, so an unencoded "@" in a password stays within the
  // masked part.
  size_t at = url.rfind('@', authority_end == host_start ? host_start : authority_end - 1);
  if (at != std::string_view::npos && at < host_start) at = std::string_view::npos;
  const size_t colon = url.find(':', host_start);
  if (at == std::string_view::npos && colon < authority_end &&
      !AllDigits(url.substr(colon + 1, authority_end - colon - 1))) {
    // A password holding an unencoded "/", "?" or "#" ends the authority early; the user part then runs to
    // the last "@" (what follows a non-numeric "port" is no valid address anyway).
    if (const size_t late = url.rfind('@'); late != std::string_view::npos && late > authority_end) at = late;
  }
  if (at != std::string_view::npos) {
    // With a colon the user name is kept and "bob:pw@db" becomes "bob:xxxxx@db"; without one the
    // whole part is masked.
    if (colon < at) {
      out.append(url.substr(host_start, colon + 1 - host_start));
    }
    out.append(kMask);
    rest = at;
  }

  // Searching from rest passes over a "?" that belongs to the masked password.
  const size_t query = url.find('?', rest);
  if (query == std::string_view::npos) return out.append(url.substr(rest));
  out.append(url.substr(rest, query + 1 - rest));
  size_t fragment = url.find('#', query);
  if (fragment == std::string_view::npos) fragment = url.size();
  // start may equal fragment, which handles an empty query or a trailing "&"; end + 1 then ends
  // the loop.
  for (size_t start = query + 1; start <= fragment;) {
    size_t end = url.find('&', start);
    if (end == std::string_view::npos || end > fragment) end = fragment;
    const std::string_view param = url.substr(start, end - start);
    const size_t eq = param.find('=');
    // An empty value, as in "key=", is left alone because there is nothing to hide.
    if (eq != std::string_view::npos && eq + 1 < param.size() && IsSecretParameter(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1)).append(kMask);
    } else {
      out.append(param);
    }
    if (end < fragment) out.push_back('&');
    start = end + 1;
  }
  return out.append(url.substr(fragment));
}

}  // namespace talvin::base
