// The installation identifier: a random version-4 UUID kept in $HOME/.talvin/user-id (0600, in a 0700
// directory), sent to the vendor's services to tell installations apart.
// A plain function without state; safe on any thread. It does not log; callers do.
#pragma once

#include <string>

#include "base/result.hpp"

namespace talvin::user {

inline constexpr char kUserIdFileName[] = "user-id";

// The stored identifier as it stands in the file (trimmed), or a new one written in place of a missing or
// damaged file.
base::Result<std::string> GetOrCreateUserID();

}  // namespace talvin::user
