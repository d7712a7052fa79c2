// The App's update operations: the build's settings give way to a test's, and ApplyUpdate asks the shell to
// quit only once an updater is running.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "support/temp_home.hpp"
#include "update/linux_installer.hpp"
#include "update/release_server.hpp"

extern char** environ;

namespace talvin::app {
namespace {

using namespace std::chrono_literals;

class QuitRecordingShell : public HeadlessShell {
 public:
  void Quit() override { quits++; }
  std::atomic<int> quits{0};
};

TEST(AppUpdatesTest, ApplyUpdateQuitsThroughTheShellOnlyWithAVerifiedUpdate) {
  testing::TempHome home;
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("install"));
  std::filesystem::create_directories(dir.Join("tmp"));
  ASSERT_TRUE(base::WriteFile(dir.Join("install/talvin"), "#!/bin/bash\n", 0755).ok());
  auto installer = std::make_shared<update::LinuxInstaller>(1);
  testing::ReleaseServer server;
  // Not a tarball: the updater started here gives up without touching the install folder.
  server.Publish(testing::Release::Signed("0.3.0", installer->PlatformKey(), "not a tarball"),
                 installer->ReleaseFileName());

  char sleep_path[] = "/bin/sleep";
  char sixty[] = "60";
  char* argv[] = {sleep_path, sixty, nullptr};
  pid_t talvin = 0;
  ASSERT_EQ(posix_spawn(&talvin, argv[0], nullptr, nullptr, argv, environ), 0);

  update::UpdaterConfig config;
  config.version = Version;
  config.manifest_url = server.ManifestURL();
  config.download_base = server.DownloadBase();
  config.public_key = testing::TestPublicKey();
  config.temp_dir = dir.Join("tmp");
  config.exe_path = dir.Join("install/talvin");
  config.log_path = dir.Join("updater.log");
  config.wait_pid = talvin;
  config.installer = installer;

  QuitRecordingShell shell;
  App app;
  app.SetUpdateConfigForTesting(config);
  app.startup(&shell);
  EXPECT_EQ(app.ApplyUpdate().error().message(), "no verified update is prepared");
  auto info = app.CheckForUpdates();
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.latest_version, "0.3.0");
  ASSERT_TRUE(app.PrepareUpdate().ok());
  ASSERT_TRUE(app.ApplyUpdate().ok());
  EXPECT_EQ(shell.quits, 0);
  for (int i = 0; i < 250 && shell.quits == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shell.quits, 1);
  ::kill(talvin, SIGTERM);
  ::waitpid(talvin, nullptr, 0);
  app.shutdown();
  // The updater ran, refused the archive and left the install folder as it was.
  for (int i = 0; i < 250; ++i) {
    if (base::ReadFile(config.log_path).value_or("").find("ERROR") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(base::ReadFile(config.log_path).value_or("").find("ERROR: cannot unpack"), std::string::npos);
  EXPECT_EQ(base::ReadFile(dir.Join("install/talvin")).value_or(""), "#!/bin/bash\n");
}

}  // namespace
}  // namespace talvin::app
