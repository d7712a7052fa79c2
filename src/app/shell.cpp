/*
 * Names the running platform by lowercasing what uname reports, or "unknown" if that call fails.
 */
#include "app/shell.hpp"

#include <sys/utsname.h>

#include "base/strings.hpp"

namespace talvin::app {

std::string Shell::Platform() const {
  struct utsname info{};
  if (::uname(&info) != 0) return "unknown";
  return base::AsciiLower(info.sysname);  // "linux", "darwin"
}

}  // namespace talvin::app
