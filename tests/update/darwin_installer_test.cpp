// The macOS updater script cannot run its Apple tools here. It is checked by content and by `bash -n`, and
// run by bash with small stand-ins for hdiutil, ditto, xattr, open, pgrep and pkill, on paths holding `$`,
// a backtick and quotes.
#include "update/darwin_installer.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace talvin::update {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs argv with extra environment entries; the exit status.
int RunProgram(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The comparison includes the '=', so an entry "PATH=/x" replaces the inherited PATH but
    // leaves a variable such as PATH_EXTRA alone. Each entry must have the form NAME=value.
    for (const auto& mine : env) replaced = replaced || entry.starts_with(mine.substr(0, mine.find('=') + 1));
    if (!replaced) envs.emplace_back(entry);
  }
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> argv, envp;
  // These pointers lead into args and envs, so both vectors must be complete before this point and
  // stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] has to be a path to the program. A failed start
  // gives -1, and a child ended by a signal gives 128.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(FindAppBundleTest, InnermostBundleOrTheExecutablesFolder) {
  struct Case {
    const char* exe;
    const char* bundle;
  };
  const Case cases[] = {
      {"/Applications/Talvin.app/Contents/MacOS/talvin", "/Applications/Talvin.app"},
      {"/Users/me/Outer.app/Contents/Talvin.app/Contents/MacOS/talvin", "/Users/me/Outer.app/Contents/Talvin.app"},
      {"/usr/local/bin/talvin", "/usr/local/bin"},
      {"/talvin", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(findAppBundle(c.exe), c.bundle) << c.exe;
  // The bundle's parent is where the new version goes when the bundle is writable.
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("Apps/Talvin.app/Contents/MacOS"));
  auto target = DarwinInstaller().Locate(dir.Join("Apps/Talvin.app/Contents/MacOS/talvin"));
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target->install_dir, dir.Join("Apps/Talvin.app"));
  EXPECT_EQ(target->target_dir, dir.Join("Apps"));
  // Locate must not leave this file behind in the bundle.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("Apps/Talvin.app/.write-test")));
}

class DarwinScriptTest : public ::testing::Test {
 protected:
  DarwinScriptTest() {
    // Every path holds characters that would run code if pasted into double quotes.
    root_ = home_.path() + "/odd $(touch pwned) `touch pwned2` \"q\"";
    app_parent_ = root_ + "/Applications";
    work_ = root_ + "/talvin-update-Ab12Cd";
    std::filesystem::create_directories(app_parent_ + "/Talvin.app/Contents/MacOS");
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(home_.path() + "/bin");
    // EXPECT rather than ASSERT, since gtest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(base::WriteFile(app_parent_ + "/Talvin.app/Contents/version", "old\n", 0644).ok());
    EXPECT_TRUE(base::WriteFile(work_ + "/Talvin-macOS-amd64.dmg", "image", 0644).ok());
    EXPECT_TRUE(base::WriteFile(work_ + "/talvin-updater.sh", DarwinInstaller().Script(), 0755).ok());
    // Stand-ins: attaching "mounts" a bundle holding version "new"; ditto copies unless told to fail.
    Tool("hdiutil", "if [[ $1 == attach ]]; then mkdir -p \"$4/Talvin.app/Contents\"; "
                    "echo new > \"$4/Talvin.app/Contents/version\"; fi\n");
    Tool("ditto", "[[ -z ${DITTO_FAILS:-} ]] || exit 1\ncp -R \"$1\" \"$2\"\n");
    // Notes its argument, so a test can tell both whether the app was opened and with which exact
    // path.
    Tool("open", "echo \"$1\" > \"$HOME/opened\"\n");
    // Status 1 from pgrep means that no process matched, so the script sees no running Talvin.
    for (const char* name : {"xattr", "pgrep", "pkill"}) Tool(name, "exit 1\n");
  }

  void Tool(const std::string& name, const std::string& body) {
    EXPECT_TRUE(base::WriteFile(home_.path() + "/bin/" + name, "#!/bin/bash\n" + body, 0755).ok());
  }

  int RunScript(const std::vector<std::string>& env = {}) {
    InstallTarget target{app_parent_ + "/Talvin.app/Contents/MacOS/talvin", app_parent_ + "/Talvin.app",
                         app_parent_};
    PreparedFiles files{work_, work_ + "/Talvin-macOS-amd64.dmg", work_ + "/talvin-updater.sh"};
    std::vector<std::string> args{"/bin/bash", files.script_path};
    for (auto& a : DarwinInstaller().ScriptArguments(target, files, {})) args.push_back(a);
    std::vector<std::string> all_env{"PATH=" + home_.path() + "/bin:/usr/bin:/bin"};
    for (const auto& e : env) all_env.push_back(e);
    // sleep 3 is the script's wait for Talvin; a stand-in keeps the test quick.
    Tool("sleep", "exit 0\n");
    return RunProgram(args, all_env);
  }

  // A missing log reads as empty text.
  std::string Log() { return base::ReadFile(home_.path() + "/Library/Logs/talvin-updater.log").value_or(""); }

  testing::TempHome home_;
  std::string root_, app_parent_, work_;
};

TEST_F(DarwinScriptTest, ScriptIsAFixedTextThatTakesItsPathsAsArguments) {
  std::string_view script = DarwinInstaller().Script();
  // The order here has to match the list that ScriptArguments returns, checked further down: $1 is
  // "/A $x/Talvin.app", $4 is the "mnt" folder inside the work folder, and $6 is the work folder
  // itself.
  EXPECT_THAT(script, HasSubstr("app_bundle=$1 app_parent=$2 dmg=$3 mount_point=$4 target_dir=$5 work=$6"));
  EXPECT_THAT(script, Not(HasSubstr("/tmp")));
  EXPECT_THAT(script, Not(HasSubstr("TMPDIR")));
  EXPECT_THAT(script, Not(HasSubstr("rm -rf \"$installed\"\n\nxattr")));
  // The old bundle is moved aside before the copy and never deleted before the new one is in.
  size_t aside = script.find("mv \"$installed\" \"$aside/\"");
  size_t copy = script.find("ditto \"$new_app\" \"$installed\"");
  // find returns npos, the largest value, when the text is absent. Without these checks a script
  // that lost its ditto line would still pass the order test below.
  ASSERT_NE(aside, std::string_view::npos);
  ASSERT_NE(copy, std::string_view::npos);
  EXPECT_LT(aside, copy);
  for (const char* line : {"=== Talvin Updater Started ===", "Waiting for Talvin to quit...", "Mounting DMG...",
                           "ERROR: Failed to mount DMG", "Found app: ", "Installing new version...",
                           "Unmounting DMG...", "Opening new app...", "Cleaning up...", "=== Update Complete ==="}) {
    EXPECT_THAT(script, HasSubstr(line));
  }

  // The arguments are the paths verbatim, the mount point inside the private directory.
  InstallTarget target{"/A $x/Talvin.app/Contents/MacOS/talvin", "/A $x/Talvin.app", "/A $x"};
  PreparedFiles files{"/t/talvin-update-1", "/t/talvin-update-1/T.dmg", "/t/talvin-update-1/s.sh"};
  // The relaunch values 42 and "serve" are passed in but do not appear in the expected list: this
  // script gets six paths and nothing else.
  EXPECT_EQ(DarwinInstaller().ScriptArguments(target, files, {42, {"serve"}}),
            (std::vector<std::string>{"/A $x/Talvin.app", "/A $x", "/t/talvin-update-1/T.dmg",
                                      "/t/talvin-update-1/mnt", "/A $x", "/t/talvin-update-1"}));

  testing::TempDir dir;
  ASSERT_TRUE(base::WriteFile(dir.Join("s.sh"), script, 0755).ok());
  EXPECT_EQ(RunProgram({"/bin/bash", "-n", dir.Join("s.sh")}), 0);
}

TEST_F(DarwinScriptTest, InstallsTheNewBundleOnOddPaths) {
  ASSERT_EQ(RunScript(), 0) << Log();
  EXPECT_EQ(base::ReadFile(app_parent_ + "/Talvin.app/Contents/version").value_or(""), "new\n");
  EXPECT_EQ(base::ReadFile(home_.path() + "/opened").value_or(""), app_parent_ + "/Talvin.app\n");
  EXPECT_FALSE(std::filesystem::exists(work_)) << "image and script are removed";
  // The log is gone after a successful run, whereas the failing run below still finds its error
  // there.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/Library/Logs/talvin-updater.log"));
  for (const auto& e : std::filesystem::directory_iterator(app_parent_)) {
    EXPECT_EQ(e.path().filename(), "Talvin.app") << "nothing is left beside the bundle";
  }
  // A substituted `touch` would create its file in whatever folder the script was in at that
  // moment. The test's own folder, which the script starts in, is checked along with the odd root
  // and the home folder.
  for (const char* name : {"pwned", "pwned2"}) {
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/" + name));
    EXPECT_FALSE(std::filesystem::exists(home_.path() + "/" + name));
  }
}

TEST_F(DarwinScriptTest, PutsTheOldBundleBackWhenTheCopyFails) {
  // Only the copy fails; attaching the image still works. The old bundle has been moved aside by
  // then, so reading "old" below shows that it was moved back, not merely left untouched.
  EXPECT_EQ(RunScript({"DITTO_FAILS=1"}), 1);
  EXPECT_EQ(base::ReadFile(app_parent_ + "/Talvin.app/Contents/version").value_or(""), "old\n");
  EXPECT_THAT(Log(), HasSubstr("ERROR: copy failed; restoring the previous version"));
  // `open` was not run after the failed copy.
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/opened"));
  // Neither a partial new bundle nor the folder that held the old one may remain beside the
  // restored bundle.
  for (const auto& e : std::filesystem::directory_iterator(app_parent_)) {
    EXPECT_EQ(e.path().filename(), "Talvin.app");
  }
}

}  // namespace
}  // namespace talvin::update
