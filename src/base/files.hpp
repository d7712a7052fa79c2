// Small file-system helpers with error texts in the form "open PATH: CAUSE" (the cause is the system's
// message in lower case, "no such file or directory"). A missing file gives ErrorKind::kNotExist.
// Stateless and thread-safe.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/result.hpp"

namespace talvin::base {

// The user's home directory from $HOME; "$HOME is not defined" when unset or empty.
Result<std::string> HomeDir();

Result<std::string> ReadFile(const std::string& path);

// Replaces `path` with `content` atomically (a temporary file beside it, then a rename), with permission
// bits `mode` whatever the umask.
Status WriteFile(const std::string& path, std::string_view content, mode_t mode);

// Creates `path` with `content` and bits `mode` only when no file of that name exists yet; otherwise fails
// with ErrorKind::kExist and leaves the file alone. The content is written in full beside it first and then
// linked in, so of several processes racing to create it exactly one succeeds and no reader ever sees it
// partly written.
Status CreateNewFile(const std::string& path, std::string_view content, mode_t mode);

// Creates `path` and its missing parents with bits `mode` (an existing directory is left as it is).
Status MakeDirs(const std::string& path, mode_t mode);

// Removes a file; a file that is not there is no error.
Status RemoveFile(const std::string& path);

// "open PATH: no such file or directory" style text for the current errno.
Error SystemError(std::string_view op, const std::string& path, int err);

}  // namespace talvin::base
