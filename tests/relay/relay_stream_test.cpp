// Whole turns through the relay: Talvin's relay client posts to a RelayServer, which talks to a fake model
// provider over a real loopback socket in that provider's documented streaming format. Each case runs for
// both formats (OpenAI-compatible Chat Completions and Anthropic Messages).
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/model_turn.hpp"
#include "relay/relay_support.hpp"
#include "support/threaded_test.hpp"

namespace talvin::relay::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Sends conversations through agent::ProxyClient and a RelayServer to a ScriptedRelay that plays
// the provider. A test writes the provider's answers as raw stream lines, hands them to Start,
// runs a turn with Ask or Turn, and compares the Outcome: the final status and the events in the
// order the client reported them. The fake uses its scripted turns in order and records the
// requests, so the translation towards the provider can be checked as well. The settings test at
// the end calls TestModel straight against the fake.
struct Outcome {
  base::Status status;
  std::vector<std::string> events;
  // Empty on success, so comparing it with an expected message also fails when a turn wrongly
  // succeeds.
  std::string error() const { return status ? "" : status.error().message(); }
};

class RelayStreamTest : public ::testing::TestWithParam<Provider> {
 protected:
  Provider provider() const { return GetParam(); }
  bool openai() const { return GetParam() == Provider::kOpenAI; }

  // Starts the fake provider with `script` and a relay in front of it.
  void Start(std::vector<RelayTurn> script, const std::string& model = "test-model") {
    // The fake comes first because the config captured by the resolver below is made from it.
    fake_ = std::make_unique<ScriptedRelay>(std::move(script));
    PlayProvider(*fake_, provider());
    RelayServerOptions options;
    options.token = "relay-token-for-tests-0123456789abcdef";
    options.resolve = [config = FakeProviderConfig(provider(), *fake_, model)](const base::Context&) {
      return base::Result<std::optional<ModelConfig>>(std::optional<ModelConfig>(config));
    };
    // The options are not moved here, because their token is read again two lines further down for
    // the client.
    relay_ = std::make_unique<RelayServer>(options);
    ASSERT_TRUE(relay_->Start());
    // Created once Start has succeeded, so that url() names a relay that is already listening.
    // Client and relay share the token, otherwise each turn would be refused.
    client_ = std::make_unique<agent::ProxyClient>(relay_->url(), "install-1", options.token);
  }

  // Blocks until the stream is over. Events collected before a failure stay in the Outcome, which
  // lets the error tests check what the client had already seen.
  Outcome Turn(const std::vector<agent::AgentMessage>& messages, const std::vector<agent::ToolDef>& tools = {},
               const base::Context& ctx = base::Context::Background()) {
    Outcome out;
    out.status = client_->Stream(ctx, "You are Talvin.", messages, tools,
                                 [&out](const agent::StreamEvent& e) { out.events.push_back(Describe(e)); });
    return out;
  }
  Outcome Ask(const std::string& text) { return Turn({{.role = "user", .text = text}}); }

  // The body the provider received for its `n`-th request.
  json ProviderBody(size_t n = 0) const { return fake_->Requests().at(n).json; }

  // Destroyed in reverse order: the client first, then the relay, then the provider the relay
  // depends on.
  std::unique_ptr<ScriptedRelay> fake_;
  std::unique_ptr<RelayServer> relay_;
  std::unique_ptr<agent::ProxyClient> client_;
};

// The provider's name becomes the suffix of the test name, so a failure shows which format it
// belongs to.
INSTANTIATE_TEST_SUITE_P(Providers, RelayStreamTest, ::testing::Values(Provider::kOpenAI, Provider::kAnthropic),
                         [](const auto& info) { return std::string(ProviderName(info.param)); });

THREADED_TEST_P(RelayStreamTest, ATextAnswerStreamsPieceByPieceWithUsage) {
  if (openai()) {
    // The opening chunk carries only a role and empty text. It must not produce an event: the
    // first one expected is "Hel".
    Start({OpenAITurn({OpenAIChunk({{"role", "assistant"}, {"content", ""}}), OpenAIChunk({{"content", "Hel"}}),
                       OpenAIChunk({{"content", "lo!"}}), OpenAIChunk(json::object(), "stop"), OpenAIUsage(12, 5),
                       "data: [DONE]"})},
          "gpt-4o-mini");
  } else {
    // Here the token counts arrive apart, 12 in the message start and 5 in the message delta, and
    // have to be joined into one usage event. The ping and the block start and stop must leave no
    // trace in the events.
    Start({AnthropicTurn({MessageStart(12), TextBlockStart(0), Ping(), TextDelta(0, "Hel"), TextDelta(0, "lo!"),
                          BlockStop(0), MessageDelta("end_turn", 5), MessageStop()})},
          "claude-3-5-haiku-latest");
  }
  const Outcome out = Ask("Say hello");
  EXPECT_TRUE(out.status) << out.error();
  // The window size depends on the model's name, which is why this test passes real model names to
  // Start instead of the default "test-model".
  const std::string window = openai() ? "128000" : "200000";
  EXPECT_THAT(out.events, ElementsAre("text_delta text=Hel", "text_delta text=lo!",
                                      "usage in=12 out=5 window=" + window, "done"));

  // The provider got its own format, with the key where it expects it.
  const auto req = fake_->Requests().at(0);
  const json body = req.json;
  EXPECT_EQ(body["stream"], true);
  if (openai()) {
    EXPECT_EQ(req.path, "/v1/chat/completions");
    EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kApiKey);
    EXPECT_EQ(body["model"], "gpt-4o-mini");
    EXPECT_EQ(body["stream_options"]["include_usage"], true);
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"system","content":"You are Talvin."},
                                                {"role":"user","content":"Say hello"}])"));
    // With no tools the key is left out altogether, not sent as an empty list.
    EXPECT_FALSE(body.contains("tools"));
  } else {
    EXPECT_EQ(req.path, "/v1/messages");
    EXPECT_EQ(req.Header("x-api-key"), kApiKey);
    EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
    // The client authenticates to the relay with a bearer token. That header must not be passed on
    // to the provider, which gets its own key in x-api-key.
    EXPECT_FALSE(req.Header("Authorization"));
    EXPECT_EQ(body["model"], "claude-3-5-haiku-latest");
    // The Messages API requires max_tokens. The test's client sets no such limit, so the relay has
    // to supply the value.
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(body["system"], "You are Talvin.");
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":[{"type":"text","text":"Say hello"}]}])"));
  }
}

// The three calls cover different ways for arguments to arrive: in several pieces, split in the
// middle of a key, and not at all.
THREADED_TEST_P(RelayStreamTest, SeveralToolCallsWithArgumentsSplitAcrossChunks) {
  if (openai()) {
    // Only the first delta of a call has its id and name; later ones are matched by index, so
    // index 0 must keep leading to call_a. No line marks the end of a single call in this format.
    Start({OpenAITurn({OpenAIChunk({{"role", "assistant"}, {"content", "Checking."}}),
                       OpenAIToolDelta(0, "call_a", "run_query", ""), OpenAIToolDelta(0, "", "", "{\"sql\":"),
                       OpenAIToolDelta(0, "", "", " \"SELECT 1\""), OpenAIToolDelta(0, "", "", "}"),
                       OpenAIToolDelta(1, "call_b", "get_schema", "{\"table_"),
                       OpenAIToolDelta(1, "", "", "name\":\"orders\"}"), OpenAIToolDelta(2, "call_c", "list_tables", ""),
                       OpenAIChunk(json::object(), "tool_calls"), OpenAIUsage(40, 22), "data: [DONE]"})});
  } else {
    // Block indexes count the text block too, so the calls have indexes 1 to 3 here, against 0 to
    // 2 in the other format. The events expected below are the same for both.
    Start({AnthropicTurn({MessageStart(40), TextBlockStart(0), TextDelta(0, "Checking."), BlockStop(0),
                          ToolBlockStart(1, "call_a", "run_query"), InputDelta(1, ""), InputDelta(1, "{\"sql\":"),
                          InputDelta(1, " \"SELECT 1\""), InputDelta(1, "}"), BlockStop(1),
                          ToolBlockStart(2, "call_b", "get_schema"), InputDelta(2, "{\"table_"),
                          InputDelta(2, "name\":\"orders\"}"), BlockStop(2), ToolBlockStart(3, "call_c", "list_tables"),
                          BlockStop(3), MessageDelta("tool_use", 22), MessageStop()})});
  }
  const Outcome out = Ask("What is in orders?");
  ASSERT_TRUE(out.status) << out.error();
  // The loop needs, per call: a start with its name, and the whole input at the end.
  std::vector<std::string> starts, dones, deltas_a;
  // Sorting the events by kind checks the order within each kind, but leaves open how starts,
  // deltas and dones of different calls are interleaved.
  for (const auto& e : out.events) {
    if (e.starts_with("tool_call_start")) starts.push_back(e);
    if (e.starts_with("tool_call_done")) dones.push_back(e);
    // The 6 is the length of "delta=", so what remains is the bare piece of the arguments.
    if (e.starts_with("tool_call_delta id=call_a")) deltas_a.push_back(e.substr(e.find("delta=") + 6));
  }
  EXPECT_EQ(out.events.front(), "text_delta text=Checking.");
  EXPECT_THAT(starts, ElementsAre("tool_call_start id=call_a name=run_query", "tool_call_start id=call_b name=get_schema",
                                  "tool_call_start id=call_c name=list_tables"));
  // The space after "sql": survives, so the input is the joined text and not JSON written out
  // anew. The call without arguments must still end with a valid object, {}.
  EXPECT_THAT(dones, ElementsAre("tool_call_done id=call_a name=run_query input={\"sql\": \"SELECT 1\"}",
                                 "tool_call_done id=call_b name=get_schema input={\"table_name\":\"orders\"}",
                                 "tool_call_done id=call_c name=list_tables input={}"));
  // The exact number of pieces is left open, so empty ones may be dropped, but a single delta with
  // everything would mean that the relay had held the arguments back.
  EXPECT_GE(deltas_a.size(), 2u) << "the pieces are passed on as they come";
  std::string joined;
  for (const auto& d : deltas_a) joined += d;
  EXPECT_EQ(joined, "{\"sql\": \"SELECT 1\"}");
  // The window is 0 because "test-model" is not a model with a known size. Usage comes just before
  // the final done event.
  EXPECT_EQ(out.events[out.events.size() - 2], "usage in=40 out=22 window=0");
  EXPECT_EQ(out.events.back(), "done");
}

TEST_P(RelayStreamTest, TheConversationReachesTheProviderInItsOwnFormat) {
  if (openai()) {
    Start({OpenAITurn({OpenAIChunk({{"content", "Five."}}), "data: [DONE]"})});
  } else {
    Start({AnthropicTurn({MessageStart(3), TextBlockStart(0), TextDelta(0, "Five."), BlockStop(0), MessageStop()})});
  }
  // Covers the points where the formats differ: an assistant message with calls but no text, a
  // call with empty input, and two results in one tool message.
  const std::vector<agent::AgentMessage> history = {
      {.role = "user", .text = "How many categories?"},
      {.role = "assistant",
       .tool_calls = {{.id = "call_1", .name = "run_query", .input = R"({"sql":"SELECT COUNT(*) FROM categories"})"},
                      {.id = "call_2", .name = "list_tables", .input = ""}}},
      {.role = "tool",
       .tool_results = {{.tool_call_id = "call_1", .content = R"({"rows":[{"n":5}]})"},
                        {.tool_call_id = "call_2", .content = "Error: boom"}}},
  };
  const std::vector<agent::ToolDef> tools = {
      {.name = "run_query",
       .description = "Run a query",
       .input_schema = json::parse(R"({"type":"object","properties":{"sql":{"type":"string"}},"required":["sql"]})")}};
  const Outcome out = Turn(history, tools);
  ASSERT_TRUE(out.status) << out.error();

  const json body = ProviderBody();
  if (openai()) {
    // The single tool message becomes two, one per result. Arguments are sent as a JSON string, so
    // the empty input of call_2 has to turn into "{}", and the missing assistant text becomes
    // null.
    EXPECT_EQ(body["messages"], json::parse(R"([
      {"role":"system","content":"You are Talvin."},
      {"role":"user","content":"How many categories?"},
      {"role":"assistant","content":null,"tool_calls":[
        {"id":"call_1","type":"function","function":{"name":"run_query","arguments":"{\"sql\":\"SELECT COUNT(*) FROM categories\"}"}},
        {"id":"call_2","type":"function","function":{"name":"list_tables","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"call_1","content":"{\"rows\":[{\"n\":5}]}"},
      {"role":"tool","tool_call_id":"call_2","content":"Error: boom"}])"));
    EXPECT_EQ(body["tools"], json::parse(R"([{"type":"function","function":{"name":"run_query",
      "description":"Run a query","parameters":{"type":"object","properties":{"sql":{"type":"string"}},"required":["sql"]}}}])"));
  } else {
    // Both results stay together in one user message, since this format has no tool role. The
    // input is a real JSON object here, so the stored string has to be parsed, with the empty one
    // giving {}. The system prompt is not among the messages.
    EXPECT_EQ(body["messages"], json::parse(R"([
      {"role":"user","content":[{"type":"text","text":"How many categories?"}]},
      {"role":"assistant","content":[
        {"type":"tool_use","id":"call_1","name":"run_query","input":{"sql":"SELECT COUNT(*) FROM categories"}},
        {"type":"tool_use","id":"call_2","name":"list_tables","input":{}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"call_1","content":"{\"rows\":[{\"n\":5}]}"},
        {"type":"tool_result","tool_use_id":"call_2","content":"Error: boom"}]}])"));
    EXPECT_EQ(body["tools"], json::parse(R"([{"name":"run_query","description":"Run a query",
      "input_schema":{"type":"object","properties":{"sql":{"type":"string"}},"required":["sql"]}}])"));
  }
}

// One failing answer of the provider. The same list runs under both formats, so each error body is
// also read by the provider code whose format it does not follow.
struct ProviderFailure {
  int status;
  std::string body;
  std::string message;  // what the relay's error text must carry
};

TEST_P(RelayStreamTest, ProviderErrorsBeforeTheAnswerComeBackAsA502WithTheProvidersMessage) {
  // The 500 case is not JSON, so its raw text serves as the message, with the line break turned
  // into a space to keep it on one line.
  const std::vector<ProviderFailure> cases = {
      {401, R"({"error":{"message":"Incorrect API key provided: sk-te***7b.","type":"invalid_request_error"}})",
       "the model provider answered HTTP 401: Incorrect API key provided: sk-te***7b."},
      {429, R"({"type":"error","error":{"type":"rate_limit_error","message":"Rate limit reached"}})",
       "the model provider answered HTTP 429: Rate limit reached"},
      {500, "upstream exploded\nsee logs", "the model provider answered HTTP 500: upstream exploded see logs"},
      // A provider that echoes the key never gets it shown.
      {403, std::string(R"({"error":{"message":"key )") + kApiKey + R"( is disabled"}})",
       "the model provider answered HTTP 403: key [redacted] is disabled"},
  };
  // Turns are used up in order, so the script must follow the order of the cases.
  std::vector<RelayTurn> script;
  for (const auto& c : cases) script.push_back(RelayTurn::Status(c.status, c.body));
  Start(script);
  for (const auto& c : cases) {
    const Outcome out = Ask("hi");
    // The provider's own status appears only in the text: a 401 from the provider reaches the
    // client as a 502, so it cannot be mistaken for the relay refusing the client's token.
    EXPECT_EQ(out.error(), "proxy returned HTTP 502: " + c.message) << c.status;
    EXPECT_TRUE(out.events.empty());
  }
}

// By this time the answer has begun to stream and its HTTP status is already sent, so the failure
// has to travel as an event.
THREADED_TEST_P(RelayStreamTest, AnErrorEventInTheMiddleEndsTheTurnWithTheProvidersMessage) {
  if (openai()) {
    Start({OpenAITurn({OpenAIChunk({{"content", "Partial"}}),
                       R"(data: {"error":{"message":"The server had an error while processing your request.","type":"server_error"}})"})});
  } else {
    Start({AnthropicTurn({MessageStart(3), TextBlockStart(0), TextDelta(0, "Partial"),
                          AnthropicEvent({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}})})});
  }
  const Outcome out = Ask("hi");
  const std::string message = openai() ? "The server had an error while processing your request." : "Overloaded";
  EXPECT_EQ(out.error(), "proxy stream error: model provider error: " + message);
  // The text that came before the failure is still delivered. The message appears twice, once in
  // the error event and once in the final status, where the client adds its own prefix.
  EXPECT_THAT(out.events, ElementsAre("text_delta text=Partial", "error error=model provider error: " + message));
}

THREADED_TEST_P(RelayStreamTest, ACutConnectionOrAnAnswerWithoutItsEndMarkIsAnErrorNotASuccess) {
  // Both versions stop inside the arguments of a call and lack the end mark of their format,
  // [DONE] or the message stop.
  std::vector<std::string> lines;
  if (openai()) {
    lines = {OpenAIChunk({{"content", "Hal"}}), OpenAIToolDelta(0, "call_x", "run_mutation", "{\"sql\":\"DELETE")};
  } else {
    lines = {MessageStart(3), ToolBlockStart(0, "call_x", "run_mutation"), InputDelta(0, "{\"sql\":\"DELETE")};
  }
  // Used for both formats, as the lines are already written in the provider's own. The first turn
  // breaks the connection after two lines; the second sends the same lines and then ends normally,
  // so the missing end mark is all that gives it away.
  RelayTurn cut = OpenAITurn(lines);
  cut.cut_after = 2;
  Start({cut, OpenAITurn(lines)});

  const Outcome broken = Ask("hi");
  // What follows the prefix is the reason for the broken connection, whose wording can vary, so
  // just the fixed part is compared.
  EXPECT_THAT(broken.error(), HasSubstr("proxy stream error: the connection to the model provider broke: "));
  const Outcome ended = Ask("hi");
  EXPECT_EQ(ended.error(), "proxy stream error: the model provider's answer ended early");
  // A half-made call never completes, so nothing would run it.
  for (const auto& e : broken.events) EXPECT_FALSE(e.starts_with("tool_call_done")) << e;
  for (const auto& e : ended.events) EXPECT_FALSE(e.starts_with("tool_call_done")) << e;
}

THREADED_TEST_P(RelayStreamTest, AClientThatCancelsCancelsTheProvidersRequest) {
  std::vector<std::string> lines = openai() ? std::vector<std::string>{OpenAIChunk({{"content", "Thinking"}}), "data: [DONE]"}
                                            : std::vector<std::string>{MessageStart(3), MessageStop()};
  RelayTurn slow = OpenAITurn(lines);
  // The provider goes silent partway, so the turn cannot finish by itself before the cancel.
  slow.hang_after = 1;
  Start({slow});

  auto turn = base::WithCancel(base::Context::Background());
  // Turn blocks until the stream ends, so it needs a thread of its own while the test cancels the
  // context.
  auto running = std::async(std::launch::async, [&] { return Turn({{.role = "user", .text = "hi"}}, {}, turn.ctx); });
  // Cancelling earlier could stop the turn before the relay had contacted the provider, and there
  // would be no request to drop.
  ASSERT_TRUE(fake_->WaitForHang(10s));
  turn.cancel();
  // Release is never called here, so get() returns because of the cancel and not because the
  // answer was completed.
  const Outcome out = running.get();
  EXPECT_FALSE(out.status);
  // The relay noticed its client leave and dropped its own request: the provider saw the hang-up.
  EXPECT_TRUE(fake_->WaitForHangUp(10s));
}

TEST_P(RelayStreamTest, TheSettingsTestAsksForOneTokenAndReturnsTheAnswer) {
  if (openai()) {
    // The answer ends with "length", as one cut off by the limit of one token does. This still has
    // to count as a success.
    Start({OpenAITurn({OpenAIChunk({{"content", "ok"}}), OpenAIChunk(json::object(), "length"), "data: [DONE]"}),
           RelayTurn::Status(401, R"({"error":{"message":"Invalid API key"}})")});
  } else {
    Start({AnthropicTurn({MessageStart(9), TextBlockStart(0), TextDelta(0, "ok"), BlockStop(0), MessageStop()}),
           RelayTurn::Status(401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})")});
  }
  const ModelConfig config = FakeProviderConfig(provider(), *fake_, "test-model");
  // Goes to the provider without the client or the relay in between, using the config directly.
  auto answer = TestModel(base::Context::Background(), config);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->text, "ok");
  EXPECT_EQ(answer->model, "test-model");
  EXPECT_EQ(ProviderBody()["max_tokens"], 1);

  // The second call takes the second scripted turn, the 401. The expected text has no "proxy
  // returned HTTP 502" in front, because that part is added by the client.
  auto refused = TestModel(base::Context::Background(), config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), std::string("the model provider answered HTTP 401: ") +
                                           (openai() ? "Invalid API key" : "invalid x-api-key"));
}

}  // namespace
}  // namespace talvin::relay::testing
