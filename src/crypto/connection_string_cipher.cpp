#include "crypto/connection_string_cipher.hpp"

#include "base/strings.hpp"
#include "crypto/password_cipher.hpp"

namespace talvin::crypto {
namespace {

// "password" in any letter case, then blanks, then "=": a libpq keyword or a URL query parameter.
bool HasPasswordKeyword(std::string_view text) {
  constexpr std::string_view kWord = "password";
  for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < kWord.size() && base::AsciiLower(text[i + j]) == kWord[j]) ++j;
    if (j < kWord.size()) continue;
    size_t k = i + kWord.size();
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k < text.size() && text[k] == '=') return true;
  }
  return false;
}

// User information with a password: "user:secret@" in a URL after its "://", or at the start of a MySQL data
// source name. Any ":" before the last "@" counts, whatever stands between them, since the clients split
// such texts in different places (libpq at the first "@" or "/", the MySQL client at the last "@").
bool HasUserinfoPassword(std::string_view text) {
  if (size_t scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  const size_t at = text.rfind('@');
  return at != std::string_view::npos && text.substr(0, at).find(':') != std::string_view::npos;
}

bool MustSeal(std::string_view plain) {
  return plain.starts_with(kSealedConnectionStringPrefix) || HasUserinfoPassword(plain) ||
         HasPasswordKeyword(plain);
}

}  // namespace

base::Result<std::string> SealConnectionString(std::string_view plain, std::string_view key_hex) {
  if (!MustSeal(plain)) return std::string(plain);
  auto sealed = Encrypt(plain, key_hex);
  if (!sealed) return sealed.error();
  return std::string(kSealedConnectionStringPrefix) + *sealed;
}

base::Result<std::string> OpenConnectionString(std::string_view stored, std::string_view key_hex) {
  if (!stored.starts_with(kSealedConnectionStringPrefix)) return std::string(stored);
  return Decrypt(stored.substr(kSealedConnectionStringPrefix.size()), key_hex);
}

}  // namespace talvin::crypto
