// `talvin serve` as a user runs it: the built program under a temporary home, its one line on standard
// output, a real headless Chromium opening the printed address, and clean exits on SIGTERM, SIGINT and a
// quit from the page.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "shell/serve_fixture.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace talvin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The built program running `serve` under its own temporary home. Standard output comes through a pipe,
// standard error goes to a file.
class ServeProcess {
 public:
  // `token`: the value of TALVIN_SERVE_TOKEN, or empty to leave it unset.
  explicit ServeProcess(const std::string& token) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("HOME=") || entry.starts_with("TALVIN_SERVE_TOKEN=")) continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + home_.path());
    if (!token.empty()) env.push_back("TALVIN_SERVE_TOKEN=" + token);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, StderrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string program = TALVIN_BINARY;
    std::string serve = "serve";
    char* argv[] = {program.data(), serve.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }

  ~ServeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Standard output read until it ends or `timeout` passes.
  std::string ReadOutput(std::chrono::milliseconds timeout, bool until_line = false) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (until_line && output_.find('\n') != std::string::npos) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<size_t>(n));
    }
    return output_;
  }

  // The first line on standard output.
  std::string FirstLine() {
    const std::string out = ReadOutput(std::chrono::seconds(60), /*until_line=*/true);
    return out.substr(0, out.find('\n'));
  }

  // Waits for the process to end; its exit status, or -1 when it did not end in time or died of a signal.
  int Wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  bool started() const { return pid_ > 0; }
  const TempDir& home() const { return home_; }

  std::string Stderr() const {
    std::ifstream in(StderrPath());
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
  }

 private:
  std::string StderrPath() const { return logs_.Join("stderr.txt"); }

  TempDir home_;
  TempDir logs_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// "http://127.0.0.1:PORT/#token=TOKEN" from the printed line; port 0 when it does not have that shape.
struct Address {
  int port = 0;
  std::string token;
};
Address ParseLine(const std::string& line) {
  static const std::regex kLine(R"(Talvin is serving on http://127\.0\.0\.1:(\d+)/#token=(\S+))");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return {};
  return {std::stoi(m[1]), m[2]};
}

TEST(ServeBinaryTest, HeadlessChromiumShowsTheSampleConnection) {
  const std::string token = "e2e-token-0123456789abcdef";
  ServeProcess serve(token);
  ASSERT_TRUE(serve.started());
  const std::string line = serve.FirstLine();
  const Address address = ParseLine(line);
  ASSERT_GT(address.port, 0) << "unexpected first line: " << line;
  EXPECT_EQ(address.token, token);

  TempDir profile;
  const std::string url = "http://127.0.0.1:" + std::to_string(address.port) + "/#token=" + token;
  const auto chromium = RunCommand(
      "timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
      profile.path() + " --virtual-time-budget=5000 --dump-dom '" + url + "' 2>/dev/null");
  ASSERT_EQ(chromium.status, 0) << "is chromium installed (scripts/setup.sh)?\n" << chromium.output;
  // The page reached the backend through window.talvin and listed the connection start-up created.
  EXPECT_THAT(chromium.output, HasSubstr("<span class=\"name\">Sample Store (SQLite)</span>"));
  EXPECT_THAT(chromium.output, HasSubstr("Talvin v0.2.1 on linux"));
  EXPECT_THAT(chromium.output, Not(HasSubstr("class=\"error\"")));

  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 0);
  const std::string log = serve.Stderr();
  EXPECT_THAT(log, HasSubstr("[Main] received SIGTERM, shutting down"));
  EXPECT_THAT(log, HasSubstr("[App] shutdown: done"));
  EXPECT_THAT(log, Not(HasSubstr(token))) << "the token must never be logged";
  // Exactly one line on standard output.
  EXPECT_EQ(serve.ReadOutput(std::chrono::seconds(1)), line + "\n");
}

TEST(ServeBinaryTest, RandomTokenAndAQuitFromThePage) {
  ServeProcess serve("");
  ASSERT_TRUE(serve.started());
  const Address address = ParseLine(serve.FirstLine());
  ASSERT_GT(address.port, 0);
  EXPECT_THAT(address.token, ::testing::MatchesRegex("[0-9a-f]{64}"));

  httplib::Client client("127.0.0.1", address.port);
  client.set_read_timeout(std::chrono::seconds(60));
  auto info = client.Post("/__talvin/call/GetAppInfo", {{"X-Talvin-Token", address.token}}, "[]", "application/json");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  auto quit = client.Post("/__talvin/quit", {{"X-Talvin-Token", address.token}}, "", "text/plain");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 200);
  EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 0);
  EXPECT_THAT(serve.Stderr(), HasSubstr("[App] shutdown: done"));
  EXPECT_THAT(serve.Stderr(), Not(HasSubstr(address.token)));
}

TEST(ServeBinaryTest, CtrlCEndsOpenStreamsAndExitsCleanly) {
  ServeProcess serve("sigint-token");
  ASSERT_TRUE(serve.started());
  const Address address = ParseLine(serve.FirstLine());
  ASSERT_GT(address.port, 0);
  RawConnection events(address.port);
  events.Send("GET /__talvin/events?token=sigint-token HTTP/1.1\r\nHost: 127.0.0.1:" +
              std::to_string(address.port) + "\r\n\r\n");
  ASSERT_EQ(events.Status(std::chrono::seconds(60)), 200);

  serve.Signal(SIGINT);
  EXPECT_TRUE(events.WaitForEof(std::chrono::seconds(30)));
  EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 0);
  EXPECT_THAT(serve.Stderr(), HasSubstr("[Main] received SIGINT, shutting down"));
}

TEST(ServeBinaryTest, AnUnusableTokenIsRefused) {
  ServeProcess serve("has blanks");
  ASSERT_TRUE(serve.started());
  EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(serve.ReadOutput(std::chrono::milliseconds(100)), "");
  EXPECT_THAT(serve.Stderr(), HasSubstr("talvin serve: TALVIN_SERVE_TOKEN: the serve token may hold only"));
}

}  // namespace
}  // namespace talvin::testing
