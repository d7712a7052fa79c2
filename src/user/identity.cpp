/*
 * Reads the identifier file under the home directory and returns its trimmed content when that is
 * a UUID; otherwise it makes a fresh one, stores it and returns it.
 */
#include "user/identity.hpp"

#include "base/files.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"

namespace talvin::user {

base::Result<std::string> GetOrCreateUserID() {
  auto home = base::HomeDir();
  if (!home) return base::Wrap("get home dir", home.error());
  const std::string dir = *home + "/.talvin";
  const std::string path = dir + "/" + kUserIdFileName;

  if (auto content = base::ReadFile(path)) {
    std::string trimmed(base::TrimSpace(*content));
    if (base::IsUUID(trimmed)) return trimmed;
  }

  auto id = base::NewUUID();
  if (!id) return base::Wrap("generate user id", id.error());
  // The directory must exist before the write; a failure here returns no identifier.
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::Wrap("create dir", st.error());
  if (auto st = base::WriteFile(path, *id, 0600); !st) return base::Wrap("write user-id", st.error());
  return id;
}

}  // namespace talvin::user
