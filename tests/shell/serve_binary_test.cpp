// `talvin serve` as a user runs it: the built program under a temporary home, its one line on standard
// output, the page and the backend at the printed address, and clean exits on SIGTERM, SIGINT and a quit
// from the page. (The page itself is driven in Chromium by the end-to-end tests in frontend/e2e.)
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

#include "relay/relay_support.hpp"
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

// The page's event stream of a running `talvin serve`, once the server has greeted it; null when it did not.
std::unique_ptr<RawConnection> Subscribe(int port, const std::string& token) {
  auto events = std::make_unique<RawConnection>(port);
  events->Send("GET /__talvin/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\n\r\n");
  if (events->Status(std::chrono::seconds(60)) != 200 || !events->WaitForBody(": talvin events")) return nullptr;
  return events;
}

TEST(ServeBinaryTest, ThePrintedAddressServesThePageAndTheSampleConnection) {
  const std::string token = "e2e-token-0123456789abcdef";
  ServeProcess serve(token);
  ASSERT_TRUE(serve.started());
  const std::string line = serve.FirstLine();
  const Address address = ParseLine(line);
  ASSERT_GT(address.port, 0) << "unexpected first line: " << line;
  EXPECT_EQ(address.token, token);

  httplib::Client client("127.0.0.1", address.port);
  // The page and the runtime script every load waits for come as stored, although the browser offers every
  // encoding (this cpp-httplib compresses them at Brotli's highest quality on each request otherwise).
  const httplib::Headers any_encoding{{"Accept-Encoding", "gzip, deflate, br"}};
  auto page = client.Get("/", any_encoding);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Encoding"), "");
  EXPECT_THAT(page->body, HasSubstr("<title>Talvin</title>"));
  EXPECT_THAT(page->body, HasSubstr("<script src=\"/__talvin/runtime.js\"></script>"));
  auto runtime = client.Get("/__talvin/runtime.js", any_encoding);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->status, 200);
  EXPECT_EQ(runtime->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(runtime->get_header_value("Cache-Control"), "no-store");
  EXPECT_THAT(runtime->body, HasSubstr("ListConnections"));
  // The backend answers the page's first call with the connection start-up created, uncompressed although
  // the browser offers every encoding (compressing big answers cost seconds and saves nothing on loopback).
  httplib::Headers call_headers = any_encoding;
  call_headers.emplace("X-Talvin-Token", token);
  auto listed = client.Post("/__talvin/call/ListConnections", call_headers, "[]", "application/json");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  EXPECT_EQ(listed->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(listed->get_header_value("Content-Type"), "application/json; charset=utf-8");
  const auto connections = nlohmann::json::parse(listed->body);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0]["name"], "Sample Store (SQLite)");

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
  auto subscription = Subscribe(address.port, token);
  ASSERT_TRUE(subscription) << "no event stream";
  RawConnection& events = *subscription;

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
                                  {"readOnly", false},
                                  {"runId", "page-run-1"}};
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
      R"({\"name\":\"Home \\u0026 Garden\"},{\"name\":\"Sports\"}],\"rowCount\":5,\"truncated\":false,\"success\":true,\"columns\":[\"name\"]})";
  const std::string expected =
      "event: chat:text_delta\ndata: {\"sessionId\":\"chat-1\",\"runId\":\"page-run-1\",\"text\":\"Let me look.\"}\n\n"
      "event: chat:tool_start\ndata: {\"sessionId\":\"chat-1\",\"runId\":\"page-run-1\",\"toolCallId\":\"call-1\",\"toolName\":\"run_query\"}\n\n"
      "event: chat:approval_request\ndata: " + data_line + "\n\n"
      "event: chat:tool_result\ndata: {\"sessionId\":\"chat-1\",\"runId\":\"page-run-1\",\"toolCallId\":\"call-1\",\"toolName\":\"run_query\","
      "\"input\":" + nlohmann::json(input.dump()).dump() + ",\"output\":\"" + rows + "\",\"error\":\"\"}\n\n"
      "event: chat:text_delta\ndata: {\"sessionId\":\"chat-1\",\"runId\":\"page-run-1\",\"text\":\"There are five.\"}\n\n"
      "event: chat:done\ndata: {\"sessionId\":\"chat-1\",\"runId\":\"page-run-1\"}\n\n";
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

// The model variables of the tests' own environment must not leak into the programs they start.
std::vector<std::string> WithoutModelVariables(std::vector<std::string> env) {
  for (const char* name : {"TALVIN_PROXY_URL", "TALVIN_PROXY_TOKEN", "TALVIN_MODEL_PROVIDER", "TALVIN_MODEL_BASE_URL",
                           "TALVIN_MODEL", "TALVIN_MODEL_API_KEY", "OPENAI_BASE_URL", "OPENAI_API_KEY",
                           "ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY"}) {
    bool given = false;
    for (const auto& e : env) given = given || e.substr(0, e.find('=')) == name;
    if (!given) env.push_back(name);
  }
  return env;
}

// The payload of each event of the stream, as "name payload" lines, from the first chat event on.
std::vector<std::string> ChatEvents(const std::string& stream) {
  std::vector<std::string> out;
  std::istringstream in(stream);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.starts_with("event: ")) name = line.substr(7);
    if (line.starts_with("data: ") && name.starts_with("chat:")) out.push_back(name + " " + line.substr(6));
  }
  return out;
}

// A whole chat turn with a model of the user's own: `talvin serve` with an OpenAI-compatible endpoint in its
// environment runs the relay inside itself; the fake provider (OpenAI's streaming format over a real socket)
// asks for a query, the page approves it, the rows of the sample shop go back to the provider as a tool
// message linked to the call, and the provider's answer reaches the page.
TEST(ServeBinaryTest, AChatTurnReachesTheUsersOwnModelThroughTheBuiltInRelay) {
  using namespace talvin::relay::testing;
  const std::string sql = "SELECT name FROM categories ORDER BY id";
  ScriptedRelay provider(
      {OpenAITurn({OpenAIChunk({{"role", "assistant"}, {"content", "Let me look."}}),
                   OpenAIToolDelta(0, "call_7", "run_query", ""), OpenAIToolDelta(0, "", "", "{\"sql\": \""),
                   OpenAIToolDelta(0, "", "", "SELECT name FROM categories"), OpenAIToolDelta(0, "", "", " ORDER BY id\"}"),
                   OpenAIChunk(json::object(), "tool_calls"), OpenAIUsage(812, 31), "data: [DONE]"}),
       OpenAITurn({OpenAIChunk({{"content", "There are "}}), OpenAIChunk({{"content", "five."}}),
                   OpenAIChunk(json::object(), "stop"), OpenAIUsage(950, 6), "data: [DONE]"})});
  PlayProvider(provider, talvin::relay::Provider::kOpenAI);

  const std::string token = "own-model-token";
  ServeProcess serve(token, WithoutModelVariables({"OPENAI_BASE_URL=" + provider.url() + "/v1",
                                                   "OPENAI_API_KEY=sk-e2e-key-000", "TALVIN_MODEL=gpt-4o-mini"}));
  ASSERT_TRUE(serve.started());
  const Address address = ParseLine(serve.FirstLine());
  ASSERT_GT(address.port, 0);
  auto subscription = Subscribe(address.port, token);
  ASSERT_TRUE(subscription) << "no event stream";
  RawConnection& events = *subscription;

  httplib::Client client("127.0.0.1", address.port);
  client.set_read_timeout(std::chrono::seconds(60));
  const httplib::Headers auth = {{"X-Talvin-Token", token}};
  auto list = client.Post("/__talvin/call/ListConnections", auth, "[]", "application/json");
  ASSERT_TRUE(list);
  const int64_t connection_id = nlohmann::json::parse(list->body)[0]["id"];
  const nlohmann::json request = {{"sessionId", "chat-own"},
                                  {"connectionId", connection_id},
                                  {"messages", {{{"role", "user"}, {"text", "What categories are there?"}}}},
                                  {"contextTables", nlohmann::json::array()},
                                  {"readOnly", true},
                                  {"runId", "own-run"}};
  auto start = client.Post("/__talvin/call/StartChat", auth, nlohmann::json::array({request}).dump(), "application/json");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;

  ASSERT_TRUE(events.WaitForBody("event: chat:approval_request", std::chrono::seconds(60))) << events.Body();
  auto pending = ChatEvents(events.Body());
  const auto approval = nlohmann::json::parse(pending.back().substr(pending.back().find(' ') + 1));
  EXPECT_EQ(approval["toolCallId"], "call_7");
  EXPECT_EQ(approval["query"], sql);
  auto decision = client.Post("/__talvin/call/SubmitApproval", auth,
                              nlohmann::json::array({approval["callId"], true}).dump(), "application/json");
  ASSERT_TRUE(decision);
  ASSERT_TRUE(events.WaitForBody("event: chat:done", std::chrono::seconds(60))) << events.Body();

  // What the page received, in order.
  const std::vector<std::string> seen = ChatEvents(events.Body());
  std::vector<std::string> names;
  for (const auto& e : seen) names.push_back(e.substr(0, e.find(' ')));
  EXPECT_EQ(names, (std::vector<std::string>{"chat:text_delta", "chat:tool_start", "chat:usage",
                                             "chat:approval_request", "chat:tool_result", "chat:text_delta",
                                             "chat:text_delta", "chat:usage", "chat:done"}));
  EXPECT_EQ(seen[0], R"(chat:text_delta {"sessionId":"chat-own","runId":"own-run","text":"Let me look."})");
  EXPECT_EQ(seen[1], R"(chat:tool_start {"sessionId":"chat-own","runId":"own-run","toolCallId":"call_7","toolName":"run_query"})");
  EXPECT_EQ(seen[2], R"(chat:usage {"sessionId":"chat-own","runId":"own-run","inputTokens":812,"outputTokens":31,"contextWindow":128000})");
  const auto result = nlohmann::json::parse(seen[4].substr(seen[4].find(' ') + 1));
  EXPECT_EQ(result["toolCallId"], "call_7");
  EXPECT_EQ(result["input"], R"({"sql": "SELECT name FROM categories ORDER BY id"})");
  EXPECT_THAT(result["output"].get<std::string>(), HasSubstr(R"({"name":"Sports"}],"rowCount":5)"));
  EXPECT_EQ(seen[6], R"(chat:text_delta {"sessionId":"chat-own","runId":"own-run","text":"five."})");

  // What the provider received, in its own format.
  const auto requests = provider.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-e2e-key-000");
    EXPECT_EQ(r.json["model"], "gpt-4o-mini");
    EXPECT_EQ(r.json["stream"], true);
  }
  const nlohmann::json& first = requests[0].json;
  std::vector<std::string> tools;
  for (const auto& t : first["tools"]) tools.push_back(t["function"]["name"]);
  EXPECT_EQ(tools, (std::vector<std::string>{"list_tables", "get_schema", "run_query"})) << "read-only: no run_mutation";
  const nlohmann::json& messages = requests[1].json["messages"];
  ASSERT_EQ(messages.size(), 4u) << messages.dump();
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_THAT(messages[0]["content"].get<std::string>(), HasSubstr("SQLite"));
  EXPECT_EQ(messages[1], nlohmann::json::parse(R"({"role":"user","content":"What categories are there?"})"));
  EXPECT_EQ(messages[2]["role"], "assistant");
  EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "call_7");
  EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["name"], "run_query");
  EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["arguments"], R"({"sql": "SELECT name FROM categories ORDER BY id"})");
  EXPECT_EQ(messages[3]["role"], "tool");
  EXPECT_EQ(messages[3]["tool_call_id"], "call_7");
  EXPECT_THAT(messages[3]["content"].get<std::string>(), HasSubstr(R"({"name":"Sports"}],"rowCount":5)"));

  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 0);
  const std::string log = serve.Stderr();
  EXPECT_THAT(log, HasSubstr("[App] startup: model relay running in-process (provider=openai model=gpt-4o-mini from environment)"));
  EXPECT_THAT(log, HasSubstr("[Relay] turn complete"));
  EXPECT_THAT(log, Not(HasSubstr("sk-e2e-key-000"))) << "the API key is never logged";
}

TEST(ServeBinaryTest, WithNoModelConfiguredTheChatSaysHowToConfigureOne) {
  const std::string token = "no-model-token";
  ServeProcess serve(token, WithoutModelVariables({}));
  ASSERT_TRUE(serve.started());
  const Address address = ParseLine(serve.FirstLine());
  ASSERT_GT(address.port, 0);
  auto subscription = Subscribe(address.port, token);
  ASSERT_TRUE(subscription) << "no event stream";
  RawConnection& events = *subscription;
  httplib::Client client("127.0.0.1", address.port);
  client.set_read_timeout(std::chrono::seconds(60));
  const httplib::Headers auth = {{"X-Talvin-Token", token}};
  const nlohmann::json request = {{"sessionId", "chat-none"},
                                  {"connectionId", 1},
                                  {"messages", {{{"role", "user"}, {"text", "hi"}}}},
                                  {"contextTables", nlohmann::json::array()},
                                  {"readOnly", false},
                                  {"runId", "page-run-2"}};
  ASSERT_TRUE(client.Post("/__talvin/call/StartChat", auth, nlohmann::json::array({request}).dump(), "application/json"));
  ASSERT_TRUE(events.WaitForBody("event: chat:error", std::chrono::seconds(60))) << events.Body();
  const auto seen = ChatEvents(events.Body());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::string("chat:error {\"sessionId\":\"chat-none\",\"runId\":\"page-run-2\",\"message\":\"") +
                         talvin::relay::kNoModelConfigured + "\"}");
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 0);
}

// `talvin relay` as a user runs it: its one line, an answer from the configured model in the relay
// protocol, and off loopback a token made on first start and required from then on.
TEST(RelayBinaryTest, ServesTheRelayProtocolAndGuardsItselfOffLoopback) {
  using namespace talvin::relay::testing;
  ScriptedRelay provider({AnthropicTurn({MessageStart(5), TextBlockStart(0), TextDelta(0, "Hi!"), BlockStop(0),
                                         MessageDelta("end_turn", 2), MessageStop()}),
                          AnthropicTurn({MessageStart(5), MessageStop()})});
  PlayProvider(provider, talvin::relay::Provider::kAnthropic);
  const std::vector<std::string> env = WithoutModelVariables(
      {"ANTHROPIC_BASE_URL=" + provider.url(), "ANTHROPIC_API_KEY=sk-ant-e2e", "TALVIN_MODEL=claude-e2e"});
  const std::string body = R"({"system":"s","messages":[{"role":"user","text":"hello"}],"tools":[]})";
  {
    ChildProcess relay({TALVIN_BINARY, "relay", "--listen", "127.0.0.1:0"}, env);
    ASSERT_TRUE(relay.started());
    const std::string line = relay.FirstLine();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(Talvin relay is listening on http://127\.0\.0\.1:(\d+))"))) << line;
    httplib::Client client("127.0.0.1", std::stoi(m[1]));
    client.set_read_timeout(std::chrono::seconds(60));
    auto res = client.Post("/v1/chat", {{"X-User-ID", "u1"}}, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(res->body,
              "data: {\"type\":\"text_delta\",\"text\":\"Hi!\"}\n\n"
              "data: {\"type\":\"usage\",\"inputTokens\":5,\"outputTokens\":2,\"contextWindow\":200000}\n\n"
              "data: {\"type\":\"done\"}\n\n");
    EXPECT_EQ(provider.Requests().at(0).Header("x-api-key"), "sk-ant-e2e");
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(std::chrono::seconds(30)), 0);
    EXPECT_THAT(relay.Stderr(), HasSubstr("[Relay] model: provider=anthropic model=claude-e2e"));
    EXPECT_THAT(relay.Stderr(), Not(HasSubstr("sk-ant-e2e")));
    EXPECT_EQ(relay.ReadOutput(std::chrono::milliseconds(100)), line + "\n");
  }
  {
    ChildProcess relay({TALVIN_BINARY, "relay", "--listen", "0.0.0.0:0"}, env);
    ASSERT_TRUE(relay.started());
    std::smatch m;
    const std::string line = relay.FirstLine();
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(Talvin relay is listening on http://0\.0\.0\.0:(\d+))"))) << line;
    const std::string token_path = relay.home().Join(".talvin/relay-token");
    EXPECT_EQ(FileMode(token_path), 0600);
    std::ifstream in(token_path);
    std::string token;
    std::getline(in, token);
    ASSERT_EQ(token.size(), 64u);
    httplib::Client client("127.0.0.1", std::stoi(m[1]));
    client.set_read_timeout(std::chrono::seconds(60));
    auto refused = client.Post("/v1/chat", body, "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    auto allowed = client.Post("/v1/chat", {{"Authorization", "Bearer " + token}}, body, "application/json");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200);
    EXPECT_THAT(relay.Stderr(), Not(HasSubstr(token)));
    relay.Signal(SIGINT);
    EXPECT_EQ(relay.Wait(std::chrono::seconds(30)), 0);
  }
}

}  // namespace
}  // namespace talvin::testing
