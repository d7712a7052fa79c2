// The stored password text ("IV:TAG:CIPHERTEXT", Base64 pieces, AES-256-GCM) and the sealed connection
// string built on it: what the store hands back is outside input once the file can be edited.
//
// - Any stored text: Decrypt and OpenConnectionString fail with an error or return a text; a text that was
//   not made with the key never decrypts (no forgery), whatever its shape.
// - Encrypt then Decrypt gives back the password; Seal then Open gives back the connection string.
// - One byte of a stored text changed: decrypting it either fails or still gives the same password (a
//   change Base64 does not see); it never gives another one.
// - Base64: decoding what was encoded gives the bytes back, and a text that decodes re-encodes to itself
//   once line breaks are taken out (but for the unused bits before the padding).
#include <string>

#include "base/base64.hpp"
#include "crypto/connection_string_cipher.hpp"
#include "crypto/password_cipher.hpp"
#include "fuzz/check.hpp"

namespace {

using talvin::fuzz::Input;
namespace crypto = talvin::crypto;

constexpr std::string_view kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

void CheckForeignText(std::string_view stored) {
  auto plain = crypto::Decrypt(stored, kKey);
  FUZZ_CHECK(!plain, "a text not made with the key decrypted");
  FUZZ_CHECK(!plain.error().message().empty(), "empty error text");
  auto opened = crypto::OpenConnectionString(stored, kKey);
  if (!stored.starts_with(crypto::kSealedConnectionStringPrefix)) {
    FUZZ_CHECK(opened.ok() && *opened == stored, "an unsealed string did not read back as it is");
  } else {
    FUZZ_CHECK(!opened, "a sealed string not made with the key opened");
  }
  // A key that is not 64 hexadecimal digits is refused, never used.
  auto bad_key = crypto::Decrypt(stored, stored);
  FUZZ_CHECK(!bad_key, "decrypted with a made-up key");
}

void CheckRoundTrip(Input& in) {
  const std::string password = in.Text();
  auto stored = crypto::Encrypt(password, kKey);
  FUZZ_CHECK(stored.ok(), stored.error().message());
  auto back = crypto::Decrypt(*stored, kKey);
  FUZZ_CHECK(back.ok() && *back == password, "round trip failed");

  std::string changed = *stored;
  if (!changed.empty()) {
    const size_t at = in.Byte() * 256u % changed.size() + in.Byte() % changed.size();
    changed[at % changed.size()] = static_cast<char>(in.Byte());
    auto tampered = crypto::Decrypt(changed, kKey);
    FUZZ_CHECK(!tampered || *tampered == password, "a changed text decrypted to another password");
  }

  const std::string conn(in.Rest());
  auto sealed = crypto::SealConnectionString(conn, kKey);
  FUZZ_CHECK(sealed.ok(), sealed.error().message());
  auto opened = crypto::OpenConnectionString(*sealed, kKey);
  FUZZ_CHECK(opened.ok() && *opened == conn, "a connection string did not read back");
  if (conn.find("password=") != std::string::npos || conn.find("PASSWORD=") != std::string::npos ||
      conn.starts_with(crypto::kSealedConnectionStringPrefix)) {
    FUZZ_CHECK(sealed->starts_with(crypto::kSealedConnectionStringPrefix), "kept in the clear:", conn);
  }
}

void CheckBase64(std::string_view bytes) {
  const std::string encoded = talvin::base::Base64Encode(bytes);
  auto decoded = talvin::base::Base64Decode(encoded);
  FUZZ_CHECK(decoded.ok() && *decoded == bytes, "Base64 round trip failed");
  auto read = talvin::base::Base64Decode(bytes);
  if (read) {
    std::string flat;
    for (char c : bytes) {
      if (c != '\r' && c != '\n') flat.push_back(c);
    }
    // Every character counts: encoding the bytes again gives the text back, except for the unused low bits
    // of the last character before "=", which the decoder ignores as Go's does.
    std::string again = talvin::base::Base64Encode(*read);
    FUZZ_CHECK(again.size() == flat.size(), "length differs:", flat);
    if (const size_t pad = flat.find('='); pad != std::string::npos && pad > 0) again[pad - 1] = flat[pad - 1];
    FUZZ_CHECK(again == flat, "characters were ignored:", flat);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.Byte() % 3) {
    case 0: CheckForeignText(in.Rest()); break;
    case 1: CheckRoundTrip(in); break;
    default: CheckBase64(in.Rest()); break;
  }
  return 0;
}
