// Installer: what differs between platforms in installing a verified release. The updater (updater.hpp)
// downloads and verifies the platform's release file into a private directory; the installer says which
// file that is, where the new version will go, and which script replaces the running copy after Talvin
// has quit.
//
// Every updater script is a fixed text: the paths it works on reach it as arguments ("$1" ...), never
// pasted into it, so a `$`, a backtick or a quote in a folder's name stays a plain character.
// Implementations are stateless and safe from any thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace talvin::update {

// Where an update goes, worked out before anything is downloaded.
struct InstallTarget {
  std::string exe_path;     // the running executable
  std::string install_dir;  // what is replaced: the install folder (Linux) or the app bundle (macOS)
  std::string target_dir;   // the folder the new version lands in
};

// The files of one prepared update, all inside its private directory (made with mkdtemp, bits 0700).
struct PreparedFiles {
  std::string work_dir;
  std::string archive_path;  // the verified release file
  std::string script_path;   // the updater script
};

// How the running Talvin hands over: the process the updater waits for, and the arguments the new version
// is started with (those the running one was started with).
struct Relaunch {
  pid_t wait_pid = 0;
  std::vector<std::string> args;
};

class Installer {
 public:
  virtual ~Installer() = default;
  // The manifest's key for this build ("linux-amd64") and the release file's name under the download base
  // ("Talvin-linux-amd64.tar.gz").
  virtual std::string PlatformKey() const = 0;
  virtual std::string ReleaseFileName() const = 0;
  // Works out where the update goes for the executable at `exe_path`, or why it cannot be installed.
  virtual base::Result<InstallTarget> Locate(const std::string& exe_path) const = 0;
  // What an update would replace for the executable at `exe_path`, without any check (for diagnosis).
  virtual std::string InstallDirOf(const std::string& exe_path) const = 0;
  // The updater script's text.
  virtual std::string_view Script() const = 0;
  // The script's arguments.
  virtual std::vector<std::string> ScriptArguments(const InstallTarget& target, const PreparedFiles& files,
                                                   const Relaunch& relaunch) const = 0;
};

// The processor word of this build's release files: "amd64" for x86-64, "arm64" for 64-bit ARM.
std::string_view ArchWord();

// The installer of the platform this program is built for.
std::unique_ptr<Installer> NewPlatformInstaller();

}  // namespace talvin::update
