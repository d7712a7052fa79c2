// `downloadAndVerify`: fetches a release file into a local path while computing its SHA-256 in the same
// pass (the file is never held in memory), then compares the digest with the manifest's. Any thread.
#pragma once

#include <atomic>
#include <string>

#include "base/result.hpp"

namespace talvin::update {

// GETs `url` (redirects followed) under a 300-second deadline into `destination` (created or truncated,
// bits 0600). A status other than 200 gives "download: server returned HTTP %d" and creates no file. When
// the digest, as 64 lower-case hexadecimal digits, differs from `expected` in any way (letter case
// included) the file is deleted and the error is "SHA256 mismatch: got %s, want %s". Other failures
// (transport, disk) come back unchanged, and the partial file is deleted too.
base::Status downloadAndVerify(const std::string& destination, const std::string& url, const std::string& expected,
                               const std::atomic<bool>* stop = nullptr);

}  // namespace talvin::update
