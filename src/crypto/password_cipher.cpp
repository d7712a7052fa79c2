#include "crypto/password_cipher.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/base64.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"

namespace talvin::crypto {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Result<std::string> DecodeHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    const int hi = base::HexDigitValue(hex[i]);
    const int lo = base::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      const char bad = hi < 0 ? hex[i] : hex[i + 1];
      return base::Errorf("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                          bad >= 0x20 && bad < 0x7F ? fmt::format("'{}'", bad) : std::string("'?'"));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (i < hex.size()) {
    if (base::HexDigitValue(hex[i]) < 0) {
      const char bad = hex[i];
      return base::Errorf("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned char>(bad),
                          bad >= 0x20 && bad < 0x7F ? fmt::format("'{}'", bad) : std::string("'?'"));
    }
    return base::Error("encoding/hex: odd length hex string");
  }
  return out;
}

// Decodes and checks the key, as Encrypt and Decrypt both need it.
base::Result<std::string> KeyBytes(std::string_view key_hex) {
  auto key = DecodeHex(key_hex);
  if (!key) return base::Wrap("decode key", key.error());
  if (key->size() != kKeySize) return base::Errorf("key must be 32 bytes, got {}", key->size());
  return key;
}

base::Result<CipherCtx> NewGcm(const std::string& key, const std::string& iv, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return base::Wrap("create cipher", base::Error(OpenSslError()));
  auto* init = encrypt ? &EVP_EncryptInit_ex : &EVP_DecryptInit_ex;
  if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1) {
    return base::Wrap("create gcm", base::Error(OpenSslError()));
  }
  if (init(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
           reinterpret_cast<const unsigned char*>(iv.data())) != 1) {
    return base::Wrap("create cipher", base::Error(OpenSslError()));
  }
  return ctx;
}

}  // namespace

base::Result<std::string> GetOrCreateKey() {
  auto home = base::HomeDir();
  if (!home) return base::Wrap("get home dir", home.error());
  const std::string dir = *home + "/.talvin";
  const std::string path = dir + "/" + kKeyFileName;

  auto content = base::ReadFile(path);
  if (content) return std::string(base::TrimSpace(*content));
  if (content.error().kind() != base::ErrorKind::kNotExist) return base::Wrap("read key file", content.error());

  unsigned char key[kKeySize];
  if (RAND_bytes(key, sizeof key) != 1) return base::Wrap("generate key", base::Error(OpenSslError()));
  std::string hex;
  hex.reserve(2 * kKeySize);
  for (unsigned char b : key) hex += fmt::format("{:02x}", b);
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::Wrap("create key dir", st.error());
  // Two first launches at once must end up with one key: the file is created only when absent, and the copy
  // that finds it made by the other reads that key instead of keeping its own.
  if (auto st = base::CreateNewFile(path, hex, 0600); !st) {
    if (st.error().kind() != base::ErrorKind::kExist) return base::Wrap("write key file", st.error());
    auto winner = base::ReadFile(path);
    if (!winner) return base::Wrap("read key file", winner.error());
    return std::string(base::TrimSpace(*winner));
  }
  return hex;
}

base::Result<std::string> Encrypt(std::string_view plain, std::string_view key_hex) {
  auto key = KeyBytes(key_hex);
  if (!key) return key.error();
  std::string iv(kIvSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1) {
    return base::Wrap("generate iv", base::Error(OpenSslError()));
  }
  auto ctx = NewGcm(*key, iv, /*encrypt=*/true);
  if (!ctx) return ctx.error();

  std::string cipher(plain.size(), '\0');
  int len = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx->get(), reinterpret_cast<unsigned char*>(cipher.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1) {
    return base::Wrap("encrypt", base::Error(OpenSslError()));
  }
  int tail = 0;
  std::string tag(kTagSize, '\0');
  if (EVP_EncryptFinal_ex(ctx->get(), reinterpret_cast<unsigned char*>(cipher.data()) + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()) != 1) {
    return base::Wrap("encrypt", base::Error(OpenSslError()));
  }
  return base::Base64Encode(iv) + ":" + base::Base64Encode(tag) + ":" + base::Base64Encode(cipher);
}

base::Result<std::string> Decrypt(std::string_view stored, std::string_view key_hex) {
  // At most three pieces: the third keeps any further colons.
  const size_t first = stored.find(':');
  const size_t second = first == std::string_view::npos ? first : stored.find(':', first + 1);
  if (second == std::string_view::npos) {
    return base::Error("invalid format: expected 3 colon-separated segments");
  }
  auto iv = base::Base64Decode(stored.substr(0, first));
  if (!iv) return base::Wrap("decode iv", iv.error());
  auto tag = base::Base64Decode(stored.substr(first + 1, second - first - 1));
  if (!tag) return base::Wrap("decode auth tag", tag.error());
  auto cipher = base::Base64Decode(stored.substr(second + 1));
  if (!cipher) return base::Wrap("decode ciphertext", cipher.error());

  auto key = KeyBytes(key_hex);
  if (!key) return key.error();
  // An IV of another length never reaches the cipher.
  if (iv->size() != kIvSize) return base::Errorf("decode iv: iv must be 12 bytes, got {}", iv->size());
  auto ctx = NewGcm(*key, *iv, /*encrypt=*/false);
  if (!ctx) return ctx.error();

  const base::Error auth_failed = base::Wrap("decrypt", base::Error("cipher: message authentication failed"));
  // The tag and the ciphertext form one sealed text; a tag of another length cannot authenticate it.
  if (tag->size() != kTagSize) return auth_failed;
  std::string plain(cipher->size(), '\0');
  int len = 0;
  if (!cipher->empty() &&
      EVP_DecryptUpdate(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(cipher->data()), static_cast<int>(cipher->size())) != 1) {
    return auth_failed;
  }
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag->data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
    ERR_clear_error();
    return auth_failed;
  }
  return plain;
}

}  // namespace talvin::crypto
