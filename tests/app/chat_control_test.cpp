// Chat control through the application object: StartChat, StopChat and SubmitApproval against the scripted
// relay over a real socket and the seeded sample shop, with the events a page would receive.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "app/recording_shell.hpp"
#include "support/scripted_relay.hpp"
#include "support/temp_home.hpp"
#include "support/threaded_test.hpp"

namespace talvin::app {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using talvin::testing::RelayTurn;
using talvin::testing::ScriptedRelay;

// A turn that writes some text and then holds its stream open until the relay is released or the client
// goes away.
RelayTurn Hanging(const std::string& text) {
  RelayTurn turn = RelayTurn::Events({json::object({{"type", "text_delta"}, {"text", text}}), json::object({{"type", "done"}})});
  turn.hang_after = 1;
  return turn;
}

// A turn that asks to run one query.
RelayTurn QueryCall(const std::string& id, const std::string& sql) {
  return RelayTurn::Events({json::object({{"type", "tool_call_start"}, {"toolCallId", id}, {"toolName", "run_query"}}),
                            json::object({{"type", "tool_call_done"},
                                {"toolCallId", id},
                                {"toolName", "run_query"},
                                {"toolInput", json{{"sql", sql}}.dump()}}),
                            json::object({{"type", "done"}})});
}

RelayTurn Answer(const std::string& text) {
  return RelayTurn::Events({json::object({{"type", "text_delta"}, {"text", text}}), json::object({{"type", "done"}})});
}

class ChatControlTest : public talvin::testing::TempHomeTest {
 protected:
  // Starts the application with the relay's address in TALVIN_PROXY_URL.
  void Start(std::vector<RelayTurn> script) {
    relay_ = std::make_unique<ScriptedRelay>(std::move(script));
    ::setenv("TALVIN_PROXY_URL", relay_->url().c_str(), 1);
    app_.startup(&shell_);
    started_ = true;
    ::unsetenv("TALVIN_PROXY_URL");
    auto connections = app_.ListConnections();
    ASSERT_TRUE(connections) << connections.error().message();
    ASSERT_EQ(connections->size(), 1u);
    sample_id_ = connections->front().id;
  }

  void TearDown() override {
    if (started_ && !shut_down_) app_.shutdown();
  }

  agent::ChatRequest Request(const std::string& session, const std::string& question = "question") const {
    return {.session_id = session,
            .connection_id = sample_id_,
            .messages = {{.role = "user", .text = question}},
            .context_tables = {},
            .read_only = false,
            .run_id = {}};  // the page names no run here: StartChat makes one
  }

  base::LogCapture log_;
  RecordingShell shell_;
  App app_;
  std::unique_ptr<ScriptedRelay> relay_;
  int64_t sample_id_ = 0;
  bool started_ = false;
  bool shut_down_ = false;
};

THREADED_TEST_F(ChatControlTest, StartChatReturnsAtOnceAndTheTurnReportsThroughTheShell) {
  Start({Hanging("thinking"), QueryCall("c1", "SELECT count(*) AS n FROM customers"), Answer("Forty.")});
  EXPECT_TRUE(log_.Has("[App] startup: proxy client ready (url=" + relay_->url() + ")"));
  EXPECT_TRUE(log_.Has("[App] startup: agent loop initialized — ready"));

  // The first turn is still streaming when StartChat has returned.
  app_.StartChat(Request("s1"));
  ASSERT_TRUE(relay_->WaitForHang(30s));
  ASSERT_TRUE(shell_.WaitFor("s1", "chat:text_delta"));
  EXPECT_EQ(shell_.Names("s1"), std::vector<std::string>{"chat:text_delta"});
  EXPECT_TRUE(log_.Has("[App] StartChat: sessionId=s1 connectionId=" + std::to_string(sample_id_) +
                       " contextTables=[] messages=1"));
  EXPECT_TRUE(log_.Has("[App] emit event: chat:text_delta"));
  app_.StopChat("s1");
  ASSERT_TRUE(shell_.WaitFor("s1", "chat:done"));
  EXPECT_TRUE(log_.Has("[App] StopChat: sessionId=s1"));

  // The next turn asks before it queries; the decision travels through SubmitApproval.
  app_.StartChat(Request("s2"));
  ASSERT_TRUE(shell_.WaitFor("s2", "chat:approval_request"));
  const std::string call_id = shell_.Last("s2", "chat:approval_request").payload["callId"];
  ASSERT_TRUE(app_.SubmitApproval(call_id, true).ok());
  ASSERT_TRUE(shell_.WaitFor("s2", "chat:done"));
  EXPECT_EQ(shell_.Names("s2"), (std::vector<std::string>{"chat:tool_start", "chat:approval_request",
                                                          "chat:tool_result", "chat:text_delta", "chat:done"}));
  const json result = shell_.Last("s2", "chat:tool_result").payload;
  EXPECT_EQ(result["output"], R"({"rows":[{"n":40}],"rowCount":1,"truncated":false,"success":true,"columns":["n"]})");
  EXPECT_EQ(result["error"], "");

  // A decision for a call that is no longer pending is an error with the call's identifier; the rest stays.
  auto again = app_.SubmitApproval(call_id, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "no pending approval: " + call_id);
  EXPECT_TRUE(log_.Has("[App] SubmitApproval: error: no pending approval: " + call_id));
  app_.StopChat("no-such-session");  // nothing to stop is not an error
  app_.StopChat("s2");               // nor is a turn that has ended
  EXPECT_EQ(shell_.Names("s2").size(), 5u);
}

THREADED_TEST_F(ChatControlTest, ASecondStartOfTheSameSessionReplacesTheFirstAndStopChatStopsTheSecond) {
  Start({Hanging("first"), Hanging("second")});
  app_.StartChat(Request("s"));
  ASSERT_TRUE(relay_->WaitForHang(30s));
  ASSERT_TRUE(shell_.WaitFor("s", "chat:text_delta"));

  // The first turn is cancelled and ends with done; the second keeps streaming. The page named the second
  // turn, so the first turn's late done is told apart from it by its runId.
  agent::ChatRequest second = Request("s");
  second.run_id = "page-run-2";
  app_.StartChat(second);
  ASSERT_TRUE(shell_.WaitFor("s", "chat:done"));
  ASSERT_TRUE(shell_.WaitFor("s", "chat:text_delta", 2));
  EXPECT_EQ(relay_->RequestCount(), 2u);
  EXPECT_EQ(shell_.Names("s"), (std::vector<std::string>{"chat:text_delta", "chat:done", "chat:text_delta"}));
  const std::string first_run = shell_.Last("s", "chat:done").payload["runId"];
  EXPECT_TRUE(base::IsUUID(first_run)) << "a turn the page did not name gets an identifier: " << first_run;
  EXPECT_EQ(shell_.Last("s", "chat:text_delta").payload["runId"], "page-run-2");

  // The first turn's ending did not take the second's entry with it: StopChat still reaches the second.
  app_.StopChat("s");
  ASSERT_TRUE(shell_.WaitFor("s", "chat:done", 2, 10s));
  EXPECT_EQ(shell_.Names("s"),
            (std::vector<std::string>{"chat:text_delta", "chat:done", "chat:text_delta", "chat:done"}));
  EXPECT_EQ(shell_.Last("s", "chat:done").payload["runId"], "page-run-2");
}

THREADED_TEST_F(ChatControlTest, StopChatReleasesAPendingApprovalAsSkipped) {
  Start({QueryCall("c1", "SELECT 1")});
  app_.StartChat(Request("s"));
  ASSERT_TRUE(shell_.WaitFor("s", "chat:approval_request"));
  const std::string call_id = shell_.Last("s", "chat:approval_request").payload["callId"];
  app_.StopChat("s");
  ASSERT_TRUE(shell_.WaitFor("s", "chat:done"));
  const json result = shell_.Last("s", "chat:tool_result").payload;
  EXPECT_EQ(result["toolCallId"], "c1");
  EXPECT_EQ(result["error"], "skipped by user");
  EXPECT_EQ(shell_.Names("s").back(), "chat:done");
  EXPECT_EQ(app_.SubmitApproval(call_id, true).error().message(), "no pending approval: " + call_id);
  EXPECT_EQ(relay_->RequestCount(), 1u);
}

// Quitting while turns stream or wait for the user ends them before the store and the sessions go away.
THREADED_TEST_F(ChatControlTest, ShutdownEndsRunningTurnsBeforeClosingTheStore) {
  Start({Hanging("streaming"), QueryCall("c1", "SELECT 1")});
  app_.StartChat(Request("streaming"));
  ASSERT_TRUE(relay_->WaitForHang(30s));
  app_.StartChat(Request("waiting"));
  ASSERT_TRUE(shell_.WaitFor("waiting", "chat:approval_request"));

  app_.shutdown();
  shut_down_ = true;
  EXPECT_EQ(shell_.Names("streaming").back(), "chat:done");
  EXPECT_EQ(shell_.Names("waiting").back(), "chat:done");
  EXPECT_EQ(shell_.Last("waiting", "chat:tool_result").payload["error"], "skipped by user");
  const auto lines = log_.Lines();
  const auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  const auto store_closed = at("[App] shutdown: closing local DB");
  ASSERT_LT(store_closed, static_cast<ptrdiff_t>(lines.size()));
  EXPECT_LT(at("[AgentLoop] closing DB adapter for sessionId=streaming"), store_closed);
  EXPECT_LT(at("[AgentLoop] closing DB adapter for sessionId=waiting"), store_closed);

  // A chat started after shutdown would outlive the store: it does not start.
  app_.StartChat(Request("late"));
  EXPECT_TRUE(log_.Has("[App] StartChat: shutting down, turn not started"));
  EXPECT_TRUE(shell_.Names("late").empty());
  EXPECT_EQ(relay_->RequestCount(), 2u);
}

TEST_F(ChatControlTest, WithoutAStoreATurnEndsWithAnError) {
  ::setenv("HOME", "/proc/talvin-no-such-home", 1);
  app_.startup(&shell_);
  started_ = true;
  agent::ChatRequest request = Request("s");
  request.run_id = "page-run";
  app_.StartChat(request);
  ASSERT_TRUE(shell_.WaitFor("s", "chat:error", 1, 5s));
  EXPECT_EQ(shell_.Last("s", "chat:error").payload["message"], "local database is not available");
  EXPECT_EQ(shell_.Last("s", "chat:error").payload["runId"], "page-run");
  EXPECT_EQ(shell_.Names("s"), std::vector<std::string>{"chat:error"});
  EXPECT_TRUE(log_.Has("[App] emit event: chat:error"));
}

}  // namespace
}  // namespace talvin::app
