// The Linux installer. A release is the tarball "Talvin-linux-<arch>.tar.gz" (manifest key
// "linux-<arch>"), holding the install folder's contents (the `talvin` executable and whatever lies beside
// it) either at its top or inside one top-level folder. The install folder is the folder that holds the
// running executable.
//
// The updater script, run by bash after Talvin has been asked to quit: waits for Talvin's process to end
// (30 seconds, then SIGKILL); unpacks the tarball into a staging folder beside the install folder; swaps
// the two with renames, keeping the previous version beside them; starts the new version (with the arguments the running one had) and watches it
// for a grace period: if it stays up (or ends with status 0) the previous version is deleted, else the
// previous version is put back and started. Its progress lines go to its standard output, which
// `ApplyUpdate` sends to the updater log.
#pragma once

#include "update/installer.hpp"

namespace talvin::update {

class LinuxInstaller : public Installer {
 public:
  // `start_grace_seconds`: how long the new version must stay up to count as started.
  explicit LinuxInstaller(int start_grace_seconds = 5) : grace_(start_grace_seconds) {}

  std::string PlatformKey() const override;
  std::string ReleaseFileName() const override;
  // The install folder must not be a build tree (a folder with CMakeCache.txt), and its parent must take
  // new folders (for the staging folder and the renames).
  base::Result<InstallTarget> Locate(const std::string& exe_path) const override;
  std::string InstallDirOf(const std::string& exe_path) const override;
  std::string_view Script() const override;
  // pid, install folder, archive, executable name, private directory, grace seconds, then the arguments
  // the new version starts with.
  std::vector<std::string> ScriptArguments(const InstallTarget& target, const PreparedFiles& files,
                                           const Relaunch& relaunch) const override;

 private:
  int grace_;
};

}  // namespace talvin::update
