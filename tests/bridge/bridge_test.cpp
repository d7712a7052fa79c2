#include "bridge/bridge.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <regex>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/log.hpp"
#include "support/model_environment.hpp"
#include "support/temp_home.hpp"
#include "support/threaded_test.hpp"

namespace talvin::bridge {
namespace {

using Status = CallResult::Status;

class BridgeTest : public talvin::testing::TempHomeTest {
 protected:
  void SetUp() override { app_.startup(&shell_); }
  void TearDown() override { app_.shutdown(); }

  CallResult Call(std::string_view op, std::string_view args) { return bridge_.Call(op, args); }

  app::HeadlessShell shell_;
  app::App app_;
  Bridge bridge_{app_};
};

TEST_F(BridgeTest, ArgumentDecodingRules) {
  struct Case {
    std::string name, op, args;
    Status status;
    std::string body;  // exact, or a regular expression when it starts with "~"
  } cases[] = {
      {"no arguments for one", "ListChatSessions", "[]", Status::kRejected, "ListChatSessions takes 1 argument, got 0"},
      {"too many", "DeleteSavedQuery", R"(["a","b"])", Status::kRejected, "DeleteSavedQuery takes 1 argument, got 2"},
      {"fraction for an integer", "ListChatSessions", "[1.5]", Status::kRejected,
       "error parsing arguments: argument 1: expected an integer, got a number with a fraction or exponent"},
      {"whole number written with a fraction", "ListChatSessions", "[1.0]", Status::kRejected,
       "~error parsing arguments: argument 1: expected an integer.*"},
      {"exponent for an integer", "ListChatSessions", "[1e2]", Status::kRejected, "~error parsing arguments: .*"},
      {"string for an integer", "ListChatSessions", R"(["7"])", Status::kRejected,
       "error parsing arguments: argument 1: expected an integer, got a string"},
      {"integer out of range", "ListChatSessions", "[18446744073709551615]", Status::kRejected,
       "~error parsing arguments: argument 1: .* out of range.*"},
      {"number for text", "DeleteChatSession", "[5]", Status::kRejected,
       "error parsing arguments: argument 1: expected a string, got an integer"},
      {"object where a list is due", "ListChatSessions", R"({"connectionId":1})", Status::kRejected,
       "error parsing arguments: the arguments must be a JSON array"},
      {"malformed JSON", "ListChatSessions", "[1,", Status::kRejected,
       "error parsing arguments: the arguments are not valid JSON"},
      {"array for a record", "SaveChatMessage", "[[]]", Status::kRejected,
       "error parsing arguments: argument 1: expected an object, got an array"},
      {"wrong member kind", "SaveChatMessage", R"([{"id":"m","createdAt":"yesterday"}])", Status::kRejected,
       "error parsing arguments: argument 1: member createdAt: expected an integer, got a string"},
      {"chat request with a list that is not one", "StartChat", R"([{"sessionId":"s","messages":"hi"}])",
       Status::kRejected, "error parsing arguments: argument 1: member Messages: expected an array, got a string"},
      {"chat request with a wrong member deep inside", "StartChat",
       R"([{"sessionId":"s","messages":[{"role":"user","toolCalls":[{"id":5}]}]}])", Status::kRejected,
       "error parsing arguments: argument 1: member Messages[0]: member toolCalls[0]: member id: expected a string, "
       "got an integer"},
      {"string for a boolean", "SubmitApproval", R"(["c1","yes"])", Status::kRejected,
       "error parsing arguments: argument 2: expected a boolean, got a string"},
      {"stopping a chat that is not running", "StopChat", R"(["idle"])", Status::kOk, "null"},
      {"null integer is zero", "ListChatSessions", "[null]", Status::kOk, "[]"},
      {"negative integer", "ListChatSessions", "[-3]", Status::kOk, "[]"},
      {"unknown operation", "DropEverything", "[]", Status::kUnknown, "unknown operation DropEverything"},
  };
  for (const auto& c : cases) {
    base::LogCapture log;
    CallResult r = Call(c.op, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.body.starts_with("~")) {
      EXPECT_TRUE(std::regex_match(r.body, std::regex(c.body.substr(1)))) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    if (c.status == Status::kRejected) {
      EXPECT_FALSE(log.Contains("[App] " + c.op)) << c.name << ": the operation must not run";
    }
  }
}

TEST_F(BridgeTest, RecordsMatchKeysExactlyThenIgnoringCaseAndSkipUnknownMembers) {
  ASSERT_EQ(Call("CreateChatSession", R"(["s1", 3, "First"])").status, Status::kOk);
  auto saved = Call("SaveChatMessage",
                    R"([{"ID":"m1","SessionId":"s1","ROLE":"user","partsJson":"[{\"type\":\"text\"}]",)"
                    R"("createdAt":42,"unknown":{"deep":[1,2]},"model":null}])");
  ASSERT_EQ(saved.status, Status::kOk) << saved.body;
  EXPECT_EQ(saved.body, "null");
  auto listed = Call("ListChatMessages", R"(["s1"])");
  ASSERT_EQ(listed.status, Status::kOk);
  EXPECT_EQ(listed.body, R"([{"id":"m1","sessionId":"s1","role":"user","partsJson":"[{\"type\":\"text\"}]",)"
                         R"("model":"","createdAt":42}])");

  // The chat request has no keys of its own: the page's names reach its fields whatever their case.
  base::LogCapture log;
  auto started = Call("StartChat", R"([{"SESSIONID":"s9","connectionid":77,"contextTables":["a","b"],)"
                                   R"("Messages":[{"role":"user","text":"hi"},{"role":"user"}],"readOnly":true}])");
  ASSERT_EQ(started.status, Status::kOk) << started.body;
  EXPECT_EQ(started.body, "null");
  EXPECT_TRUE(log.Has("[App] StartChat: sessionId=s9 connectionId=77 contextTables=[a b] messages=2"));
}

TEST_F(BridgeTest, ResultsUseDeclaredKeysAndTheWriterRules) {
  auto created = Call("CreateChatSession", R"(["s<1>", 9, "Sales & \"returns\""])");
  ASSERT_EQ(created.status, Status::kOk) << created.body;
  EXPECT_TRUE(std::regex_match(
      created.body,
      std::regex(R"(\{"id":"s\\u003c1\\u003e","connectionId":9,"label":"Sales \\u0026 \\"returns\\"","createdAt":\d{13},"updatedAt":\d{13}\})")))
      << created.body;

  // Bytes that are not UTF-8 arrive as U+FFFD and travel back as valid text.
  ASSERT_EQ(Call("SaveQuery", "[\"q1\", 9, \"bad \xff byte\", \"SELECT 1\"]").status, Status::kOk);
  auto queries = Call("ListSavedQueries", "[9]");
  ASSERT_EQ(queries.status, Status::kOk);
  EXPECT_NE(queries.body.find("\"label\":\"bad \xef\xbf\xbd byte\""), std::string::npos) << queries.body;

  // An operation's error reaches the page as its text.
  auto missing = Call("DeleteChatSession", R"(["nope"])");
  EXPECT_EQ(missing.status, Status::kRejected);
  EXPECT_EQ(missing.body, "chat session nope not found");
}

// The update operations' answers keep the shapes the page reads. This build names no manifest, so updates
// are off: the check answers the empty record and preparing says why.
TEST_F(BridgeTest, UpdateOperationsAnswerThePagesShapes) {
  auto check = Call("CheckForUpdates", "[]");
  ASSERT_EQ(check.status, Status::kOk);
  EXPECT_EQ(check.body, R"({"available":false,"latestVersion":"","downloadURL":""})");
  auto prepare = Call("PrepareUpdate", "[]");
  EXPECT_EQ(prepare.status, Status::kRejected);
  EXPECT_EQ(prepare.body, "updates are off: no update manifest URL in this build");
  auto apply = Call("ApplyUpdate", "[]");
  EXPECT_EQ(apply.status, Status::kRejected);
  EXPECT_EQ(apply.body, "no verified update is prepared");
  auto debug = Call("GetUpdateDebugInfo", "[]");
  ASSERT_EQ(debug.status, Status::kOk);
  auto info = nlohmann::json::parse(debug.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  // nlohmann sorts keys; the order on the wire is checked through the text.
  EXPECT_EQ(debug.body.find("{\"scriptExists\":false,\"scriptPath\":\"\",\"scriptContent\":\"\",\"logExists\":"), 0u)
      << debug.body;
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_NE(debug.body.find(R"("tempDir":)"), std::string::npos);
  EXPECT_FALSE(info["exePath"].get<std::string>().empty());
  EXPECT_EQ(Call("CheckForUpdates", "[1]").status, Status::kRejected);
}

TEST_F(BridgeTest, CatalogueHoldsOnlyBuiltOperations) {
  EXPECT_TRUE(bridge_.Has("SaveChatMessage"));
  EXPECT_FALSE(bridge_.Has("startup"));
  EXPECT_FALSE(bridge_.Has("shutdown"));
  auto ops = bridge_.Operations();
  EXPECT_TRUE(std::is_sorted(ops.begin(), ops.end()));
}

THREADED_TEST_F(BridgeTest, AsyncCallsOverlapAndAllReport) {
  std::mutex mu;
  std::vector<CallResult> results;
  std::condition_variable reported;
  for (int i = 0; i < 20; ++i) {
    bridge_.CallAsync("ListSavedQueries", fmt::format("[{}]", i), [&](CallResult r) {
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
      reported.notify_all();
    });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(60), [&] { return results.size() == 20; }));
  for (const auto& r : results) EXPECT_EQ(r.body, "[]");
}

// When the system refuses another thread, the call is reported as rejected and not counted as running:
// the bridge can still go away. The limit is lowered in a fresh copy of this test program (a fork of a
// process that already runs threads may inherit a lock some other thread held, and hang on it), whose user
// may have no further thread (root ignores the limit, so a root test runs the child as "nobody").
constexpr const char* kThreadLimitChild = "TALVIN_TEST_THREAD_LIMIT_CHILD";

TEST(BridgeThreadLimitTest, ACallWhoseThreadCannotStartIsRejectedAndNotAwaited) {
  if (std::getenv(kThreadLimitChild) != nullptr) {
    alarm(20);  // a bridge that waits for the call forever dies of SIGALRM
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(3);
    app::App app;  // never started: the call must be turned away before it reaches the app
    auto bridge = std::make_unique<Bridge>(app);
    CallResult result{Status::kOk, ""};
    try {
      bridge->CallAsync("ListSavedQueries", "[1]", [&](CallResult r) { result = std::move(r); });
    } catch (const std::system_error&) {
      result = {Status::kOk, "thrown"};
    }
    bridge.reset();
    _exit(result.status == Status::kRejected && result.body.starts_with("cannot start a thread for the call: ") ? 0
                                                                                                               : 4);
  }
  // Everything the child needs is built before the fork: between fork and exec only async-signal-safe calls.
  std::string flag = std::string(kThreadLimitChild) + "=1";
  std::vector<char*> envp{flag.data()};
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=BridgeThreadLimitTest.ACallWhoseThreadCannotStartIsRejectedAndNotAwaited";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execve(self.c_str(), argv, envp.data());
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2, 3: the child could not lower its thread limit; 4: wrong report; 5: the test program did not start";
}

}  // namespace
}  // namespace talvin::bridge

namespace talvin::bridge {
namespace {

TEST(BridgeModelSettingsTest, SettingsGoInWithTheKeyAndComeBackWithoutIt) {
  talvin::testing::TempHome home;
  talvin::testing::ModelEnvironment env;
  app::HeadlessShell shell;
  app::App app;
  app.startup(&shell);
  {
    Bridge bridge(app);
    auto saved = bridge.Call("SaveModelSettings",
                             R"([{"provider":"anthropic","baseUrl":"","model":"claude-x","apiKey":"sk-ant-secret"}])");
    EXPECT_EQ(saved.status, CallResult::Status::kOk) << saved.body;
    auto read = bridge.Call("GetModelSettings", "[]");
    ASSERT_EQ(read.status, CallResult::Status::kOk);
    EXPECT_EQ(read.body,
              R"({"provider":"anthropic","baseUrl":"","model":"claude-x","hasApiKey":true,"overrides":{},)"
              R"("active":{"provider":"anthropic","baseUrl":"https://api.anthropic.com","model":"claude-x",)"
              R"("source":"settings"},"relay":"embedded"})");
    auto bad = bridge.Call("SaveModelSettings", R"([{"provider":"openai","clearApiKey":"yes"}])");
    EXPECT_EQ(bad.status, CallResult::Status::kRejected);
    EXPECT_EQ(bad.body, "error parsing arguments: argument 1: member clearApiKey: expected a boolean, got a string");
    auto refused = bridge.Call("TestModelSettings", R"([{"provider":"mistral"}])");
    EXPECT_EQ(refused.status, CallResult::Status::kRejected);
    EXPECT_EQ(refused.body, "unknown model provider \"mistral\": choose openai or anthropic");
  }
  app.shutdown();
}

}  // namespace
}  // namespace talvin::bridge
