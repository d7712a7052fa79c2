/*
 * Supplies a bash update script and works out the arguments it needs; nothing here runs it. Locate
 * turns the executable's path into an InstallTarget, and ScriptArguments later lays out that
 * target and the prepared files as the script's $1 to $6. The positions are a contract between
 * `kScript` and ScriptArguments, so change both together. Locate and InstallDirOf share
 * findAppBundle and therefore agree on the bundle for a given path.
 */
#include "update/darwin_installer.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/log.hpp"

namespace talvin::update {

namespace {

// Under `set -e` a failing command ends the script unless it is tested by `if` or followed by
// `||`. Exits before the move aside leave the installed bundle untouched; after the move,
// restore() handles a failed copy or start. The bundle replaced is `$target_dir` plus the name
// found in the image, while $1 and $2 are just logged. The old copy is deleted only after `open`
// has succeeded, and the log goes last, so a failed run keeps its log.
constexpr std::string_view kScript = R"SCRIPT(#!/bin/bash
# Talvin's updater for macOS. It runs after Talvin has been asked to quit. Every value reaches it as an
# argument; none is written into this text.
#   $1  the installed app bundle        $2  the folder that holds it
#   $3  the verified disk image         $4  the mount point (inside $6)
#   $5  the folder the new bundle goes to
#   $6  this update's private directory (made by mkdtemp, mode 0700), removed once the update is done
app_bundle=$1 app_parent=$2 dmg=$3 mount_point=$4 target_dir=$5 work=$6
log_file="$HOME/Library/Logs/talvin-updater.log"
mkdir -p "$HOME/Library/Logs"
exec >"$log_file" 2>&1
set -ex

echo "=== Talvin Updater Started ==="
date
echo "App bundle: $app_bundle"
echo "Source: $app_parent"
echo "Image: $dmg"
echo "Mount point: $mount_point"
echo "Target: $target_dir"

echo "Waiting for Talvin to quit..."
sleep 3
if pgrep -x talvin >/dev/null; then
  echo "Force quitting Talvin..."
  pkill -9 -x talvin || true
  sleep 1
fi

echo "Mounting DMG..."
mkdir -p "$mount_point"
if ! hdiutil attach "$dmg" -mountpoint "$mount_point" -nobrowse -quiet; then
  echo "ERROR: Failed to mount DMG"
  exit 1
fi

new_app=$(find "$mount_point" -mindepth 1 -maxdepth 1 -type d -name '*.app' -print | head -n 1)
if [[ -z $new_app ]]; then
  echo "ERROR: no .app bundle found in $mount_point"
  ls -la "$mount_point" || echo "(cannot list $mount_point)"
  hdiutil detach "$mount_point" -quiet || true
  exit 1
fi
app_name=$(basename "$new_app")
echo "Found app: $app_name"

mkdir -p "$target_dir"
installed="$target_dir/$app_name"
aside=""
# The old bundle is moved aside (a rename in the same folder), never deleted before the new one is in.
if [[ -d $installed ]]; then
  echo "Moving old version aside..."
  aside=$(mktemp -d "$target_dir/.talvin-previous.XXXXXX")
  mv "$installed" "$aside/"
fi
restore() {
  echo "ERROR: $1; restoring the previous version"
  rm -rf "$installed"
  if [[ -n $aside ]]; then mv "$aside/$app_name" "$installed" && rmdir "$aside"; fi
  hdiutil detach "$mount_point" -quiet || true
  exit 1
}

xattr -dr com.apple.quarantine "$new_app" || true

echo "Installing new version..."
ditto "$new_app" "$installed" || restore "copy failed"
xattr -dr com.apple.quarantine "$installed" || true

echo "Unmounting DMG..."
hdiutil detach "$mount_point" -quiet || true

echo "Opening new app..."
open "$installed" || restore "the new version did not open"

echo "Cleaning up..."
if [[ -n $aside ]]; then rm -rf "$aside"; fi
rm -rf "$work"
rm -f "$log_file"
echo "=== Update Complete ==="
)SCRIPT";

}  // namespace

// For /Applications/Talvin.app/Contents/MacOS/talvin the walk passes MacOS and Contents and
// returns /Applications/Talvin.app. With nested bundles the innermost one wins, since the walk
// starts at the executable.
std::string findAppBundle(const std::string& exe_path) {
  std::filesystem::path current(exe_path);
  while (true) {
    std::filesystem::path parent = current.parent_path();
    // The root is its own parent, and a relative path ends with an empty parent, so both end the
    // loop. /usr/local/bin/talvin gives /usr/local/bin.
    if (parent == current || parent.empty()) return std::filesystem::path(exe_path).parent_path().string();
    if (current.string().ends_with(".app")) return current.string();
    current = parent;
  }
}

// The manifest key and the file name both take their ending from ArchWord, so they name the same
// architecture.
std::string DarwinInstaller::PlatformKey() const { return fmt::format("darwin-{}", ArchWord()); }

std::string DarwinInstaller::ReleaseFileName() const { return fmt::format("Talvin-macOS-{}.dmg", ArchWord()); }

base::Result<InstallTarget> DarwinInstaller::Locate(const std::string& exe_path) const {
  InstallTarget t;
  t.exe_path = exe_path;
  t.install_dir = findAppBundle(exe_path);
  std::string app_parent = std::filesystem::path(t.install_dir).parent_path().string();
  t.target_dir = app_parent;
  // Tries a real write inside the bundle, which also catches causes that permission bits do not
  // show, such as a read-only volume. The probe is removed whatever the outcome.
  std::string probe = t.install_dir + "/.write-test";
  auto wrote = base::WriteFile(probe, "test", 0644);
  (void)base::RemoveFile(probe);
  if (!wrote) {
    // Without a home directory the target stays the bundle's own parent, and Locate still returns
    // a result, so a write problem then shows up only when the script runs.
    if (auto home = base::HomeDir(); home) {
      t.target_dir = *home + "/Applications";
      base::Logf("[App] prepareUpdateDarwin: cannot write to {}, using {} instead", t.install_dir, t.target_dir);
    }
  }
  base::Logf("[App] prepareUpdateDarwin: exe={} appBundle={} appParent={} targetDir={}", exe_path, t.install_dir,
             app_parent, t.target_dir);
  return t;
}

std::string DarwinInstaller::InstallDirOf(const std::string& exe_path) const { return findAppBundle(exe_path); }

std::string_view DarwinInstaller::Script() const { return kScript; }

std::vector<std::string> DarwinInstaller::ScriptArguments(const InstallTarget& target, const PreparedFiles& files,
                                                          const Relaunch&) const {
  // The order must match $1 to $6 in the script. The mount point is only a path here; the script
  // creates it. It lies inside `work_dir`, which the script deletes at the end, so nothing needed
  // later may be kept there.
  return {target.install_dir,
          std::filesystem::path(target.install_dir).parent_path().string(),
          files.archive_path,
          files.work_dir + "/mnt",
          target.target_dir,
          files.work_dir};
}

}  // namespace talvin::update
