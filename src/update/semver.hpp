// Release version texts: `parseSemver` reads "X.Y.Z" (with blanks allowed around each number) and
// `isNewerVersion` compares two of them number by number, so 0.10.0 is newer than 0.9.9. Neither accepts a
// leading "v"; `TrimV` removes one. Stateless.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace talvin::update {

using Semver = std::array<int64_t, 3>;

// Splits at "." into at most three pieces (the third keeps further dots) and reads each as a decimal
// integer with an optional sign. "expected X.Y.Z, got %q" with fewer than three pieces; the first piece that
// is no number gives "parsing %q: invalid syntax" (or "...: value out of range").
base::Result<Semver> parseSemver(std::string_view text);

// Whether `latest` is newer than `current`; the first parse failure (latest first) is the error.
base::Result<bool> isNewerVersion(std::string_view latest, std::string_view current);

// `version` without one leading "v".
std::string_view TrimV(std::string_view version);

}  // namespace talvin::update
