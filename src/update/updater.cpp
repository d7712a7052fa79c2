/*
 * Drives an update from the version check to the handover to a separate updater process.
 * CheckForUpdates only reports; PrepareUpdate downloads and verifies into a fresh private
 * directory and publishes the result in `prepared_`; ApplyUpdate starts the installer's script on
 * it and soon afterwards asks the program to quit, which the script is waiting for. The mutex
 * guards `prepared_` and `launched_`, while the slow network work runs without it. `stop_` goes
 * from false to true once and ends transfers as well as the delayed quit.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/files.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/semver.hpp"
#include "update/signature.hpp"

// POSIX leaves this declaration to the program; the updater is started with the same environment.
extern char** environ;

namespace talvin::update {

using base::Logf;

void WriteJson(base::JsonWriter& w, const UpdateInfo& info) {
  w.BeginObject()
      .Member("available", info.available)
      .Member("latestVersion", info.latest_version)
      .Member("downloadURL", info.download_url)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const UpdateDebugInfo& info) {
  w.BeginObject()
      .Member("scriptExists", info.script_exists)
      .Member("scriptPath", info.script_path)
      .Member("scriptContent", info.script_content)
      .Member("logExists", info.log_exists)
      .Member("logContent", info.log_content)
      .Member("dmgExists", info.dmg_exists)
      .Member("dmgPath", info.dmg_path)
      .Member("exePath", info.exe_path)
      .Member("appBundle", info.app_bundle)
      .Member("tempDir", info.temp_dir)
      .EndObject();
}

namespace {

// Best effort: a failure to delete is swallowed, so cleanup cannot hide the error that led to it.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

// This process's arguments after the program's name; none when they cannot be read.
std::vector<std::string> OwnArguments() {
  std::vector<std::string> args;
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  if (!cmdline) return args;
  std::string_view rest = *cmdline;
  bool first = true;
  // Arguments in this file each end in a NUL. From "talvin\0-a\0\0" the loop drops "talvin" and
  // keeps "-a" and an empty argument, so empty ones survive a relaunch.
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view arg = rest.substr(0, end);
    if (!first) args.emplace_back(arg);
    first = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

}  // namespace

// Fills in the defaults, then settles once whether updates can work at all. A non-empty
// `off_reason_` is what the public methods test later.
Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
  if (!config_.installer) config_.installer = NewPlatformInstaller();
  if (config_.temp_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    config_.temp_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  if (config_.wait_pid == 0) config_.wait_pid = ::getpid();
  // Tests whether the list was set, not whether it is empty, so a caller can ask for a relaunch
  // with no arguments.
  if (!config_.relaunch_args) config_.relaunch_args = OwnArguments();
  if (config_.manifest_url.empty()) {
    off_reason_ = "no update manifest URL in this build";
  } else if (config_.public_key.empty()) {
    off_reason_ = "no update signing key in this build";
  } else if (auto st = CheckPublicKey(config_.public_key); !st) {
    off_reason_ = st.error().message();
  }
}

// Stop must come before the join: it wakes a quit thread still in its delay, which otherwise would
// go on to call `quit`.
Updater::~Updater() {
  Stop();
  if (quit_thread_.joinable()) quit_thread_.join();
}

void Updater::Stop() {
  {
    // The flag is atomic, yet it is set under the mutex so that the change cannot fall between the
    // quit thread's test and its sleep, where the notification would be lost.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  quit_cv_.notify_all();
}

base::Result<std::string> Updater::ExePath() const {
  if (!config_.exe_path.empty()) return config_.exe_path;
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return base::Error("cannot find executable path");
  return path.string();
}

// Failures are logged and give an empty result, so the caller sees "no update" and not an error.
UpdateInfo Updater::CheckForUpdates() {
  if (config_.version == "dev") return {};
  if (!off_reason_.empty()) {
    Logf("[App] CheckForUpdates: updates are off: {}", off_reason_);
    return {};
  }
  auto manifest = fetchUpdateManifest(config_.manifest_url, &stop_);
  if (!manifest) {
    Logf("[App] CheckForUpdates: {}", manifest.error());
    return {};
  }
  std::string latest(TrimV(manifest->version));
  auto newer = isNewerVersion(latest, TrimV(config_.version));
  if (!newer) {
    Logf("[App] CheckForUpdates: semver error: {}", newer.error());
    return {};
  }
  // The latest version is filled in even when it is not newer; `available` alone tells the two
  // cases apart.
  return UpdateInfo{*newer, latest, config_.website_url};
}

// Runs the checks that need no download first, so a wrong platform, an old version or an
// unsuitable install folder costs no large transfer. `out` is written only on full success; on
// failure the caller removes `work_dir`.
base::Status Updater::PrepareInto(const std::string& work_dir, Prepared& out) {
  auto manifest = fetchUpdateManifest(config_.manifest_url, &stop_);
  if (!manifest) return base::Wrap("fetch manifest", manifest.error());
  const Installer& installer = *config_.installer;
  std::string platform = installer.PlatformKey();
  auto sha = manifest->sha256.find(platform);
  if (sha == manifest->sha256.end()) return base::Errorf("no SHA256 for platform {} in manifest", base::Quote(platform));
  auto sig = manifest->signature.find(platform);
  if (sig == manifest->signature.end()) {
    return base::Errorf("no signature for platform {} in manifest", base::Quote(platform));
  }
  // Never a downgrade, nor the same version again. The signature below binds the version, so the manifest
  // cannot claim a newer version for an older release.
  std::string latest(TrimV(manifest->version));
  auto newer = isNewerVersion(latest, TrimV(config_.version));
  if (!newer) return base::Wrap("compare versions", newer.error());
  if (!*newer) {
    return base::Errorf("version {} is not newer than the running {}", latest, TrimV(config_.version));
  }

  auto exe = ExePath();
  if (!exe) return exe.error();
  auto target = installer.Locate(*exe);
  if (!target) return target.error();

  PreparedFiles files{work_dir, work_dir + "/" + installer.ReleaseFileName(), work_dir + "/talvin-updater.sh"};
  std::string url = config_.download_base + "/" + installer.ReleaseFileName();
  Logf("[App] PrepareUpdate: downloading {} ({})", url, latest);
  if (auto st = downloadAndVerify(files.archive_path, url, sha->second, &stop_); !st) return st;
  // The statement is rebuilt from the trimmed version, this build's own platform key and the
  // digest the download was just checked against. A signature made for another platform or version
  // therefore does not match.
  if (auto st = VerifyReleaseSignature(config_.public_key, ReleaseStatement(latest, platform, sha->second),
                                       sig->second);
      !st) {
    (void)base::RemoveFile(files.archive_path);
    return st;
  }
  Logf("[App] PrepareUpdate: signature verified for {} {}", platform, latest);
  Logf("[App] PrepareUpdate: script written to {}", files.script_path);
  if (auto st = base::WriteFile(files.script_path, installer.Script(), 0755); !st) return st;
  out = Prepared{*target, files, latest};
  return base::Ok();
}

// Can be called again: a later success replaces the earlier prepared update, while a failure
// leaves the earlier one in place.
base::Status Updater::PrepareUpdate() {
  if (!off_reason_.empty()) return base::Errorf("updates are off: {}", off_reason_);
  std::string work = config_.temp_dir + "/talvin-update-XXXXXX";
  // mkdtemp replaces the X's in `work` with the real name, so each call gets its own directory and
  // a running preparation does not disturb a finished one.
  if (::mkdtemp(work.data()) == nullptr) {
    return base::Wrap("create update directory", base::SystemError("mkdir", config_.temp_dir, errno));
  }
  Prepared prepared;
  if (auto st = PrepareInto(work, prepared); !st) {
    RemoveTree(work);
    Logf("[App] PrepareUpdate: {}", st.error());
    return st;
  }
  std::optional<Prepared> replaced;
  // Copied now because `prepared` is moved from below, and the log line after that still needs the
  // version.
  const std::string version = prepared.version;
  {
    std::lock_guard lock(mu_);
    // Tested again after the long download, since ApplyUpdate or Stop may have run meanwhile.
    // Replacing `prepared_` after a launch would delete files the updater script is still using.
    if (launched_ || stop_) {
      RemoveTree(work);
      return base::Error(launched_ ? "an update is already being installed" : "the program is quitting");
    }
    replaced = std::move(prepared_);
    prepared_ = std::move(prepared);
  }
  // Deleting the old directory waits until the lock is released, so slow disk work does not hold
  // up other callers.
  if (replaced) RemoveTree(replaced->files.work_dir);
  Logf("[App] PrepareUpdate: version {} is ready in {}", version, work);
  return base::Ok();
}

// Holds the mutex from the first check to the end, so two callers cannot both launch the updater.
// Errors before the launch leave `launched_` false, and another attempt is possible.
base::Status Updater::ApplyUpdate(std::function<void()> quit) {
  std::lock_guard lock(mu_);
  if (launched_) return base::Error("the update is already being installed");
  if (!prepared_) return base::Error("no verified update is prepared");
  const Prepared& p = *prepared_;
  // Temporary folders may be emptied by the system between preparing and applying. Dropping the
  // record makes the next call report that nothing is prepared.
  if (!Exists(p.files.archive_path) || !Exists(p.files.script_path)) {
    prepared_.reset();
    return base::Error("the prepared update is gone; prepare it again");
  }
  Logf("[App] ApplyUpdate: launching updater: {}", p.files.script_path);
  Logf("[App] ApplyUpdate: log file: {}", config_.log_path);

  std::vector<std::string> args{"/bin/bash", p.files.script_path};
  for (auto& a : config_.installer->ScriptArguments(p.target, p.files, {config_.wait_pid, *config_.relaunch_args})) {
    args.push_back(a);
  }
  // argv points into the strings of `args`, so `args` must not grow or change from here until the
  // spawn; the null pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Truncated on each launch, so the log holds one run. Close-on-exec applies to this descriptor,
  // while the copies made as 1 and 2 stay open in the child.
  int log_fd = config_.log_path.empty()
                   ? -1
                   : ::open(config_.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // The copies must be queued before the closing of descriptors from 3 up, as file actions run in
  // the order they were added. If the log cannot be opened, the update goes ahead with its output
  // discarded.
  if (log_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of this process (the page's server socket, the store) reaches the updater or what it starts.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, so the updater outlives Talvin and its terminal; default signal handling.
  sigset_t none, defaults;
  // An ignored signal stays ignored across exec and a blocked one stays blocked, so the child gets
  // an empty mask and default handling for the two signals named here.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and default set above take effect only through these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/bash", &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (log_fd >= 0) ::close(log_fd);
  // posix_spawn returns the error number itself and does not report through errno. `prepared_` is
  // kept, so the launch can be tried again.
  if (rc != 0) {
    auto err = base::Error(std::strerror(rc));
    Logf("[App] ApplyUpdate: failed to start: {}", err);
    return base::Wrap("launch updater", err);
  }
  Logf("[App] ApplyUpdate: started with PID {}", pid);
  launched_ = true;
  // The delay lets this call return to its caller before the program goes down. The thread first
  // needs the mutex held here, so its 500 ms start only after ApplyUpdate has returned.
  quit_thread_ = std::thread([this, quit = std::move(quit)] {
    std::unique_lock lk(mu_);
    if (quit_cv_.wait_for(lk, std::chrono::milliseconds(500), [&] { return stop_.load(); })) return;
    // `quit` runs without the mutex because it may lead to Stop, which takes it.
    lk.unlock();
    if (quit) quit();
  });
  return base::Ok();
}

// Gathers what is there without failing: a missing file leaves its flag false and its text empty.
UpdateDebugInfo Updater::GetUpdateDebugInfo() {
  UpdateDebugInfo info;
  info.temp_dir = config_.temp_dir;
  if (auto exe = ExePath(); exe) {
    info.exe_path = *exe;
    info.app_bundle = config_.installer->InstallDirOf(*exe);
  }
  {
    // Only the paths are copied under the lock; the files are read after it is released, and one
    // may vanish in between, which leaves its content empty.
    std::lock_guard lock(mu_);
    if (prepared_) {
      info.script_path = prepared_->files.script_path;
      info.dmg_path = prepared_->files.archive_path;
    }
  }
  if (Exists(info.script_path)) {
    info.script_exists = true;
    if (auto text = base::ReadFile(info.script_path); text) info.script_content = std::move(*text);
  }
  if (Exists(config_.log_path)) {
    info.log_exists = true;
    if (auto text = base::ReadFile(config_.log_path); text) info.log_content = std::move(*text);
  }
  info.dmg_exists = Exists(info.dmg_path);
  return info;
}

}  // namespace talvin::update
