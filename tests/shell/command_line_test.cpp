// The command line: help, version and usage errors of the built program, and how serve's options parse.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "shell/command_line.hpp"
#include "support/temp_home.hpp"

namespace talvin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the built program with `args` (shell words) under a temporary home.
ProgramRun RunTalvin(const std::string& args) {
  TempDir dir;
  const std::string err_file = dir.Join("stderr.txt");
  const auto result =
      RunCommand("HOME=" + dir.path() + " " + TALVIN_BINARY + " " + args + " 2>" + err_file + " </dev/null");
  std::ifstream in(err_file);
  std::ostringstream err;
  err << in.rdbuf();
  return {result.status, result.output, err.str()};
}

TEST(CommandLineTest, HelpAndVersionAnswerOnStandardOutput) {
  for (const char* args : {"--help", "-h", "help"}) {
    SCOPED_TRACE(args);
    const ProgramRun run = RunTalvin(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, StartsWith("Usage: talvin [command] [options]\n"));
    EXPECT_THAT(run.out, HasSubstr("  serve "));
    EXPECT_EQ(run.err, "");
  }
  for (const char* args : {"serve --help", "serve -h", "help serve", "serve --port 1 --help"}) {
    SCOPED_TRACE(args);
    const ProgramRun run = RunTalvin(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, StartsWith("Usage: talvin serve [--host ADDRESS] [--port PORT] [--allow-remote]\n"));
    EXPECT_THAT(run.out, HasSubstr("--allow-remote   Allow a --host that is not a loopback address"));
    EXPECT_THAT(run.out, HasSubstr("TALVIN_SERVE_TOKEN"));
  }
  const ProgramRun version = RunTalvin("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("talvin ") + app::Version + "\n");
  EXPECT_EQ(version.out, "talvin v0.2.1\n");
}

TEST(CommandLineTest, UsageErrorsExitWithStatus2AndExplainOnStandardError) {
  struct Case {
    const char* args;
    const char* message;  // the first line on standard error
    const char* usage;    // the usage that follows
  };
  const Case cases[] = {
      {"--bogus", "talvin: unknown option --bogus", "Usage: talvin [command]"},
      {"frobnicate", "talvin: unknown command frobnicate", "Usage: talvin [command]"},
      {"serve --bogus", "talvin serve: unknown option --bogus", "Usage: talvin serve"},
      {"serve extra", "talvin serve: unexpected argument extra", "Usage: talvin serve"},
      {"serve --port", "talvin serve: --port needs a number", "Usage: talvin serve"},
      {"serve --port abc", "talvin serve: invalid port \"abc\": want a number from 0 to 65535", "Usage: talvin serve"},
      {"serve --port 70000", "talvin serve: invalid port \"70000\": want a number from 0 to 65535", "Usage: talvin serve"},
      {"serve --port=-1", "talvin serve: invalid port \"-1\": want a number from 0 to 65535", "Usage: talvin serve"},
      {"serve --host", "talvin serve: --host needs an address", "Usage: talvin serve"},
      {"serve --allow-remote=yes", "talvin serve: --allow-remote takes no value", "Usage: talvin serve"},
      {"serve --host 0.0.0.0",
       "talvin serve: refusing to listen on 0.0.0.0, which is not a loopback address; add --allow-remote if you "
       "mean it",
       "Usage: talvin serve"},
      {"serve --host 192.168.1.20 --port 8080",
       "talvin serve: refusing to listen on 192.168.1.20, which is not a loopback address; add --allow-remote if "
       "you mean it",
       "Usage: talvin serve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ProgramRun run = RunTalvin(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith(std::string(c.message) + "\n\n" + c.usage));
  }
}

// Without a display, plain `talvin` says to use `talvin serve`, in one line, and ends with status 2,
// before it creates anything in the home directory.
TEST(CommandLineTest, WithoutADisplayTheWindowPointsToServe) {
  TempDir home;
  const auto run = RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + home.path() + " " + TALVIN_BINARY +
                              " 2>&1 </dev/null");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.output, shell::NoDisplayHint());
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1);
  EXPECT_THAT(run.output, HasSubstr("talvin serve"));
  EXPECT_FALSE(std::filesystem::exists(home.Join(".talvin")));
  // A display that cannot be opened is the same as none.
  const auto unreachable = RunCommand("env -u WAYLAND_DISPLAY DISPLAY=:9999 HOME=" + home.path() + " " +
                                      TALVIN_BINARY + " 2>&1 </dev/null");
  EXPECT_EQ(unreachable.status, 2);
  EXPECT_THAT(unreachable.output, HasSubstr(shell::NoDisplayHint()));
}

TEST(CommandLineTest, ServeOptionsParse) {
  using shell::CommandLine;
  using shell::ParseCommandLine;
  struct Case {
    std::vector<std::string> args;
    std::string host;
    int port;
    bool allow_remote;
  };
  const Case cases[] = {
      {{"serve"}, "127.0.0.1", 0, false},
      {{"serve", "--port", "8080"}, "127.0.0.1", 8080, false},
      {{"serve", "--port=65535", "--host=localhost"}, "localhost", 65535, false},
      {{"serve", "--host", "::1"}, "::1", 0, false},
      {{"serve", "--host", "127.0.0.2"}, "127.0.0.2", 0, false},
      {{"serve", "--allow-remote", "--host", "0.0.0.0"}, "0.0.0.0", 0, true},
  };
  EXPECT_EQ(ParseCommandLine({}).action, CommandLine::Action::kDesktop);  // plain `talvin`: the window
  for (const auto& c : cases) {
    const CommandLine cl = ParseCommandLine(c.args);
    ASSERT_EQ(cl.action, CommandLine::Action::kServe) << ::testing::PrintToString(c.args) << cl.text;
    EXPECT_EQ(cl.serve.host, c.host);
    EXPECT_EQ(cl.serve.port, c.port);
    EXPECT_EQ(cl.serve.allow_remote, c.allow_remote);
  }
}

}  // namespace
}  // namespace talvin::testing
