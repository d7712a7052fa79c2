/*
 * Checks Ed25519 signatures on release statements with OpenSSL. A key goes from Base64 through a
 * length check into an OpenSSL key object, and both the early key check and the real verification
 * use that one path, so a key accepted at start-up is judged by the same rules later. Verification
 * takes the whole statement in one call and treats anything but a clear match as failure.
 */
#include "update/signature.hpp"

#include <openssl/evp.h>

#include <memory>

#include <fmt/format.h>

#include "base/base64.hpp"

namespace talvin::update {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

// Lets unique_ptr release OpenSSL's objects through the library's own free functions, on early
// returns too.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

base::Result<Pkey> LoadKey(std::string_view public_key_base64) {
  auto raw = base::Base64Decode(public_key_base64);
  if (!raw) return base::Wrap("update public key", raw.error());
  // Base64 decoding accepts other lengths, so the size is tested here to give an error that names
  // both numbers; 32 bytes take 44 Base64 characters.
  if (raw->size() != kKeySize) {
    return base::Errorf("update public key: want {} bytes, got {}", kKeySize, raw->size());
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
  if (!key) return base::Error("update public key: not an Ed25519 key");
  return key;
}

}  // namespace

// The result must match the signed text byte for byte. A changed label, an extra blank or a
// missing final line feed makes existing signatures fail.
std::string ReleaseStatement(std::string_view version, std::string_view platform, std::string_view sha256_hex) {
  return fmt::format("talvin-release\nversion: {}\nplatform: {}\nsha256: {}\n", version, platform, sha256_hex);
}

base::Status CheckPublicKey(std::string_view public_key_base64) {
  auto key = LoadKey(public_key_base64);
  if (!key) return key.error();
  return base::Ok();
}

// Key faults are reported before signature faults, and each error carries the same prefix.
base::Status VerifyReleaseSignature(std::string_view public_key_base64, std::string_view statement,
                                    std::string_view signature_base64) {
  auto key = LoadKey(public_key_base64);
  if (!key) return base::Wrap("signature check failed", key.error());
  auto sig = base::Base64Decode(signature_base64);
  if (!sig) return base::Wrap("signature check failed", sig.error());
  if (sig->size() != kSignatureSize) {
    return base::Errorf("signature check failed: want {} bytes, got {}", kSignatureSize, sig->size());
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument is null because Ed25519 does its own hashing; naming a digest here makes
  // the setup fail.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return base::Error("signature check failed: cannot set up the verifier");
  }
  // Ed25519 in OpenSSL works only through this one-shot call, not through repeated updates. It
  // returns 1 for a match, 0 for a mismatch and possibly a negative value for other errors, so the
  // test must be against 1 and not for non-zero.
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(statement.data()), statement.size());
  if (rc != 1) return base::Error("signature check failed: the signature does not match this release");
  return base::Ok();
}

}  // namespace talvin::update
