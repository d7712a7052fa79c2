// The macOS installer. A release is the disk image "Talvin-macOS-<arch>.dmg" (manifest key
// "darwin-<arch>") holding the application bundle. The updater script, run by bash after Talvin has been
// asked to quit, mounts the image inside the update's private directory, moves the installed bundle aside,
// copies the new one in with `ditto` (which keeps its code signature), puts the old bundle back when the
// copy or the start fails, opens the new version and cleans up. It logs to
// ~/Library/Logs/talvin-updater.log, which it deletes when the update is complete.
//
// Built on every platform so that the script can be checked anywhere; only a macOS build uses it.
#pragma once

#include <string>

#include "update/installer.hpp"

namespace talvin::update {

// Walks up from `exe_path` one folder at a time: the first path ending in ".app" is the bundle; at the file
// system's root, the folder that holds the executable is returned instead.
std::string findAppBundle(const std::string& exe_path);

class DarwinInstaller : public Installer {
 public:
  std::string PlatformKey() const override;
  std::string ReleaseFileName() const override;
  // The bundle goes back into the folder that holds it; when the bundle cannot be written, into
  // ~/Applications instead (the old bundle then stays where it is).
  base::Result<InstallTarget> Locate(const std::string& exe_path) const override;
  std::string InstallDirOf(const std::string& exe_path) const override;
  std::string_view Script() const override;
  // app bundle, app parent, image, mount point, target folder, private directory.
  std::vector<std::string> ScriptArguments(const InstallTarget& target, const PreparedFiles& files,
                                           const Relaunch& relaunch) const override;
};

}  // namespace talvin::update
