// The Linux updater script, run for real by bash on a temporary install folder: it waits for Talvin to end,
// swaps in the new version, keeps the previous one until the new one has started, and puts it back when
// the new one fails to start. The "Talvin" executables are small bash programs that note their start.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/temp_home.hpp"
#include "support/threaded_test.hpp"
#include "update/linux_installer.hpp"
#include "update/release_server.hpp"
#include "update/updater.hpp"

extern char** environ;

namespace talvin::update {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for a child to end; its exit status, or -1 when it did not end within `limit`.
int WaitExit(pid_t pid, std::chrono::seconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

bool WaitForFile(const std::string& path, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class LinuxUpdaterTest : public ::testing::Test {
 protected:
  LinuxUpdaterTest() {
    // A folder name that would run code if it were ever pasted into the script.
    parent_ = dir_.Join("apps");
    install_ = parent_ + "/Tal vin $(touch pwned) `touch pwned2` \"q\" 'a'";
    std::filesystem::create_directories(install_);
    std::filesystem::create_directories(dir_.Join("marks"));
    std::filesystem::create_directories(dir_.Join("work"));
    WriteVersion(install_, "0.2.1", "old");
    EXPECT_TRUE(base::WriteFile(install_ + "/old-only.txt", "kept by the old version\n", 0644).ok());
  }
  ~LinuxUpdaterTest() override {
    for (const char* mark : {"old", "new"}) {
      auto pid = base::ReadFile(Mark(mark));
      if (pid) ::kill(std::stoi(*pid), SIGKILL);
    }
  }

  std::string Mark(const std::string& name) { return dir_.Join("marks/" + name); }

  // A `talvin` that notes its pid under marks/<mark> and then stays up, or ends at once with `exit_code`.
  void WriteVersion(const std::string& folder, const std::string& version, const std::string& mark,
                    int exit_code = -1) {
    std::string program = fmt::format("#!/bin/bash\nprintf '%s\\n' \"$@\" > '{0}.args'\necho $$ > '{0}'\n", Mark(mark));
    program += exit_code < 0 ? "exec sleep 60\n" : fmt::format("exit {}\n", exit_code);
    ASSERT_TRUE(base::WriteFile(folder + "/talvin", program, 0755).ok());
    ASSERT_TRUE(base::WriteFile(folder + "/VERSION", version, 0644).ok());
  }

  // A release tarball of `folder`'s contents, either at its top or inside one folder "Talvin".
  std::string Tarball(const std::string& folder, bool top_folder) {
    std::string out = dir_.Join("work/Talvin-linux.tar.gz");
    pid_t tar = top_folder
                    ? Spawn({"/bin/tar", "-czf", out, "-C", std::filesystem::path(folder).parent_path().string(),
                             "--transform=s,^[^/]*,Talvin,", std::filesystem::path(folder).filename().string()})
                    : Spawn({"/bin/tar", "-czf", out, "-C", folder, "."});
    EXPECT_EQ(WaitExit(tar), 0);
    return out;
  }

  // Starts the updater script (in updater_) with `talvin_pid` standing for the running Talvin.
  void RunUpdater(const std::string& archive, pid_t talvin_pid, int grace = 2,
                  std::vector<std::string> relaunch_args = {}) {
    LinuxInstaller installer(grace);
    EXPECT_TRUE(base::WriteFile(dir_.Join("work/updater.sh"), installer.Script(), 0755).ok());
    InstallTarget target{install_ + "/talvin", install_, install_};
    PreparedFiles files{dir_.Join("work"), archive, dir_.Join("work/updater.sh")};
    std::vector<std::string> args{"/bin/bash", files.script_path};
    for (auto& a : installer.ScriptArguments(target, files, {talvin_pid, std::move(relaunch_args)})) {
      args.push_back(a);
    }
    updater_ = Spawn(args);
  }

  // The folders beside the install folder other than itself (staging, previous and failed versions).
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(parent_)) {
      if (e.path().string() != install_) out.push_back(e.path().filename().string());
    }
    return out;
  }

  testing::TempDir dir_;
  std::string parent_;
  std::string install_;
  pid_t updater_ = -1;
};

TEST_F(LinuxUpdaterTest, SwapsInTheNewVersionAndKeepsThePreviousUntilItHasStarted) {
  std::string release = dir_.Join("release");
  std::filesystem::create_directories(release + "/lib");
  WriteVersion(release, "0.3.0", "new");
  ASSERT_TRUE(base::WriteFile(release + "/lib/data.txt", "new data\n", 0644).ok());
  std::string archive = Tarball(release, /*top_folder=*/true);

  pid_t talvin = Spawn({"/bin/sleep", "60"});  // the Talvin that has been asked to quit
  RunUpdater(archive, talvin, 2, {"serve", "--port", "0", "a b $HOME"});

  // Nothing is touched while Talvin still runs.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(base::ReadFile(install_ + "/VERSION").value_or(""), "0.2.1");
  EXPECT_TRUE(Leftovers().empty());
  ::kill(talvin, SIGTERM);
  ::waitpid(talvin, nullptr, 0);

  // The new version runs; until it has counted as started the previous one waits beside it.
  ASSERT_TRUE(WaitForFile(Mark("new")));
  EXPECT_EQ(base::ReadFile(install_ + "/VERSION").value_or(""), "0.3.0");
  auto beside = Leftovers();
  ASSERT_EQ(beside.size(), 1u);
  EXPECT_THAT(beside[0], HasSubstr(".previous."));
  EXPECT_EQ(base::ReadFile(parent_ + "/" + beside[0] + "/VERSION").value_or(""), "0.2.1");

  ASSERT_EQ(WaitExit(updater_), 0);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(base::ReadFile(install_ + "/lib/data.txt").value_or(""), "new data\n");
  EXPECT_FALSE(std::filesystem::exists(install_ + "/old-only.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("work"))) << "the update's private directory is removed";
  EXPECT_FALSE(std::filesystem::exists(Mark("old")));
  EXPECT_TRUE(Alive(std::stoi(base::ReadFile(Mark("new")).value_or("0"))));
  EXPECT_EQ(base::ReadFile(Mark("new") + ".args").value_or(""), "serve\n--port\n0\na b $HOME\n")
      << "the new version starts as the old one was started";
  // The odd folder name stayed a name.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned2"));
  EXPECT_FALSE(std::filesystem::exists(parent_ + "/pwned"));
}

TEST_F(LinuxUpdaterTest, PutsThePreviousVersionBackWhenTheNewOneFailsToStart) {
  std::string release = dir_.Join("release");
  std::filesystem::create_directories(release);
  WriteVersion(release, "0.3.0", "new", /*exit_code=*/3);
  std::string archive = Tarball(release, /*top_folder=*/false);

  RunUpdater(archive, /*talvin_pid=*/999999);  // Talvin has already quit
  ASSERT_EQ(WaitExit(updater_), 1);
  EXPECT_TRUE(std::filesystem::exists(Mark("new"))) << "the new version was tried";
  EXPECT_EQ(base::ReadFile(install_ + "/VERSION").value_or(""), "0.2.1");
  EXPECT_TRUE(std::filesystem::exists(install_ + "/old-only.txt"));
  EXPECT_TRUE(Leftovers().empty());
  ASSERT_TRUE(WaitForFile(Mark("old"))) << "the previous version is started again";
  EXPECT_TRUE(Alive(std::stoi(base::ReadFile(Mark("old")).value_or("0"))));
}

TEST_F(LinuxUpdaterTest, LeavesTheInstallAloneWhenTheReleaseIsUnusable) {
  std::string release = dir_.Join("release");
  std::filesystem::create_directories(release);
  ASSERT_TRUE(base::WriteFile(release + "/README", "no program here\n", 0644).ok());
  RunUpdater(Tarball(release, /*top_folder=*/false), 999999);
  ASSERT_EQ(WaitExit(updater_), 1);

  ASSERT_TRUE(base::WriteFile(dir_.Join("work/broken.tar.gz"), "not a tarball", 0644).ok());
  RunUpdater(dir_.Join("work/broken.tar.gz"), 999999);
  ASSERT_EQ(WaitExit(updater_), 1);

  EXPECT_EQ(base::ReadFile(install_ + "/VERSION").value_or(""), "0.2.1");
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(std::filesystem::exists(Mark("old")));
}

// The whole path: a verified release from a server on loopback, ApplyUpdate, Talvin quitting half a second
// later, and the updater starting the new version.
THREADED_TEST_F(LinuxUpdaterTest, ApplyUpdateRestartsIntoTheNewVersion) {
  std::string release = dir_.Join("release");
  std::filesystem::create_directories(release);
  WriteVersion(release, "0.3.0", "new");
  std::string archive = base::ReadFile(Tarball(release, /*top_folder=*/true)).value_or("");
  auto installer = std::make_shared<LinuxInstaller>(1);
  testing::ReleaseServer server;
  server.Publish(testing::Release::Signed("0.3.0", installer->PlatformKey(), archive), installer->ReleaseFileName());

  pid_t talvin = Spawn({"/bin/sleep", "60"});
  UpdaterConfig config;
  config.version = "v0.2.1";
  config.manifest_url = server.ManifestURL();
  config.download_base = server.DownloadBase();
  config.public_key = testing::TestPublicKey();
  config.temp_dir = dir_.Join("work");
  config.exe_path = install_ + "/talvin";
  config.log_path = dir_.Join("updater.log");
  config.wait_pid = talvin;
  config.relaunch_args = std::vector<std::string>{"serve"};
  config.installer = installer;
  Updater updater(config);

  ASSERT_TRUE(updater.PrepareUpdate().ok());
  std::string work = std::filesystem::path(updater.GetUpdateDebugInfo().dmg_path).parent_path().string();
  std::atomic<bool> quit{false};
  auto asked = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration quit_after{};
  ASSERT_TRUE(updater.ApplyUpdate([&] {
    quit_after = std::chrono::steady_clock::now() - asked;
    quit = true;
    ::kill(talvin, SIGTERM);  // what quitting does to the real program
  }).ok());
  EXPECT_FALSE(quit) << "the page gets its answer before the program quits";
  EXPECT_EQ(updater.ApplyUpdate([] {}).error().message(), "the update is already being installed");
  EXPECT_EQ(updater.PrepareUpdate().error().message(), "an update is already being installed");

  ASSERT_TRUE(WaitForFile(Mark("new")));
  EXPECT_TRUE(quit);
  EXPECT_GE(quit_after, 450ms);
  ::waitpid(talvin, nullptr, 0);
  EXPECT_EQ(base::ReadFile(install_ + "/VERSION").value_or(""), "0.3.0");
  EXPECT_EQ(base::ReadFile(Mark("new") + ".args").value_or(""), "serve\n");

  // The updater's log says how it went, and the debug info shows it.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (base::ReadFile(config.log_path).value_or("").find("=== Update Complete ===") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  UpdateDebugInfo info = updater.GetUpdateDebugInfo();
  EXPECT_TRUE(info.log_exists);
  EXPECT_THAT(info.log_content, HasSubstr("=== Update Complete ==="));
  EXPECT_FALSE(info.dmg_exists);
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace talvin::update
