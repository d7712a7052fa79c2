// Updater: the self-update behind the four bound operations `CheckForUpdates`, `PrepareUpdate`,
// `ApplyUpdate` and `GetUpdateDebugInfo`.
//
// `CheckForUpdates` asks the manifest whether a newer release exists. `PrepareUpdate` fetches the manifest
// again, refuses anything not newer than the running version, downloads this platform's release file into
// a private directory of its own (mkdtemp, 0700) while hashing it, checks the SHA-256 and the Ed25519
// signature (signature.hpp) and writes the platform's updater script beside it. `ApplyUpdate` starts that
// script, detached, and asks the shell to quit half a second later; without a verified update it refuses
// and nothing quits.
//
// Updates are off (no request is made) for a development build ("dev"), without a manifest URL, and
// without a valid public key: a build never installs what it cannot check.
//
// Threads: every operation may run on any thread at the same time as any other. Each `PrepareUpdate` works
// in a directory of its own, so calls that overlap never share a file; the last to finish is the prepared
// update, and the directories of the others are removed. After `ApplyUpdate` has started the updater, the
// prepared update no longer changes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.hpp"
#include "base/result.hpp"
#include "update/installer.hpp"

namespace talvin::update {

struct UpdateInfo {
  bool available = false;
  std::string latest_version;  // without a leading "v"
  std::string download_url;    // the vendor's website, for a download by hand
};

struct UpdateDebugInfo {
  bool script_exists = false;
  std::string script_path;  // the prepared updater script; empty when none is prepared
  std::string script_content;
  bool log_exists = false;
  std::string log_content;  // the updater's log
  bool dmg_exists = false;  // the prepared release file (a disk image on macOS, a tarball on Linux)
  std::string dmg_path;
  std::string exe_path;
  std::string app_bundle;  // what an update replaces: the app bundle, or the install folder on Linux
  std::string temp_dir;
};

// {"available","latestVersion","downloadURL"}
void WriteJson(base::JsonWriter& w, const UpdateInfo& info);
// {"scriptExists","scriptPath","scriptContent","logExists","logContent","dmgExists","dmgPath","exePath",
//  "appBundle","tempDir"}
void WriteJson(base::JsonWriter& w, const UpdateDebugInfo& info);

struct UpdaterConfig {
  std::string version;        // the running version ("v0.2.1", "dev")
  std::string manifest_url;   // empty: updates off
  std::string download_base;  // the release file is "<download_base>/<release file name>"
  std::string website_url;
  std::string public_key;     // Ed25519, 32 bytes in Base64; empty or invalid: updates off
  std::string temp_dir;       // where the private directories go; empty: $TMPDIR, else /tmp
  std::string exe_path;       // empty: the running executable
  std::string log_path;       // the updater's standard output and error go here
  pid_t wait_pid = 0;         // the process the updater waits for; 0: this one
  // The arguments the new version starts with; unset: this process's own (from /proc/self/cmdline).
  std::optional<std::vector<std::string>> relaunch_args;
  std::shared_ptr<Installer> installer;  // null: this platform's
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Why updates are off; empty when they are on.
  const std::string& OffReason() const { return off_reason_; }

  // Never fails: every problem gives the empty UpdateInfo and a log line.
  UpdateInfo CheckForUpdates();
  base::Status PrepareUpdate();
  // Starts the prepared updater and calls `quit` 500 ms later (on a thread of its own). Refuses with an
  // error, and never calls `quit`, when no verified update is prepared.
  base::Status ApplyUpdate(std::function<void()> quit);
  UpdateDebugInfo GetUpdateDebugInfo();

  // Ends running downloads now and cancels a pending quit; later calls to PrepareUpdate fail.
  void Stop();

 private:
  struct Prepared {
    InstallTarget target;
    PreparedFiles files;
    std::string version;
  };

  base::Result<std::string> ExePath() const;
  base::Status PrepareInto(const std::string& work_dir, Prepared& out);

  UpdaterConfig config_;
  std::string off_reason_;
  std::atomic<bool> stop_{false};

  std::mutex mu_;
  std::optional<Prepared> prepared_;  // mu_
  bool launched_ = false;             // mu_
  std::condition_variable quit_cv_;   // wakes the quit timer on Stop
  std::thread quit_thread_;
};

}  // namespace talvin::update
