// The Ed25519 signature every release carries.
//
// The vendor signs a short statement that names the release's version, its platform key and the SHA-256 of
// its file (the digest `downloadAndVerify` computes while the file streams to disk):
//
//   talvin-release
//   version: 0.3.0
//   platform: linux-amd64
//   sha256: <64 lower-case hexadecimal digits>
//
// (each line ends in a line feed; the version has no leading "v"). A valid signature therefore vouches for
// the exact bytes of the file and for the version it claims to be, so a manifest cannot pass off an older
// signed release as a newer one. The manifest carries the signature in Base64 under the platform key of its
// `signature` object. To sign a release:
//
//   printf 'talvin-release\nversion: %s\nplatform: %s\nsha256: %s\n' 0.3.0 linux-amd64 "$digest" >statement
//   openssl pkeyutl -sign -inkey release-key.pem -rawin -in statement | base64 -w0
//
// The public key is a build setting: the 32 raw key bytes in Base64 (`openssl pkey -pubout -outform DER`
// gives them as the last 32 bytes). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace talvin::update {

std::string ReleaseStatement(std::string_view version, std::string_view platform, std::string_view sha256_hex);

// Checks that `public_key_base64` is a usable Ed25519 key (32 bytes in Base64).
base::Status CheckPublicKey(std::string_view public_key_base64);

// Verifies `signature_base64` over `statement` with the key. "signature check failed: ..." on any fault.
base::Status VerifyReleaseSignature(std::string_view public_key_base64, std::string_view statement,
                                    std::string_view signature_base64);

}  // namespace talvin::update
