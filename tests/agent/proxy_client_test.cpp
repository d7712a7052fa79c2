// The relay client against the scripted relay over a real loopback socket.
#include "agent/proxy_client.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "support/scripted_relay.hpp"
#include "support/servers.hpp"
#include "support/threaded_test.hpp"

namespace talvin::agent {
namespace {

using json = nlohmann::json;
using testing::RelayTurn;
using testing::ScriptedRelay;
using namespace std::chrono_literals;

// One event in a compact form for comparisons: the type, then each member that is set.
std::string Describe(const StreamEvent& e) {
  std::string out = e.type;
  auto add = [&out](std::string_view key, const std::string& value) {
    if (!value.empty()) out += fmt::format(" {}={}", key, value);
  };
  auto add_int = [&out](std::string_view key, int64_t value) {
    if (value != 0) out += fmt::format(" {}={}", key, value);
  };
  add("text", e.text);
  add("toolCallId", e.tool_call_id);
  add("toolName", e.tool_name);
  add("inputDelta", e.input_delta);
  add("toolInput", e.tool_input);
  add("errorMessage", e.error_message);
  add_int("inputTokens", e.input_tokens);
  add_int("outputTokens", e.output_tokens);
  add_int("contextWindow", e.context_window);
  return out;
}

struct Outcome {
  base::Status status;
  std::vector<std::string> events;
};

Outcome RunStream(const ProxyClient& client, const base::Context& ctx = base::Context::Background(),
                  const std::string& system = "You are helpful.") {
  Outcome out;
  out.status = client.Stream(ctx, system, {{.role = "user", .text = "hi"}}, {},
                             [&out](const StreamEvent& e) { out.events.push_back(Describe(e)); });
  return out;
}

std::string ErrorText(const base::Status& s) { return s.ok() ? "" : s.error().message(); }

json TextDelta(std::string text) { return {{"type", "text_delta"}, {"text", std::move(text)}}; }
const json kDone = {{"type", "done"}};

TEST(ProxyClientTest, SendsTheRequestBodyAndHeadersExactly) {
  ScriptedRelay relay({RelayTurn::Events({kDone})});
  ProxyClient client(relay.url(), "user-42");

  std::vector<AgentMessage> messages = {
      {.role = "user", .text = "Show <b>orders</b> & \"totals\"\n"},
      {.role = "assistant",
       .tool_calls = {{.id = "call_1", .name = "run_query", .input = R"({"sql":"SELECT 1 < 2"})"}}},
      {.role = "tool", .tool_results = {{.tool_call_id = "call_1", .content = "[{\"x\":1}] ok"}}},
      {.role = "assistant", .text = "Done."},
  };
  std::vector<ToolDef> tools = {{
      .name = "run_query",
      .description = "Runs a read-only query & returns <rows>",
      .input_schema = json::parse(
          R"({"type":"object","required":["sql"],"properties":{"sql":{"type":"string","description":"a"},"limit":{"type":"integer"}}})"),
  }};

  base::LogCapture log;
  auto status = client.Stream(base::Context::Background(), "System <prompt>", messages, tools, [](const StreamEvent&) {});
  ASSERT_TRUE(status.ok()) << ErrorText(status);

  const std::string want =
      R"({"system":"System \u003cprompt\u003e","messages":[)"
      R"({"role":"user","text":"Show \u003cb\u003eorders\u003c/b\u003e \u0026 \"totals\"\n"},)"
      R"({"role":"assistant","toolCalls":[{"id":"call_1","name":"run_query","input":"{\"sql\":\"SELECT 1 \u003c 2\"}"}]},)"
      R"({"role":"tool","toolResults":[{"toolCallId":"call_1","content":"[{\"x\":1}] ok"}]},)"
      R"({"role":"assistant","text":"Done."}],)"
      R"("tools":[{"name":"run_query","description":"Runs a read-only query \u0026 returns \u003crows\u003e",)"
      R"("inputSchema":{"properties":{"limit":{"type":"integer"},"sql":{"description":"a","type":"string"}},)"
      R"("required":["sql"],"type":"object"}}]})";

  auto requests = relay.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/chat");
  EXPECT_EQ(req.body, want);

  // Only the two headers the program sets, besides what HTTP itself needs.
  std::set<std::string> names;
  for (const auto& [name, value] : req.headers) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    names.insert(lower);
  }
  EXPECT_EQ(names, (std::set<std::string>{"content-length", "content-type", "host", "x-user-id"}));
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("X-User-ID"), "user-42");
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(want.size()));

  EXPECT_TRUE(log.Has(fmt::format("[ProxyClient] POST {}/v1/chat user=user-42 messages=4 tools=1", relay.url())))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

TEST(ProxyClientTest, JoinsTheBaseURLAndPathByPlainConcatenation) {
  ScriptedRelay relay({RelayTurn::Events({kDone}), RelayTurn::Events({kDone})});
  ASSERT_TRUE(RunStream(ProxyClient(relay.url() + "/", "u")).status.ok());
  ASSERT_TRUE(RunStream(ProxyClient(relay.url() + "/relay", "u")).status.ok());
  auto requests = relay.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "//v1/chat");
  EXPECT_EQ(requests[1].path, "/relay/v1/chat");
}

TEST(ProxyClientTest, MasksAPasswordInTheBaseURLWhenLogging) {
  ScriptedRelay relay({RelayTurn::Events({kDone})});
  const std::string base = "http://relay:s3cret@127.0.0.1:" + std::to_string(relay.port());
  base::LogCapture log;
  ASSERT_TRUE(RunStream(ProxyClient(base, "u")).status.ok());
  EXPECT_TRUE(log.Has(fmt::format("[ProxyClient] POST http://relay:xxxxx@127.0.0.1:{}/v1/chat user=u messages=1 tools=0",
                                  relay.port())))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_FALSE(log.Contains("s3cret"));
}

TEST(ProxyClientTest, SendsAnEmptyUserIdAndEmptyListsAsSuch) {
  ScriptedRelay relay({RelayTurn::Events({kDone})});
  ProxyClient client(relay.url(), "");
  ASSERT_TRUE(client.Stream(base::Context::Background(), "", {}, {}, [](const StreamEvent&) {}).ok());
  auto requests = relay.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"system":"","messages":[],"tools":[]})");
  EXPECT_EQ(requests[0].Header("X-User-ID"), "");
}

struct StreamCase {
  std::string name{};
  RelayTurn turn{};
  std::vector<std::string> want_events{};
  std::string want_error{};  // "" for success; ending in "..." matches a prefix
  std::string want_log{};    // a part of some logged line, when set
};

std::string LongText(size_t size) { return std::string(size, 'x'); }

// A text delta whose "data: " line takes exactly `total` bytes with its line feed.
constexpr std::string_view kDeltaHead = R"(data: {"type":"text_delta","text":")";
constexpr std::string_view kDeltaTail = R"("})";
std::string TextForLineOfSize(size_t total) { return LongText(total - 1 - kDeltaHead.size() - kDeltaTail.size()); }
std::string DataLineOfSize(size_t total) {
  return std::string(kDeltaHead) + TextForLineOfSize(total) + std::string(kDeltaTail);
}

TEST(ProxyClientTest, ReadsTheEventStream) {
  constexpr size_t kLimit = 1 << 20;
  std::vector<StreamCase> cases;
  cases.push_back({"text deltas then done",
                   RelayTurn::Events({TextDelta("Hel"), TextDelta("lo"), kDone}),
                   {"text_delta text=Hel", "text_delta text=lo", "done"},
                   ""});
  cases.push_back({"done ends the read even when more lines follow",
                   RelayTurn::Events({TextDelta("a"), kDone, TextDelta("b"), {{"type", "error"}}}),
                   {"text_delta text=a", "done"},
                   ""});
  cases.push_back({"a body that just ends",
                   RelayTurn::Events({TextDelta("a"), TextDelta("b")}),
                   {"text_delta text=a", "text_delta text=b"},
                   ""});
  cases.push_back({"error event with a message",
                   RelayTurn::Events({TextDelta("a"), {{"type", "error"}, {"errorMessage", "model overloaded"}},
                                      TextDelta("b")}),
                   {"text_delta text=a", "error errorMessage=model overloaded"},
                   "proxy stream error: model overloaded"});
  cases.push_back({"error event without a message",
                   RelayTurn::Events({{{"type", "error"}}}),
                   {"error"},
                   "proxy stream error: "});
  {
    RelayTurn t;
    t.Raw("data: [DONE]").Event(TextDelta("after")).Event(kDone);
    cases.push_back({"a data line that is not JSON is logged and skipped", t, {"text_delta text=after", "done"}, "",
                     "[ProxyClient] parse SSE event error: "});
  }
  {
    RelayTurn t;
    t.Raw(R"(data: {"type":"text_delta","text":5})").Event(TextDelta("ok"));
    cases.push_back({"a member of the wrong type skips the event", t, {"text_delta text=ok"}, "",
                     R"((data={"type":"text_delta","text":5}))"});
  }
  {
    RelayTurn t;
    t.Raw("event: message").Raw(": keep-alive").Raw("").Raw("id: 7").Event(TextDelta("a")).Raw("").Raw("retry: 10");
    t.Raw(R"(data:{"type":"text_delta","text":"no blank"})").Raw(R"( data: {"type":"text_delta","text":"indented"})");
    t.Raw(R"(DATA: {"type":"text_delta","text":"upper"})").Event(kDone);
    cases.push_back({"only lines beginning with \"data: \" count", t, {"text_delta text=a", "done"}, ""});
  }
  {
    RelayTurn t;
    t.Raw("data: {\"type\":\"text_delta\",\"text\":\"a\xff b\"}");
    cases.push_back({"malformed UTF-8 in a text is replaced", t, {"text_delta text=a\xef\xbf\xbd b"}, ""});
  }
  cases.push_back(
      {"keys in any letter case, unknown keys and nulls",
       RelayTurn::Events({
           {{"TYPE", "tool_call_start"}, {"ToolCallID", "c1"}, {"toolname", "run_query"}, {"extra", {{"a", {1, 2}}}}},
           {{"type", "tool_call_delta"}, {"toolCallId", "c1"}, {"INPUTDELTA", "{\"sql\":"}, {"text", nullptr}},
           {{"Type", "tool_call_done"}, {"toolCallId", "c1"}, {"toolInput", "{\"sql\":\"SELECT 1\"}"}},
           {{"type", "usage"}, {"inputTokens", 1200}, {"OUTPUTTOKENS", 34}, {"contextwindow", 200000}},
           {{"type", "something_new"}, {"text", "passed on"}},
           kDone,
       }),
       {"tool_call_start toolCallId=c1 toolName=run_query", "tool_call_delta toolCallId=c1 inputDelta={\"sql\":",
        "tool_call_done toolCallId=c1 toolInput={\"sql\":\"SELECT 1\"}",
        "usage inputTokens=1200 outputTokens=34 contextWindow=200000", "something_new text=passed on", "done"},
       ""});
  {
    RelayTurn t = RelayTurn::Events({TextDelta("one"), TextDelta("two"), kDone});
    t.line_end = "\r\n";
    cases.push_back({"CR LF line ends", t, {"text_delta text=one", "text_delta text=two", "done"}, ""});
  }
  {
    RelayTurn t;
    t.Raw(DataLineOfSize(kLimit)).Event(kDone);
    cases.push_back({"a line of exactly the limit with its line end", t,
                     {"text_delta text=" + TextForLineOfSize(kLimit), "done"}, ""});
  }
  {
    RelayTurn t = RelayTurn::Events({TextDelta("before")});
    t.Raw(DataLineOfSize(kLimit + 1)).Event(kDone);
    cases.push_back({"a line one byte over the limit", t, {"text_delta text=before"}, "SSE scanner: token too long"});
  }
  {
    RelayTurn t = RelayTurn::Events({TextDelta("a"), TextDelta("b"), kDone});
    t.cut_after = 2;
    cases.push_back({"a connection cut mid-stream", t, {"text_delta text=a", "text_delta text=b"}, "SSE scanner: ..."});
  }
  cases.push_back({"status 500 with a two-line body", RelayTurn::Status(500, "line1\nline2\n"), {},
                   "proxy returned HTTP 500: line1line2"});
  cases.push_back({"status 502 with CR LF lines and no final line end", RelayTurn::Status(502, "bad\r\ngateway"), {},
                   "proxy returned HTTP 502: badgateway"});
  cases.push_back({"status 404 with no body", RelayTurn::Status(404, ""), {}, "proxy returned HTTP 404: "});
  cases.push_back({"an error body stops quietly at an over-long line",
                   RelayTurn::Status(503, "first\n" + LongText(70'000) + "\nlast\n"), {},
                   "proxy returned HTTP 503: first"});
  cases.push_back({"status 201 is not success", RelayTurn::Status(201, "data: {\"type\":\"done\"}\n"), {},
                   "proxy returned HTTP 201: data: {\"type\":\"done\"}"});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay({c.turn});
    base::LogCapture log;
    Outcome out = RunStream(ProxyClient(relay.url(), "u"));
    if (c.want_error.ends_with("...")) {
      EXPECT_TRUE(ErrorText(out.status).starts_with(c.want_error.substr(0, c.want_error.size() - 3)))
          << ErrorText(out.status);
      EXPECT_GT(ErrorText(out.status).size(), c.want_error.size() - 3);
    } else {
      EXPECT_EQ(ErrorText(out.status), c.want_error);
    }
    EXPECT_EQ(out.events, c.want_events);
    if (!c.want_log.empty()) {
      EXPECT_TRUE(log.Contains(c.want_log)) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    }
  }
}

// Redirects are followed within the relay's origin only: a relay that points elsewhere (here another port)
// never receives the conversation or the installation identifier.
TEST(ProxyClientTest, FollowsRedirectsOnlyWithinTheRelaysOrigin) {
  RelayTurn moved = RelayTurn::Status(307, "");
  moved.headers = {{"Location", "/v1/chat?moved=1"}};
  ScriptedRelay relay({moved, RelayTurn::Events({TextDelta("moved"), kDone})});
  Outcome out = RunStream(ProxyClient(relay.url(), "user-7"));
  ASSERT_TRUE(out.status.ok()) << ErrorText(out.status);
  EXPECT_EQ(out.events, (std::vector<std::string>{"text_delta text=moved", "done"}));
  auto requests = relay.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");  // a 307 keeps the method and the body
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[1].Header("X-User-ID"), "user-7");

  ScriptedRelay elsewhere({RelayTurn::Events({TextDelta("stolen"), kDone})});
  for (int code : {301, 302, 307, 308}) {
    RelayTurn away = RelayTurn::Status(code, "");
    away.headers = {{"Location", elsewhere.url() + "/v1/chat"}};
    ScriptedRelay origin({away});
    Outcome refused = RunStream(ProxyClient(origin.url(), "user-7"));
    EXPECT_EQ(ErrorText(refused.status),
              "proxy request: redirect to " + elsewhere.url() + "/v1/chat refused: it leaves the relay's origin")
        << code;
    EXPECT_TRUE(refused.events.empty());
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST(ProxyClientTest, ReusesConnectionsAcrossCalls) {
  // Bodies that end on their own: the connection is then always intact for the next call.
  ScriptedRelay relay({RelayTurn::Events({TextDelta("1")}), RelayTurn::Events({TextDelta("2")}),
                       RelayTurn::Events({TextDelta("3")})});
  ProxyClient client(relay.url(), "u");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunStream(client).status.ok());
  auto requests = relay.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].remote_port, requests[0].remote_port);
  EXPECT_EQ(requests[2].remote_port, requests[0].remote_port);
}

TEST(ProxyClientTest, RequestsBeyondTheScriptGetAClearError) {
  ScriptedRelay relay({RelayTurn::Events({kDone})});
  ProxyClient client(relay.url(), "u");
  ASSERT_TRUE(RunStream(client).status.ok());
  EXPECT_EQ(ErrorText(RunStream(client).status),
            "proxy returned HTTP 500: scripted relay: request 2 has no turn left in the script (1 turns)");
  EXPECT_EQ(relay.RequestCount(), 2u);
}

TEST(ProxyClientTest, FailsBeforeSendingWhatCannotBeSent) {
  ScriptedRelay relay;
  struct Case {
    std::string name, base_url, user_id;
    std::vector<ToolDef> tools;
    std::string want_prefix;
  } cases[] = {
      {"a NaN in a tool's schema", relay.url(), "u",
       {{.name = "t", .input_schema = {{"max", std::nan("")}}}}, "marshal request: json: unsupported value: NaN"},
      {"no scheme", "127.0.0.1:1", "u", {}, "create request: "},
      {"an empty base URL", "", "u", {},
       "create request: no model relay address is configured (set TALVIN_PROXY_URL)"},
      {"a blank in the host", "http://exa mple.com", "u", {}, "create request: "},
      {"a line break in the user id", relay.url(), "u\r\nX-Evil: 1", {}, "create request: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = ProxyClient(c.base_url, c.user_id)
                      .Stream(base::Context::Background(), "s", {}, c.tools, [](const StreamEvent&) {});
    EXPECT_TRUE(ErrorText(status).starts_with(c.want_prefix)) << ErrorText(status);
  }
  EXPECT_EQ(relay.RequestCount(), 0u);
}

TEST(ProxyClientTest, TransportFailuresAreProxyRequestErrors) {
  struct Case {
    std::string name, base_url;
  } cases[] = {
      {"a refused connection", fmt::format("http://127.0.0.1:{}", talvin::testing::ClosedLoopbackPort())},
      {"a scheme other than HTTP", "ftp://127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = RunStream(ProxyClient(c.base_url, "u"));
    ASSERT_FALSE(out.status.ok());
    EXPECT_TRUE(out.status.error().message().starts_with("proxy request: ")) << out.status.error().message();
    EXPECT_GT(out.status.error().message().size(), std::string_view("proxy request: ").size());
    EXPECT_EQ(out.status.error().kind(), base::ErrorKind::kOther);
    EXPECT_TRUE(out.events.empty());
  }
}

// Streams on a thread of its own; `first_event` is set once the first event has been handed over. Going out
// of scope cancels the stream and waits for the thread, so a failed assertion cannot leave it running.
struct BackgroundStream {
  std::promise<void> first_event;
  std::vector<std::string> events;
  base::Status status;
  base::CancelableContext scope;
  std::thread thread;

  BackgroundStream(const ProxyClient& client, const base::Context& parent) : scope(base::WithCancel(parent)) {
    thread = std::thread([this, &client, ctx = scope.ctx] {
      bool told = false;
      status = client.Stream(ctx, "s", {{.role = "user", .text = "hi"}}, {}, [&](const StreamEvent& e) {
        events.push_back(Describe(e));
        if (!told) {
          told = true;
          first_event.set_value();
        }
      });
    });
  }
  ~BackgroundStream() {
    scope.cancel();
    if (thread.joinable()) thread.join();
  }
};

THREADED_TEST(ProxyClientTest, CancellingAbortsAtOnce) {
  enum class When { kBeforeSending, kBeforeTheResponse, kDuringTheStream, kAtTheDeadline };
  struct Case {
    std::string name;
    When when;
    std::string want_error;
    base::ErrorKind want_kind;
    std::vector<std::string> want_events;
  } cases[] = {
      {"already cancelled", When::kBeforeSending, "proxy request: context canceled", base::ErrorKind::kCanceled, {}},
      {"while the relay has not answered", When::kBeforeTheResponse, "proxy request: context canceled",
       base::ErrorKind::kCanceled, {}},
      {"while the stream is open", When::kDuringTheStream, "SSE scanner: context canceled", base::ErrorKind::kCanceled,
       {"text_delta text=before"}},
      {"when the deadline passes", When::kAtTheDeadline, "SSE scanner: context deadline exceeded",
       base::ErrorKind::kDeadlineExceeded, {"text_delta text=before"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayTurn turn = RelayTurn::Events({TextDelta("before"), TextDelta("after"), kDone});
    if (c.when == When::kBeforeTheResponse) {
      turn.delay_before = 60s;
    } else {
      turn.hang_after = 1;
    }
    ScriptedRelay relay({turn});
    ProxyClient client(relay.url(), "u");

    auto [ctx, cancel] = c.when == When::kAtTheDeadline ? base::WithTimeout(base::Context::Background(), 1s)
                                                        : base::WithCancel(base::Context::Background());
    if (c.when == When::kBeforeSending) cancel();
    BackgroundStream stream(client, ctx);

    auto cancelled_at = std::chrono::steady_clock::now();
    if (c.when == When::kBeforeTheResponse) {
      // The relay has read the whole request: the client now waits for the answer.
      while (relay.RequestCount() == 0) std::this_thread::sleep_for(1ms);
      cancelled_at = std::chrono::steady_clock::now();
      cancel();
    } else if (c.when == When::kDuringTheStream) {
      ASSERT_EQ(stream.first_event.get_future().wait_for(10s), std::future_status::ready);
      ASSERT_TRUE(relay.WaitForHang(10s));
      cancelled_at = std::chrono::steady_clock::now();
      cancel();
    } else if (c.when == When::kAtTheDeadline) {
      cancelled_at = *ctx.Deadline();
    }
    stream.thread.join();
    const auto took = std::chrono::steady_clock::now() - cancelled_at;

    EXPECT_LT(took, 1s) << "Stream returned "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms after the cancel";
    EXPECT_EQ(ErrorText(stream.status), c.want_error);
    if (!stream.status.ok()) {
      EXPECT_EQ(stream.status.error().kind(), c.want_kind);
    }
    EXPECT_EQ(stream.events, c.want_events);
    EXPECT_EQ(relay.RequestCount(), c.when == When::kBeforeSending ? 0u : 1u);
    cancel();
  }
}

THREADED_TEST(ProxyClientTest, ConcurrentStreamsEachGetTheirOwnEvents) {
  constexpr int kStreams = 6;
  constexpr int kDeltas = 25;
  ScriptedRelay relay;
  for (int s = 0; s < kStreams; ++s) {
    RelayTurn turn;
    for (int i = 0; i < kDeltas; ++i) turn.Event(TextDelta(fmt::format("{}:{}", s, i)));
    turn.Event(kDone);
    turn.delay_between = 1ms;  // the streams interleave on the wire
    turn.match_system = fmt::format("stream {}", s);
    relay.Add(turn);
  }
  ProxyClient client(relay.url(), "u");  // one client shared by every thread, as the chat runs share it

  std::vector<Outcome> outcomes(kStreams);
  std::vector<std::thread> threads;
  for (int s = 0; s < kStreams; ++s) {
    threads.emplace_back([&, s] {
      outcomes[s] = RunStream(client, base::Context::Background(), fmt::format("stream {}", s));
    });
  }
  for (auto& t : threads) t.join();

  for (int s = 0; s < kStreams; ++s) {
    SCOPED_TRACE(s);
    std::vector<std::string> want;
    for (int i = 0; i < kDeltas; ++i) want.push_back(fmt::format("text_delta text={}:{}", s, i));
    want.push_back("done");
    EXPECT_TRUE(outcomes[s].status.ok()) << ErrorText(outcomes[s].status);
    EXPECT_EQ(outcomes[s].events, want);
  }
  EXPECT_EQ(relay.RequestCount(), static_cast<size_t>(kStreams));
}

TEST(ProxyClientTest, EventsArriveWhileTheRelayIsStillWriting) {
  // The relay holds the stream open after the first event: the callback must already have seen it.
  RelayTurn turn = RelayTurn::Events({TextDelta("early"), TextDelta("late"), kDone});
  turn.hang_after = 1;
  ScriptedRelay relay({turn});
  ProxyClient client(relay.url(), "u");
  BackgroundStream stream(client, base::Context::Background());
  EXPECT_EQ(stream.first_event.get_future().wait_for(10s), std::future_status::ready);
  relay.Release();
  stream.thread.join();
  EXPECT_TRUE(stream.status.ok()) << ErrorText(stream.status);
  EXPECT_EQ(stream.events, (std::vector<std::string>{"text_delta text=early", "text_delta text=late", "done"}));
}

TEST(ProxyClientTest, ServesAScriptReadFromJSON) {
  auto script = testing::ParseRelayScript(R"([
    {"events": [{"type": "text_delta", "text": "hi"}, ": comment", {"type": "done"}], "betweenMs": 1},
    {"status": 429, "body": "slow down\n"},
    {"events": [{"type": "text_delta", "text": "cut"}], "cutAfter": 1}
  ])");
  ASSERT_TRUE(script.ok()) << script.error().message();
  ScriptedRelay relay(std::move(*script));
  ProxyClient client(relay.url(), "u");

  Outcome first = RunStream(client);
  EXPECT_TRUE(first.status.ok());
  EXPECT_EQ(first.events, (std::vector<std::string>{"text_delta text=hi", "done"}));
  EXPECT_EQ(ErrorText(RunStream(client).status), "proxy returned HTTP 429: slow down");
  Outcome third = RunStream(client);
  EXPECT_TRUE(ErrorText(third.status).starts_with("SSE scanner: ")) << ErrorText(third.status);
  EXPECT_EQ(third.events, (std::vector<std::string>{"text_delta text=cut"}));

  for (const char* bad : {"{}", "[1]", R"([{"events": 3}])", R"([{"status": "x"}])", "[{"}) {
    EXPECT_FALSE(testing::ParseRelayScript(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace talvin::agent
