// The update manifest: a small JSON document on the vendor's site naming the latest release, the SHA-256
// of each platform's file and each file's Ed25519 signature (see signature.hpp).
//
//   {"version": "0.3.0",
//    "sha256": {"linux-amd64": "<64 hex digits>", ...},
//    "signature": {"linux-amd64": "<Base64>", ...}}
//
// Other members are ignored. Any thread.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace talvin::update {

struct updateManifest {
  std::string version;                          // X.Y.Z, with or without a leading "v"
  std::map<std::string, std::string> sha256;    // platform key -> lower-case hexadecimal digest
  std::map<std::string, std::string> signature;  // platform key -> Base64 Ed25519 signature
};

// Reads a manifest document: a decoding failure is returned as the decoder's text; an empty version gives
// "empty version in manifest".
base::Result<updateManifest> ParseManifest(std::string_view body);

// GETs `url` with "Cache-Control: no-cache" (and no other header of our own) under a 10-second deadline.
// A transport failure comes back unchanged; a status other than 200 gives "server returned HTTP %d"; a body
// over 1 MiB is refused.
base::Result<updateManifest> fetchUpdateManifest(const std::string& url, const std::atomic<bool>* stop = nullptr);

}  // namespace talvin::update
