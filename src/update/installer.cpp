/*
 * Chooses the processor word and the installer class at compile time; a build that is not 64-bit
 * ARM gets "amd64", one not for Apple gets Linux.
 */
#include "update/installer.hpp"

#include "update/darwin_installer.hpp"
#include "update/linux_installer.hpp"

namespace talvin::update {

std::string_view ArchWord() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

std::unique_ptr<Installer> NewPlatformInstaller() {
#if defined(__APPLE__)
  return std::make_unique<DarwinInstaller>();
#else
  return std::make_unique<LinuxInstaller>();
#endif
}

}  // namespace talvin::update
