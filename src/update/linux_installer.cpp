/*
 * Installs a release on Linux by way of a bash script that does its work after the running program
 * has ended. Locate turns the executable's path into the folder to replace and refuses early where
 * the swap could not work. ScriptArguments then flattens that target, the prepared files and the
 * relaunch data into the positional list the script reads. The script text and the argument order
 * form one contract, so a change to either needs the same change in the other.
 */
#include "update/linux_installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.hpp"

namespace talvin::update {

namespace {

// The script's waits are counted in steps of 0.2 seconds: 150 steps make the 30 seconds for the
// old process, and a grace of 5 gives 5 * 5 = 25 steps for the new one. Staging, previous and
// failed folders are made in the install folder's parent, so each move stays a rename within one
// file system. mktemp leaves an empty folder there, which `mv -T` replaces rather than moving into
// it. The previous version is deleted only after `started` succeeds, since until then it is what a
// rollback puts back.
constexpr std::string_view kScript = R"SCRIPT(#!/bin/bash
# Talvin's updater for Linux. It runs after Talvin has been asked to quit. Every value reaches it as an
# argument; none is written into this text.
#   $1  process id of the Talvin to wait for
#   $2  the install folder (the folder that holds the executable)
#   $3  the verified release tarball
#   $4  the executable's name inside the install folder
#   $5  this update's private directory, removed once the update is done
#   $6  seconds the new version must stay up (or end with status 0) to count as started
#   $7… the arguments Talvin was started with, for the new version
set -u
pid=$1 install=$2 archive=$3 exe=$4 work=$5 grace=$6
relaunch=("${@:7}")
parent=$(dirname -- "$install")
name=$(basename -- "$install")
staging="" previous="" child="" status=0

say() { printf '%s %s\n' "$(date '+%Y/%m/%d %H:%M:%S')" "$*"; }
fail() {
  say "ERROR: $*"
  if [[ -n $staging ]]; then rm -rf -- "$staging"; fi
  exit 1
}
# A process that has ended but is not yet reaped counts as ended.
running() {
  local state
  state=$(sed -E 's/^.*\) (.).*$/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ -n $state && $state != Z ]]
}
start() {
  setsid -- "$install/$exe" "${relaunch[@]}" </dev/null >/dev/null 2>&1 &
  child=$!
}
# True when the started version stays up for $grace seconds or ends with status 0.
started() {
  local i
  for ((i = 0; i < grace * 5; i++)); do
    if ! running "$child"; then
      wait "$child"
      status=$?
      [[ $status -eq 0 ]]
      return
    fi
    sleep 0.2
  done
  return 0
}

say "=== Talvin Updater Started ==="
say "install folder: $install"
say "release: $archive"

say "Waiting for Talvin to quit..."
for ((i = 0; i < 150; i++)); do
  running "$pid" || break
  sleep 0.2
done
if running "$pid"; then
  say "Talvin did not quit within 30 seconds; stopping it"
  kill -KILL "$pid" 2>/dev/null
  sleep 1
fi

staging=$(mktemp -d -- "$parent/.$name.staging.XXXXXX") || fail "cannot create a staging folder in $parent"
say "Unpacking into $staging..."
tar -xzf "$archive" -C "$staging" --no-same-owner || fail "cannot unpack $archive"
new=$staging
if [[ ! -f $staging/$exe ]]; then
  shopt -s nullglob dotglob
  entries=("$staging"/*)
  shopt -u nullglob dotglob
  if [[ ${#entries[@]} -eq 1 && -d ${entries[0]} ]]; then new=${entries[0]}; fi
fi
[[ -f $new/$exe && -x $new/$exe ]] || fail "the release holds no executable named $exe"
chmod --reference="$install" -- "$new" 2>/dev/null

say "Swapping versions..."
previous=$(mktemp -d -- "$parent/.$name.previous.XXXXXX") || fail "cannot create a folder in $parent"
if ! mv -T -- "$install" "$previous"; then
  rmdir -- "$previous"
  fail "cannot move $install aside"
fi
if ! mv -T -- "$new" "$install"; then
  mv -T -- "$previous" "$install"
  fail "cannot move the new version into place; the previous version is back"
fi
rm -rf -- "$staging"
staging=""

say "Starting the new version..."
start
if started; then
  say "The new version is running (pid $child)"
  rm -rf -- "$previous" "$work"
  say "=== Update Complete ==="
  exit 0
fi

say "ERROR: the new version did not start (status $status); restoring the previous version"
failed=$(mktemp -d -- "$parent/.$name.failed.XXXXXX")
if [[ -n $failed ]] && mv -T -- "$install" "$failed"; then
  if mv -T -- "$previous" "$install"; then
    rm -rf -- "$failed"
    start
    say "The previous version is back and running (pid $child)"
  else
    mv -T -- "$failed" "$install"
    say "ERROR: cannot put the previous version back; it is in $previous"
  fi
else
  say "ERROR: cannot move the new version aside; the previous version is in $previous"
fi
rm -rf -- "$work"
exit 1
)SCRIPT";

}  // namespace

// The key is looked up as it stands in the manifest's maps and is also part of the signed
// statement, so changing its form breaks both.
std::string LinuxInstaller::PlatformKey() const { return fmt::format("linux-{}", ArchWord()); }

std::string LinuxInstaller::ReleaseFileName() const { return fmt::format("Talvin-linux-{}.tar.gz", ArchWord()); }

// Works from the path alone, then tests the disk. For "/opt/talvin/talvin" the install folder is
// "/opt/talvin" and the probe is made in "/opt".
base::Result<InstallTarget> LinuxInstaller::Locate(const std::string& exe_path) const {
  std::filesystem::path exe(exe_path);
  std::string install = exe.parent_path().string();
  // A bare file name has no parent folder, and an executable directly under "/" would make the
  // root folder the thing to be replaced.
  if (install.empty() || install == "/") return base::Errorf("cannot install next to {}", exe_path);
  std::error_code ec;
  // With an error code passed in, a failed lookup throws nothing and counts as no build tree; the
  // check then goes on to the write probe.
  if (std::filesystem::exists(exe.parent_path() / "CMakeCache.txt", ec)) {
    return base::Errorf("cannot update a build tree: {}", install);
  }
  // The staging folder and the renames need a writable parent.
  std::string probe = exe.parent_path().parent_path().string() + "/.talvin-write-test-XXXXXX";
  // Making a real folder tests what the script will later do, including a read-only mount that
  // permission bits alone would not show. mkdtemp writes the final name over the X's in `probe`,
  // which is why rmdir below can use the same string.
  if (::mkdtemp(probe.data()) == nullptr) {
    return base::Wrap(fmt::format("cannot install into {}", install),
                      base::SystemError("mkdir", exe.parent_path().parent_path().string(), errno));
  }
  ::rmdir(probe.c_str());
  // On Linux the new version takes the old one's place, so the replaced folder and the landing
  // folder are the same.
  return InstallTarget{exe_path, install, install};
}

std::string LinuxInstaller::InstallDirOf(const std::string& exe_path) const {
  return std::filesystem::path(exe_path).parent_path().string();
}

std::string_view LinuxInstaller::Script() const { return kScript; }

std::vector<std::string> LinuxInstaller::ScriptArguments(const InstallTarget& target, const PreparedFiles& files,
                                                         const Relaunch& relaunch) const {
  // These six values become $1 to $6 in this order. For "/opt/talvin/talvin" the second is
  // "/opt/talvin" and the fourth "talvin", which the script joins again to start the program.
  std::vector<std::string> args{std::to_string(relaunch.wait_pid),
                                target.install_dir,
                                files.archive_path,
                                std::filesystem::path(target.exe_path).filename().string(),
                                files.work_dir,
                                std::to_string(grace_)};
  // The relaunch arguments go last because the script takes everything from $7 on as theirs,
  // however many there are; with none, its list is empty.
  args.insert(args.end(), relaunch.args.begin(), relaunch.args.end());
  return args;
}

}  // namespace talvin::update
