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
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell/serve_fixture.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace talvin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A program of the build running under its own temporary home. Standard output comes through a pipe,
// standard error goes to a file.
class ChildProcess {
 public:
  // `env`: entries "NAME=value" that replace the same name in the tests' environment, or "NAME" alone to
  // leave NAME unset.
  ChildProcess(std::vector<std::string> argv, const std::vector<std::string>& env) {
    auto overridden = [&](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "HOME") return true;
      for (const auto& e : env) {
        if (e.substr(0, e.find('=')) == name) return true;
      }
      return false;
    };
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!overridden(*e)) entries.push_back(*e);
    }
    entries.push_back("HOME=" + home_.path());
    for (const auto& e : env) {
      if (e.find('=') != std::string::npos) entries.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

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
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }

  ~ChildProcess() {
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

// The built program running `serve`. `token`: the value of TALVIN_SERVE_TOKEN, or empty to leave it unset.
class ServeProcess : public ChildProcess {
 public:
  explicit ServeProcess(const std::string& token, std::vector<std::string> env = {})
      : ChildProcess({TALVIN_BINARY, "serve"}, WithToken(token, std::move(env))) {}

 private:
  static std::vector<std::string> WithToken(const std::string& token, std::vector<std::string> env) {
    env.push_back(token.empty() ? "TALVIN_SERVE_TOKEN" : "TALVIN_SERVE_TOKEN=" + token);
    return env;
  }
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

// A statement that would run for an hour does not keep a stopping server waiting: SIGTERM cancels it, its
// call is answered with the cancellation, and the process ends.
TEST(ServeBinaryTest, SigtermCancelsARunningStatementAndExits) {
  const std::string token = "sigterm-running-token";
  ServeProcess serve(token);
  ASSERT_TRUE(serve.started());
  const Address address = ParseLine(serve.FirstLine());
  ASSERT_GT(address.port, 0);
  httplib::Client client("127.0.0.1", address.port);
  client.set_read_timeout(std::chrono::seconds(120));
  const httplib::Headers auth = {{"X-Talvin-Token", token}};
  auto list = client.Post("/__talvin/call/ListConnections", auth, "[]", "application/json");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  const int64_t connection_id = nlohmann::json::parse(list->body).at(0).at("id");
  auto session = client.Post("/__talvin/call/CreateSession", auth, nlohmann::json::array({connection_id}).dump(),
                             "application/json");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200) << session->body;

  // Counting an endless sequence never finishes on its own.
  const std::string endless = "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r";
  std::promise<httplib::Result> answered;
  std::thread call([&] {
    httplib::Client runner("127.0.0.1", address.port);
    runner.set_read_timeout(std::chrono::seconds(120));
    answered.set_value(runner.Post("/__talvin/call/RunQuery", auth,
                                   nlohmann::json::array({nlohmann::json::parse(session->body), endless, 3600}).dump(),
                                   "application/json"));
  });
  // The adapter logs the statement as it hands it to SQLite.
  EXPECT_TRUE(Eventually([&] { return serve.Stderr().find("[SQLite] Query: sql=\"WITH RECURSIVE") != std::string::npos; },
                         std::chrono::seconds(60)));

  serve.Signal(SIGTERM);
  const int status = serve.Wait(std::chrono::seconds(60));
  auto reply = answered.get_future();
  const bool replied = reply.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!replied && serve.started()) serve.Signal(SIGKILL);  // lets the call's thread go
  call.join();
  EXPECT_EQ(status, 0) << "the server waited for the statement";
  ASSERT_TRUE(replied);
  httplib::Result result = reply.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 422);
  EXPECT_THAT(serve.Stderr(), HasSubstr("[Main] received SIGTERM, shutting down"));
}

TEST(ServeBinaryTest, AnUnusableTokenIsRefused) {
  ServeProcess serve("has blanks");
  ASSERT_TRUE(serve.started());
  EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(serve.ReadOutput(std::chrono::milliseconds(100)), "");
  EXPECT_THAT(serve.Stderr(), HasSubstr("talvin serve: TALVIN_SERVE_TOKEN: the serve token may hold only"));
}

// A whole chat turn as a page sees it: `talvin serve` talking to the standalone scripted relay, a client on
// the event stream, the approval sent back through SubmitApproval, and the rows of the sample shop.
TEST(ServeBinaryTest, AChatTurnRunsAgainstTheScriptedRelay) {
  TempDir files;
  const std::string sql = "SELECT name FROM categories ORDER BY id";
  const nlohmann::json input = {{"sql", sql}};
  const nlohmann::json script = {
      {{"events",
        {{{"type", "text_delta"}, {"text", "Let me look."}},
         {{"type", "tool_call_start"}, {"toolCallId", "call-1"}, {"toolName", "run_query"}},
         {{"type", "tool_call_done"}, {"toolCallId", "call-1"}, {"toolName", "run_query"}, {"toolInput", input.dump()}},
         {{"type", "done"}}}}},
      {{"events", {{{"type", "text_delta"}, {"text", "There are five."}}, {{"type", "done"}}}}}};
  {
    std::ofstream out(files.Join("script.json"));
    out << script.dump();
  }
  ChildProcess relay({TALVIN_RELAY_BINARY, files.Join("script.json"), "--record", files.Join("requests.jsonl")}, {});
  ASSERT_TRUE(relay.started());
  const std::string relay_url = relay.FirstLine();
  ASSERT_THAT(relay_url, ::testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+)"));

  const std::string token = "chat-e2e-token";
  ServeProcess serve(token, {"TALVIN_PROXY_URL=" + relay_url});
  ASSERT_TRUE(serve.started());
  const Address address = ParseLine(serve.FirstLine());
  ASSERT_GT(address.port, 0);
  RawConnection events(address.port);
  events.Send("GET /__talvin/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" +
              std::to_string(address.port) + "\r\n\r\n");
  ASSERT_EQ(events.Status(std::chrono::seconds(60)), 200);
  ASSERT_TRUE(events.WaitForBody(": talvin events"));

  httplib::Client client("127.0.0.1", address.port);
  client.set_read_timeout(std::chrono::seconds(60));
  const httplib::Headers auth = {{"X-Talvin-Token", token}};
  auto list = client.Post("/__talvin/call/ListConnections", auth, "[]", "application/json");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  const auto connections = nlohmann::json::parse(list->body);
  ASSERT_EQ(connections.size(), 1u);
  const int64_t connection_id = connections[0]["id"];

  const nlohmann::json request = {{"sessionId", "chat-1"},
                                  {"connectionId", connection_id},
                                  {"messages", {{{"role", "user"}, {"text", "What categories are there?"}}}},
                                  {"contextTables", nlohmann::json::array()},
                                  {"readOnly", false}};
  auto start = client.Post("/__talvin/call/StartChat", auth, nlohmann::json::array({request}).dump(),
                           "application/json");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 200) << start->body;

  ASSERT_TRUE(events.WaitForBody("event: chat:approval_request", std::chrono::seconds(60))) << events.Body();
  // The approval's payload names the call and the statement; its callId goes back with the decision.
  const std::string body = events.Body();
  const size_t at = body.find("event: chat:approval_request\ndata: ");
  const std::string data_line = body.substr(at + 35, body.find('\n', at + 35) - (at + 35));
  const auto approval = nlohmann::json::parse(data_line);
  EXPECT_EQ(approval["sessionId"], "chat-1");
  EXPECT_EQ(approval["toolCallId"], "call-1");
  EXPECT_EQ(approval["toolName"], "run_query");
  EXPECT_EQ(approval["query"], sql);
  auto decision = client.Post("/__talvin/call/SubmitApproval", auth,
                              nlohmann::json::array({approval["callId"], true}).dump(), "application/json");
  ASSERT_TRUE(decision);
  EXPECT_EQ(decision->status, 200) << decision->body;

  ASSERT_TRUE(events.WaitForBody("event: chat:done", std::chrono::seconds(60))) << events.Body();
  const std::string rows =
      R"({\"rows\":[{\"name\":\"Electronics\"},{\"name\":\"Clothing\"},{\"name\":\"Books\"},)"
      R"({\"name\":\"Home \\u0026 Garden\"},{\"name\":\"Sports\"}],\"rowCount\":5,\"truncated\":false,\"success\":true})";
  const std::string expected =
      "event: chat:text_delta\ndata: {\"sessionId\":\"chat-1\",\"text\":\"Let me look.\"}\n\n"
      "event: chat:tool_start\ndata: {\"sessionId\":\"chat-1\",\"toolCallId\":\"call-1\",\"toolName\":\"run_query\"}\n\n"
      "event: chat:approval_request\ndata: " + data_line + "\n\n"
      "event: chat:tool_result\ndata: {\"sessionId\":\"chat-1\",\"toolCallId\":\"call-1\",\"toolName\":\"run_query\","
      "\"input\":" + nlohmann::json(input.dump()).dump() + ",\"output\":\"" + rows + "\",\"error\":\"\"}\n\n"
      "event: chat:text_delta\ndata: {\"sessionId\":\"chat-1\",\"text\":\"There are five.\"}\n\n"
      "event: chat:done\ndata: {\"sessionId\":\"chat-1\"}\n\n";
  const std::string stream = events.Body();
  EXPECT_EQ(stream.substr(stream.find("event: ")), expected);

  // The relay saw two requests: the question, then the question with the call and its result.
  std::ifstream recorded(files.Join("requests.jsonl"));
  std::vector<nlohmann::json> requests;
  for (std::string line; std::getline(recorded, line);) requests.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(requests.size(), 2u);
  const nlohmann::json& second = requests[1]["body"];
  ASSERT_EQ(second["messages"].size(), 3u);
  EXPECT_EQ(second["messages"][2]["toolResults"][0]["toolCallId"], "call-1");
  EXPECT_THAT(second["messages"][2]["toolResults"][0]["content"].get<std::string>(), HasSubstr("\"Sports\"}],\"rowCount\":5"));

  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 0);
  const std::string log = serve.Stderr();
  EXPECT_THAT(log, HasSubstr("[App] startup: proxy client ready (url=" + relay_url + ")"));
  EXPECT_THAT(log, HasSubstr("[App] StartChat: sessionId=chat-1 connectionId=" + std::to_string(connection_id) +
                                 " contextTables=[] messages=1"));
  EXPECT_THAT(log, HasSubstr("[App] emit event: chat:approval_request"));
  EXPECT_THAT(log, HasSubstr("[App] SubmitApproval: callId=" + approval["callId"].get<std::string>() +
                                 " approved=true"));
}

}  // namespace
}  // namespace talvin::testing
