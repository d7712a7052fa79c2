#include "app/shell.hpp"

#include <sys/utsname.h>

#include <cctype>

namespace talvin::app {

std::string Shell::Platform() const {
  struct utsname info{};
  if (::uname(&info) != 0) return "unknown";
  std::string name = info.sysname;  // "Linux", "Darwin"
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace talvin::app
