// Two copies of the program starting for the first time at the same moment, as two real processes on one
// fresh data directory: both must end up with the same encryption key and an open store.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "base/files.hpp"
#include "support/temp_home.hpp"

namespace talvin::app {
namespace {

struct Launch {
  pid_t pid = -1;
  int out = -1;  // read end of the child's report
};

// Forks a copy that waits until the write end of the `go` pipe closes, runs start-up and writes
// "<key> <store open: 0 or 1>".
Launch StartCopy(const int go[2]) {
  int report[2];
  if (pipe(report) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    ::close(report[0]);
    ::close(go[1]);
    char byte;
    (void)!read(go[0], &byte, 1);  // returns when the parent closes the write end: both copies start together
    App app;
    HeadlessShell shell;
    app.startup(&shell);
    const std::string line = app.CryptoKey() + " " + (app.HasLocalDB() ? "1" : "0");
    (void)!write(report[1], line.data(), line.size());
    app.shutdown();
    _exit(0);
  }
  ::close(report[1]);
  return {pid, report[0]};
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(FirstLaunchTest, TwoCopiesStartingTogetherShareOneKeyAndBothOpenTheStore) {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    talvin::testing::TempHome home;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    Launch copies[2] = {StartCopy(go), StartCopy(go)};
    ::close(go[0]);
    ::close(go[1]);
    std::vector<std::string> reports;
    for (Launch& copy : copies) {
      ASSERT_GT(copy.pid, 0);
      reports.push_back(ReadAll(copy.out));
      int status = 0;
      ASSERT_EQ(waitpid(copy.pid, &status, 0), copy.pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    auto file = base::ReadFile(home.DataDir() + "/encryption-key.txt");
    ASSERT_TRUE(file.ok()) << file.error().message();
    for (const std::string& report : reports) {
      EXPECT_EQ(report, *file + " 1") << "round " << round << ": each copy uses the key on disk and has its store";
    }
  }
}

}  // namespace
}  // namespace talvin::app
