// The agent loop end to end: a real local store, a real SQLite database, and the scripted relay over a real
// socket. Each case scripts the relay's turns and the user's answers to approvals (given by a helper thread
// that watches the emitted events, as the page would), and checks the exact events of the run and the
// conversation the relay received with every request.
#include "agent/agent_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/shop_db.hpp"
#include "agent/system_prompt.hpp"
#include "agent/tools.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "crypto/password_cipher.hpp"
#include "db/factory.hpp"
#include "db/safety_support.hpp"
#include "support/scripted_relay.hpp"
#include "support/temp_home.hpp"
#include "support/threaded_test.hpp"

namespace talvin::agent {
namespace {

using nlohmann::json;
using talvin::testing::RelayTurn;
using talvin::testing::ScriptedRelay;
using namespace std::chrono_literals;

// The suffix expected on successful tool output in the conversation sent to the model. The page's
// tool_result event carries the bare output, except for a repeated call, which shows the text
// already prepared for the model. Comparisons are exact, so the leading space counts.
constexpr std::string_view kNote = " [Rendered in UI. Respond only if there's an error or non-obvious insight.]";

std::string Noted(const std::string& text) { return text + std::string(kNote); }

// ---------------------------------------------------------------------------------------------------------
// The relay's side: one model turn as a list of events.

class Turn {
 public:
  Turn& Text(const std::string& text) { return Add({{"type", "text_delta"}, {"text", text}}); }
  Turn& Start(const std::string& id, const std::string& name) {
    return Add({{"type", "tool_call_start"}, {"toolCallId", id}, {"toolName", name}});
  }
  Turn& Delta(const std::string& id, const std::string& piece) {
    return Add({{"type", "tool_call_delta"}, {"toolCallId", id}, {"inputDelta", piece}});
  }
  // Without a name the event has no toolName member at all, so the name must come from the start
  // event. An empty input is sent as an empty string, which makes the loop use the delta pieces
  // instead.
  Turn& Finish(const std::string& id, const std::string& input, const std::string& name = "") {
    json e = {{"type", "tool_call_done"}, {"toolCallId", id}, {"toolInput", input}};
    if (!name.empty()) e["toolName"] = name;
    return Add(e);
  }
  // A whole call without delta pieces: its input comes from the done event alone.
  Turn& Call(const std::string& id, const std::string& name, const std::string& input) {
    return Start(id, name).Finish(id, input);
  }
  Turn& Usage(int in, int out, int window) {
    return Add({{"type", "usage"}, {"inputTokens", in}, {"outputTokens", out}, {"contextWindow", window}});
  }
  Turn& Error(const std::string& message) { return Add({{"type", "error"}, {"errorMessage", message}}); }
  Turn& Done() { return Add({{"type", "done"}}); }
  // Puts a ready-made line into the turn instead of building it from a JSON event; the case with
  // the oversized line needs this.
  Turn& Raw(std::string line) {
    turn_.Raw(std::move(line));
    return *this;
  }
  // Sets one number on the turn, so its place in the chain has no effect. The turn stalls after
  // that many lines, and events added after that point should not reach the loop.
  Turn& HangAfter(size_t lines) {
    turn_.hang_after = lines;
    return *this;
  }
  // Ties the turn to requests with this system prompt. Runs that share one relay need it, because
  // their requests arrive in no fixed order.
  Turn& MatchSystem(std::string system) {
    turn_.match_system = std::move(system);
    return *this;
  }
  // Lets a chain of builder calls stand directly in a list of RelayTurn. It copies the turn, so
  // the builder may be a temporary.
  operator RelayTurn() const { return turn_; }  // NOLINT(google-explicit-constructor)

 private:
  // The typed builders end here. Returning the builder itself is what allows the chaining, and the
  // order of the calls becomes the order of the events.
  Turn& Add(const json& event) {
    turn_.Event(event);
    return *this;
  }
  RelayTurn turn_;
};

// ---------------------------------------------------------------------------------------------------------
// The page's side: the events a run must emit, written as "<name> <payload JSON>". The approval's random
// identifier is replaced by "CALL-ID" before comparing.

struct Events {
  std::string session = "s1";

  // Writes the two identifiers first and then the event's own members, in the order given. The
  // result is compared as text, so member order matters: Text("Hel") gives chat:text_delta
  // {"sessionId":"s1","runId":"run-s1","text":"Hel"}. The run identifier must follow the same
  // "run-" rule as AgentLoopTest::Request.
  std::string Make(std::string_view name, const std::function<void(base::JsonWriter&)>& members) const {
    base::JsonWriter w;
    w.BeginObject().Member("sessionId", session).Member("runId", "run-" + session);
    members(w);
    w.EndObject();
    return std::string(name) + " " + w.text();
  }
  std::string Text(const std::string& t) const {
    return Make("chat:text_delta", [&](auto& w) { w.Member("text", t); });
  }
  std::string Start(const std::string& id, const std::string& name) const {
    return Make("chat:tool_start", [&](auto& w) { w.Member("toolCallId", id).Member("toolName", name); });
  }
  std::string Usage(int64_t in, int64_t out, int64_t window) const {
    return Make("chat:usage", [&](auto& w) {
      w.Member("inputTokens", in).Member("outputTokens", out).Member("contextWindow", window);
    });
  }
  // The query is the SQL taken out of the tool input, not the input's JSON. An input that cannot
  // be parsed is shown as it came.
  std::string Approval(const std::string& id, const std::string& query, const std::string& tool) const {
    return Make("chat:approval_request", [&](auto& w) {
      w.Member("callId", "CALL-ID").Member("toolCallId", id).Member("query", query).Member("toolName", tool);
    });
  }
  // The error member is present even on success, as an empty string, so a successful result and a
  // failed one have the same members.
  std::string Result(const std::string& id, const std::string& tool, const std::string& input,
                     const std::string& output, const std::string& error = "") const {
    return Make("chat:tool_result", [&](auto& w) {
      w.Member("toolCallId", id).Member("toolName", tool).Member("input", input).Member("output", output);
      w.Member("error", error);
    });
  }
  // A refusal, a time-out and a stop during an approval are all expected to look like this to the
  // page: no output and the same error text.
  std::string Skipped(const std::string& id, const std::string& tool, const std::string& input) const {
    return Result(id, tool, input, "", "skipped by user");
  }
  std::string Done() const {
    return Make("chat:done", [](auto&) {});
  }
  std::string Error(const std::string& message) const {
    return Make("chat:error", [&](auto& w) { w.Member("message", message); });
  }
};

// Records every emitted event; thread-safe, like the application's emit function must be.
class Recorder {
 public:
  // One emitted event. The payload stays as raw JSON text, because Rendered compares the exact
  // characters and not just the parsed values.
  struct Event {
    std::string name;
    std::string payload;
  };

  // The returned function holds a pointer to this recorder, so the recorder must outlive the loop
  // that emits through it. Runs on several threads may call it at once; the lock then decides the
  // order of the list.
  EmitFunc Emit() {
    return [this](std::string_view name, std::string payload) {
      bool explode = false;
      {
        std::lock_guard lock(mu_);
        events_.push_back({std::string(name), std::move(payload)});
        // With no ThrowOn call the stored name is empty and matches no real event name, so nothing
        // is thrown.
        explode = name == throw_on_;
        cv_.notify_all();
      }
      // By now the event is recorded and the waiters are woken, so a User thread sees the event
      // even though the emitting run gets an exception.
      if (explode) throw std::runtime_error("emit exploded");
    };
  }

  // The emit function throws (after recording) on this event.
  void ThrowOn(std::string name) { throw_on_ = std::move(name); }

  // The event at `index`, waiting for it; nullopt once Close() was called and it has not come.
  std::optional<Event> WaitFor(size_t index) {
    std::unique_lock lock(mu_);
    // The condition is checked before sleeping, so an event recorded before this call, or an
    // earlier Close, is not missed.
    cv_.wait(lock, [&] { return closed_ || index < events_.size(); });
    // The event is looked for before giving up, even after Close. A reader that walks the indexes
    // therefore still gets what was recorded before the close, and ends only when the list is used
    // up.
    if (index < events_.size()) return events_[index];
    return std::nullopt;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Returns a copy, so callers can walk the events without holding the lock while runs go on
  // emitting.
  std::vector<Event> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  // The events of one session as "<name> <payload>", approval identifiers replaced by "CALL-ID".
  std::vector<std::string> Rendered(const std::string& session) const {
    std::vector<std::string> out;
    std::vector<std::string> call_ids;
    for (const Event& e : All()) {
      json payload = json::parse(e.payload);
      // Skips events of other sessions. An event without a sessionId is skipped as well, unless
      // the caller asks for an empty session.
      if (payload.value("sessionId", "") != session) continue;
      std::string text = e.payload;
      if (payload.contains("callId")) {
        const std::string id = payload["callId"].get<std::string>();
        EXPECT_EQ(id.size(), 36u) << id;
        EXPECT_TRUE(base::IsUUID(id)) << id;
        // In the 36-character form the version digit is at index 14, just after the second hyphen,
        // and 4 marks a random UUID.
        EXPECT_EQ(id[14], '4') << id;
        // Uniqueness is checked among the events of this session within this one call, since the
        // list of seen identifiers is local.
        EXPECT_EQ(std::find(call_ids.begin(), call_ids.end(), id), call_ids.end()) << "callId reused: " << id;
        call_ids.push_back(id);
        // The identifier is replaced in the original text rather than in the parsed object,
        // because dumping a nlohmann::json object sorts its members by name and would lose the
        // order that the comparison checks.
        const std::string member = "\"callId\":\"" + id + "\"";
        text.replace(text.find(member), member.size(), "\"callId\":\"CALL-ID\"");
      }
      out.push_back(e.name + " " + text);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::string throw_on_;
  bool closed_ = false;
};

// The user at the page: answers each "chat:approval_request" in turn from a list (approving once the list
// is used up), and can stop the chat when a given event appears. Runs on a thread of its own.
enum class Answer { kApprove, kRefuse, kIgnore, kStopChat };

// Its thread starts in the constructor and ends in the destructor, so a User must be alive for the
// whole of a run that asks for approvals. The thread works with the captured recorder parameter
// and not with recorder_, because thread_ is declared first and starts before recorder_ is bound.
class User {
 public:
  User(Recorder& recorder, ApprovalManager& approvals, std::vector<Answer> answers,
       std::function<void()> stop_chat, std::string stop_on = "")
      : thread_([this, &recorder, &approvals, answers = std::move(answers), stop_chat = std::move(stop_chat),
                 stop_on = std::move(stop_on)] {
          size_t next_answer = 0;
          // Looks at each event in order and waits for the next one. Only a closed recorder with
          // nothing left to read ends the loop.
          for (size_t i = 0;; ++i) {
            auto event = recorder.WaitFor(i);
            if (!event) return;
            // Checked before the approval handling, so a case can stop the chat on any event name,
            // including the approval request itself.
            if (!stop_on.empty() && event->name == stop_on) stop_chat();
            if (event->name != "chat:approval_request") continue;
            const std::string call_id = json::parse(event->payload)["callId"].get<std::string>();
            // Past the end of the list the answer is to approve. With a list of just kRefuse, the
            // first request is refused and the second approved.
            Answer answer = next_answer < answers.size() ? answers[next_answer] : Answer::kApprove;
            ++next_answer;
            if (answer == Answer::kStopChat) {
              // Cancels the run without resolving the approval, so the loop must settle the
              // waiting call by itself.
              stop_chat();
            } else if (answer != Answer::kIgnore) {
              // The approval must already be waiting when its event is emitted, because this
              // thread may answer at once, and an unknown identifier fails the check below.
              auto resolved = approvals.Resolve(call_id, answer == Answer::kApprove);
              EXPECT_TRUE(resolved.ok()) << resolved.error().message();
            }
          }
        }),
        recorder_(recorder) {}

  ~User() {
    // Closing must come before joining: the thread is normally asleep in WaitFor, and without the
    // close the join would never return.
    recorder_.Close();
    thread_.join();
  }

 private:
  std::thread thread_;
  Recorder& recorder_;
};

// ---------------------------------------------------------------------------------------------------------
// The conversation as the relay received it.

AgentMessage UserMsg(const std::string& text) { return {.role = "user", .text = text}; }
// Leaves the text empty on purpose: the loop is expected to send the calls of a step without the
// words the model wrote beside them.
AgentMessage AssistantMsg(std::vector<ToolCallMsg> calls) { return {.role = "assistant", .tool_calls = calls}; }
AgentMessage ToolMsg(std::vector<ToolResultMsg> results) { return {.role = "tool", .tool_results = results}; }

// Turns a request body back into messages that can be compared with the expected ones. A role is
// required and throws when missing; text, toolCalls and toolResults may be absent and then become
// empty.
std::vector<AgentMessage> MessagesOf(const json& body) {
  std::vector<AgentMessage> out;
  for (const json& m : body.at("messages")) {
    AgentMessage msg{.role = m.at("role").get<std::string>(), .text = m.value("text", "")};
    // The comparison cannot tell an absent text from an empty one, since both become an empty
    // string, so the rule that an empty text is left out is checked here.
    if (m.contains("text")) {
      EXPECT_FALSE(msg.text.empty()) << "an empty text is left out: " << m.dump();
    }
    for (const json& c : m.value("toolCalls", json::array())) {
      msg.tool_calls.push_back(
          {c.at("id").get<std::string>(), c.at("name").get<std::string>(), c.at("input").get<std::string>()});
    }
    for (const json& r : m.value("toolResults", json::array())) {
      msg.tool_results.push_back({r.at("toolCallId").get<std::string>(), r.at("content").get<std::string>()});
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// Writes one line per message for the failure output, since two unequal lists of messages are hard
// to tell apart otherwise.
std::string Describe(const std::vector<AgentMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += "  " + m.role + (m.text.empty() ? "" : " text=" + m.text);
    for (const auto& c : m.tool_calls) out += " call(" + c.id + " " + c.name + " " + c.input + ")";
    for (const auto& r : m.tool_results) out += " result(" + r.tool_call_id + " " + r.content + ")";
    out += "\n";
  }
  return out;
}

// Keeps the order of the request, so the comparison also checks the order in which the tools are
// offered.
std::vector<std::string> ToolNames(const json& body) {
  std::vector<std::string> names;
  for (const json& t : body.at("tools")) names.push_back(t.at("name"));
  return names;
}

// ---------------------------------------------------------------------------------------------------------
// What the shop database answers.

const std::string kQueryInput = R"({"sql":"SELECT name FROM customers ORDER BY id"})";
const std::string kQuerySql = "SELECT name FROM customers ORDER BY id";
// The exact text the query tool returns for the two customers, member order included. It relies on
// the rows that RunCase puts back before each case.
const std::string kQueryResult =
    R"({"rows":[{"name":"Ada"},{"name":"Bo"}],"rowCount":2,"truncated":false,"success":true,"columns":["name"]})";
const std::string kMutationInput = R"({"sql":"UPDATE customers SET note = 'x' WHERE id = 2"})";
const std::string kMutationSql = "UPDATE customers SET note = 'x' WHERE id = 2";
// One row changed. The update of customer 2 gives this text, and so does the deletion of customer
// 1, because the result does not name the statement.
const std::string kMutationResult = R"({"rowCount":1,"success":true})";
// The last table has a double quote in its name, so this also checks that names are escaped in the
// JSON.
const std::string kTables = R"({"tables":["customers","loose","numbers","we\"ird"],"success":true})";
const std::string kNumbersSchema =
    R"({"tableName":"numbers","columns":[{"name":"n","type":"INTEGER","nullable":true,"defaultValue":null,)"
    R"("isPrimaryKey":false}],"success":true})";
// The first column was declared without a type and must be reported with an empty one; the second
// checks that a NOT NULL column comes out as not nullable.
const std::string kLooseSchema =
    R"({"tableName":"loose","columns":[{"name":"anything","type":"","nullable":true,"defaultValue":null,)"
    R"("isPrimaryKey":false},{"name":"amount","type":"REAL","nullable":false,"defaultValue":null,)"
    R"("isPrimaryKey":false}],"success":true})";
const std::string kQueryKeywordError =
    "query must start with SELECT, WITH, VALUES, TABLE, SHOW, PRAGMA, EXPLAIN, or DESCRIBE";

// One scripted run and what it must leave behind. A case that sets only the name, turns, events
// and requests is a run that may write, has its approvals granted and leaves the customers table
// unchanged.
struct LoopCase {
  std::string name;
  std::vector<RelayTurn> turns;
  std::vector<std::string> events;
  std::vector<std::vector<AgentMessage>> requests;  // the messages of each relay request, in order
  std::vector<Answer> answers = {};
  std::string stop_on = "";  // stop the chat when this event is emitted
  bool read_only = false;
  std::chrono::milliseconds approval_timeout = ApprovalManager::kDefaultTimeout;
  std::string note2 = "";  // Bo's note once the run is over ("" is NULL)
  int64_t customers = 2;   // rows left in customers
};

// Holds the store, the shop database and the sessions shared by the runs of one test. The member
// order matters: home_ is built before the others and destroyed after them.
class AgentLoopTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can use db_ and
  // connection_id_ without checking them again.
  void SetUp() override {
    auto db = store::LocalDB::NewLocalDB();
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(shop_.adapter());
    connection_id_ = AddConnection("sqlite", shop_.path(), "");
  }

  // Reports a failure without ending the test and returns 0, which lets it be called from
  // functions that must return a value. The password text goes to the store as given, so a test
  // can store one that will not decrypt.
  int64_t AddConnection(const std::string& type, const std::string& database, const std::string& password_key) {
    store::ConnectionInput input;
    input.name = "Shop";
    input.type = type;
    input.database = database;
    auto c = db_->Create(input, password_key);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? c->id : 0;
  }

  // The run identifier is derived from the session by the same rule as in Events::Make; changing
  // only one of the two makes the event comparisons fail.
  ChatRequest Request(bool read_only = false, const std::string& session = "s1",
                      std::vector<std::string> tables = {}) const {
    return {.session_id = session,
            .connection_id = connection_id_,
            .messages = {UserMsg("question")},
            .context_tables = std::move(tables),
            .read_only = read_only,
            .run_id = "run-" + session};
  }

  // Plays one case from a known state and then compares four things: the events, the closing of
  // the adapter, each relay request and the rows left in the database. The relay, approvals and
  // recorder are new for each case, while the store, sessions and shop file are shared.
  void RunCase(const LoopCase& c) {
    SCOPED_TRACE(c.name);
    {
      // The cases share one shop file, and some of them change it. The inner block ends the use of
      // this separate connection before the run opens its own.
      talvin::testing::SqliteFile file(shop_.path());  // the customers as they were, for every case
      file.Exec("DELETE FROM customers; INSERT INTO customers VALUES (1, 'Ada', 'ada@example.com', '<b>&'), "
                "(2, 'Bo', NULL, NULL)");
    }
    ScriptedRelay relay(c.turns);
    ProxyClient proxy(relay.url(), "test-user");
    ApprovalManager approvals(c.approval_timeout);
    Recorder recorder;
    AgentLoop loop(*db_, sessions_, approvals, key_, recorder.Emit(), proxy);
    auto run = base::WithCancel(base::Context::Background());
    base::LogCapture log;
    {
      // The user lives only as long as this block, so its thread has been joined before the events
      // are read. It gets the run's cancel function as its way to stop the chat.
      User user(recorder, approvals, c.answers, run.cancel, c.stop_on);
      loop.Run(run.ctx, Request(c.read_only));
    }
    run.cancel();

    EXPECT_EQ(recorder.Rendered("s1"), c.events);
    auto lines = log.Lines();
    // However the run ended, by an answer, a refusal, a stop or an error, its adapter must be
    // closed exactly once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[AgentLoop] closing DB adapter for sessionId=s1"), 1);

    const auto requests = relay.Requests();
    // Must end the case on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(requests.size(), c.requests.size());
    // A read-only chat must not be offered run_mutation at all; the other tools keep their order.
    const std::vector<std::string> tools =
        c.read_only ? std::vector<std::string>{"list_tables", "get_schema", "run_query"}
                    : std::vector<std::string>{"list_tables", "get_schema", "run_query", "run_mutation"};
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i + 1));
      const json& body = requests[i].json;
      // Ends the case when the body is not a JSON object, since the member lookups that follow
      // would throw on it.
      ASSERT_TRUE(body.is_object()) << requests[i].body;
      const auto messages = MessagesOf(body);
      EXPECT_EQ(messages, c.requests[i]) << "got:\n" << Describe(messages) << "want:\n" << Describe(c.requests[i]);
      EXPECT_EQ(ToolNames(body), tools);
      // The expected prompt is built by the same function against the same shop, so this checks
      // which arguments the loop passes and not the wording.
      EXPECT_EQ(body.at("system").get<std::string>(),
                BuildSystemPrompt(base::Context::Background(), "sqlite", c.read_only, {}, *shop_.adapter()));
    }
    // Asks the database itself, so a statement that ran without being reported is noticed too. A
    // NULL note reads as an empty string.
    EXPECT_EQ(shop_.Scalar("SELECT note FROM customers WHERE id = 2"), c.note2);
    EXPECT_EQ(shop_.Scalar("SELECT count(*) FROM customers"), std::to_string(c.customers));
  }

  talvin::testing::TempHome home_;
  std::unique_ptr<store::LocalDB> db_;
  db::SessionManager sessions_;
  std::string key_;
  testing::ShopDb shop_;
  int64_t connection_id_ = 0;
};

// Collects the cases first and then runs them one after another. In each case the events are what
// the page sees, and the requests are the conversation the model sees.
TEST_F(AgentLoopTest, ScriptedTurns) {
  const Events ev;
  const AgentMessage user = UserMsg("question");
  std::vector<LoopCase> cases;

  // The two pieces of text must reach the page as two events, not joined, and without a tool call
  // one request is enough.
  cases.push_back({.name = "text only",
                   .turns = {Turn().Text("Hel").Text("lo").Usage(120, 7, 200000).Done()},
                   .events = {ev.Text("Hel"), ev.Text("lo"), ev.Usage(120, 7, 200000), ev.Done()},
                   .requests = {{user}}});

  {
    LoopCase c;
    c.name = "a tool call in every turn stops after ten requests";
    std::vector<AgentMessage> history = {user};
    // The eleventh turn is scripted so that a loop which asks once too often would get an answer
    // and show up in the comparisons, instead of failing for want of a turn.
    for (int step = 1; step <= 11; ++step) {
      const std::string id = "c" + std::to_string(step);
      c.turns.push_back(Turn().Text("looking").Call(id, "list_tables", "{}").Done());
      // Leaves after adding the turn but before adding expectations, so there are eleven turns and
      // ten expected requests.
      if (step > 10) break;
      c.events.push_back(ev.Text("looking"));
      c.events.push_back(ev.Start(id, "list_tables"));
      c.events.push_back(ev.Result(id, "list_tables", "{}", kTables));
      // Stores a copy before this step's messages are added. Each request thus holds the question
      // plus two messages for each earlier step: 1 in the first, 3 in the second and 19 in the
      // tenth.
      c.requests.push_back(history);
      // The model's text of a step is not kept: the assistant message carries only the calls.
      history.push_back(AssistantMsg({{id, "list_tables", "{}"}}));
      history.push_back(ToolMsg({{id, Noted(kTables)}}));
    }
    // Reaching the limit ends the run normally, with done and not with an error.
    c.events.push_back(ev.Done());
    cases.push_back(c);
  }

  // Only the first call asks for approval and runs. The second takes over the text prepared for
  // the model, so its event already ends with the note while the first one's does not. The model
  // still gets a result for both identifiers.
  cases.push_back({.name = "identical calls in one step run once",
                   .turns = {Turn().Call("a", "run_query", kQueryInput).Call("b", "run_query", kQueryInput).Done(),
                             Turn().Text("fine").Done()},
                   .events = {ev.Start("a", "run_query"), ev.Start("b", "run_query"),
                              ev.Approval("a", kQuerySql, "run_query"),
                              ev.Result("a", "run_query", kQueryInput, kQueryResult),
                              ev.Result("b", "run_query", kQueryInput, Noted(kQueryResult)), ev.Text("fine"),
                              ev.Done()},
                   .requests = {{user},
                                {user,
                                 AssistantMsg({{"a", "run_query", kQueryInput}, {"b", "run_query", kQueryInput}}),
                                 ToolMsg({{"a", Noted(kQueryResult)}, {"b", Noted(kQueryResult)}})}}});

  // The pieces join to two JSON objects with spaces between them. The first keeps the identifier
  // g, the second becomes g_part1 with a start event of its own, and each is answered separately.
  // Reading a schema needs no approval.
  cases.push_back(
      {.name = "glued inputs become two calls; the pieces count when the done event has no input",
       .turns = {Turn()
                     .Start("g", "get_schema")
                     .Delta("g", R"({"table_name":)")
                     .Delta("g", R"("numbers"}  {"table_name":"loose"})")
                     .Finish("g", "")
                     .Done(),
                 Turn().Done()},
       .events = {ev.Start("g", "get_schema"), ev.Start("g_part1", "get_schema"),
                  ev.Result("g", "get_schema", R"({"table_name":"numbers"})", kNumbersSchema),
                  ev.Result("g_part1", "get_schema", R"({"table_name":"loose"})", kLooseSchema), ev.Done()},
       .requests = {{user},
                    {user,
                     AssistantMsg({{"g", "get_schema", R"({"table_name":"numbers"})"},
                                   {"g_part1", "get_schema", R"({"table_name":"loose"})"}}),
                     ToolMsg({{"g", Noted(kNumbersSchema)}, {"g_part1", Noted(kLooseSchema)}})}}});

  // A dropped call still uses up a step: the conversation gains an assistant and a tool message,
  // both empty, and the model is asked again. The second start event shows an empty name because
  // the name arrives only when the call is done.
  cases.push_back({.name = "nameless calls are dropped; a done event can name a call",
                   .turns = {Turn().Start("x", "").Delta("x", "{}").Done(),
                             Turn().Start("y", "").Finish("y", "{}", "list_tables").Done(), Turn().Done()},
                   .events = {ev.Start("x", ""), ev.Start("y", ""), ev.Result("y", "list_tables", "{}", kTables),
                              ev.Done()},
                   .requests = {{user},
                                {user, AssistantMsg({}), ToolMsg({})},
                                {user, AssistantMsg({}), ToolMsg({}), AssistantMsg({{"y", "list_tables", "{}"}}),
                                 ToolMsg({{"y", Noted(kTables)}})}}});

  // A refusal does not cut the step short: the query is still asked for and run, and the table
  // list still comes. It only prevents the next request, so the second turn stays unused.
  cases.push_back({.name = "refusing the first of three calls settles the others, then stops",
                   .turns = {Turn()
                                 .Call("m1", "run_mutation", kMutationInput)
                                 .Call("q1", "run_query", kQueryInput)
                                 .Call("l1", "list_tables", "{}")
                                 .Done(),
                             Turn().Text("never asked for").Done()},
                   .events = {ev.Start("m1", "run_mutation"), ev.Start("q1", "run_query"),
                              ev.Start("l1", "list_tables"), ev.Approval("m1", kMutationSql, "run_mutation"),
                              ev.Skipped("m1", "run_mutation", kMutationInput),
                              ev.Approval("q1", kQuerySql, "run_query"),
                              ev.Result("q1", "run_query", kQueryInput, kQueryResult),
                              ev.Result("l1", "list_tables", "{}", kTables), ev.Done()},
                   .requests = {{user}},
                   .answers = {Answer::kRefuse, Answer::kApprove}});

  // Refusals are not reused the way results are. The second call has the same tool and input as
  // the first, yet it must ask again and be refused on its own.
  cases.push_back({.name = "a refused call is asked for again when it comes again",
                   .turns = {Turn()
                                 .Call("m1", "run_mutation", kMutationInput)
                                 .Call("m2", "run_mutation", kMutationInput)
                                 .Done()},
                   .events = {ev.Start("m1", "run_mutation"), ev.Start("m2", "run_mutation"),
                              ev.Approval("m1", kMutationSql, "run_mutation"),
                              ev.Skipped("m1", "run_mutation", kMutationInput),
                              ev.Approval("m2", kMutationSql, "run_mutation"),
                              ev.Skipped("m2", "run_mutation", kMutationInput), ev.Done()},
                   .requests = {{user}},
                   .answers = {Answer::kRefuse, Answer::kRefuse}});

  // The result reported to the page is checked against the database as well: Bo's note must be x
  // once the run is over.
  cases.push_back({.name = "an approved mutation runs",
                   .turns = {Turn().Call("m1", "run_mutation", kMutationInput).Done(), Turn().Done()},
                   .events = {ev.Start("m1", "run_mutation"), ev.Approval("m1", kMutationSql, "run_mutation"),
                              ev.Result("m1", "run_mutation", kMutationInput, kMutationResult), ev.Done()},
                   .requests = {{user},
                                {user, AssistantMsg({{"m1", "run_mutation", kMutationInput}}),
                                 ToolMsg({{"m1", Noted(kMutationResult)}})}},
                   .note2 = "x"});

  // After its first line the relay goes silent without ending the stream, so only the cancel can
  // end the run. A stop counts as a normal end: done, and no error.
  cases.push_back({.name = "stop during the stream",
                   .turns = {Turn().Text("Hel").HangAfter(1).Text("never").Done()},
                   .events = {ev.Text("Hel"), ev.Done()},
                   .requests = {{user}},
                   .stop_on = "chat:text_delta"});

  // The approval is never answered; the cancelled run must end the wait itself. The statement does
  // not run, Bo's note stays NULL, and the second turn is not asked for.
  cases.push_back({.name = "stop during an approval",
                   .turns = {Turn().Call("m1", "run_mutation", kMutationInput).Done(), Turn().Done()},
                   .events = {ev.Start("m1", "run_mutation"), ev.Approval("m1", kMutationSql, "run_mutation"),
                              ev.Skipped("m1", "run_mutation", kMutationInput), ev.Done()},
                   .requests = {{user}},
                   .answers = {Answer::kStopChat}});

  // Nobody answers, so the wait ends after the 100 ms set below, which keeps the test short. To
  // the page this looks the same as a refusal, and it stops the run in the same way.
  cases.push_back({.name = "an approval that times out",
                   .turns = {Turn().Call("m1", "run_mutation", kMutationInput).Done(), Turn().Done()},
                   .events = {ev.Start("m1", "run_mutation"), ev.Approval("m1", kMutationSql, "run_mutation"),
                              ev.Skipped("m1", "run_mutation", kMutationInput), ev.Done()},
                   .requests = {{user}},
                   .answers = {Answer::kIgnore},
                   .approval_timeout = 100ms});

  // The message gains two prefixes on its way to the page. The error takes the place of done, so a
  // run ends with one or the other, and the text after it is not delivered.
  cases.push_back({.name = "an error event",
                   .turns = {Turn().Text("Hel").Error("model overloaded").Text("never")},
                   .events = {ev.Text("Hel"), ev.Error("stream error: proxy stream error: model overloaded")},
                   .requests = {{user}}});

  // The line breaks of the body are removed and nothing is put in their place, which is why "one"
  // and "line" run together in the expected message.
  cases.push_back({.name = "status 500 with a two-line body",
                   .turns = {RelayTurn::Status(500, "line one\nline two\n")},
                   .events = {ev.Error("stream error: proxy returned HTTP 500: line oneline two")},
                   .requests = {{user}}});

  // The text alone is 1,048,576 characters, so the line with the JSON around it is longer than 1
  // MiB. What came before it has already reached the page, and the run ends with an error.
  cases.push_back(
      {.name = "a line over 1 MiB",
       .turns = {Turn()
                     .Text("a")
                     .Raw(talvin::testing::EventLine({{"type", "text_delta"}, {"text", std::string(1 << 20, 'x')}}))
                     .Done()},
       .events = {ev.Text("a"), ev.Error("stream error: SSE scanner: token too long")},
       .requests = {{user}}});

  {
    // Not offered, and refused without asking when it comes anyway; a query beside it still runs.
    const std::string refusal = "this chat is read-only: run_mutation is not available, and no data was changed";
    // The refusal counts as a result and not as a user's refusal, so the run goes on to a second
    // request. The third call repeats the first and takes over its prepared text: its event has
    // the refusal as output, with "Error: " in front, and an empty error member. Error texts do
    // not get the note.
    cases.push_back({.name = "read-only: a run_mutation that comes anyway is refused without asking",
                     .turns = {Turn()
                                   .Call("m1", "run_mutation", kMutationInput)
                                   .Call("q1", "run_query", kQueryInput)
                                   .Call("m2", "run_mutation", kMutationInput)
                                   .Done(),
                               Turn().Done()},
                     .events = {ev.Start("m1", "run_mutation"), ev.Start("q1", "run_query"),
                                ev.Start("m2", "run_mutation"),
                                ev.Result("m1", "run_mutation", kMutationInput, "", refusal),
                                ev.Approval("q1", kQuerySql, "run_query"),
                                ev.Result("q1", "run_query", kQueryInput, kQueryResult),
                                ev.Result("m2", "run_mutation", kMutationInput, "Error: " + refusal), ev.Done()},
                     .requests = {{user},
                                  {user,
                                   AssistantMsg({{"m1", "run_mutation", kMutationInput},
                                                 {"q1", "run_query", kQueryInput},
                                                 {"m2", "run_mutation", kMutationInput}}),
                                   ToolMsg({{"m1", "Error: " + refusal},
                                            {"q1", Noted(kQueryResult)},
                                            {"m2", "Error: " + refusal}})}},
                     .read_only = true});
  }

  {
    // Takes the wording from the parser itself, so the case checks how the loop passes the message
    // on and not the message.
    const std::string parse_error = "failed to parse input: " + ParseSqlInput("SELECT 1").error().message();
    const std::string delete_input = R"({"sql":"DELETE FROM customers"})";
    // Approval comes before the input is checked: the first query is shown as raw text, approved,
    // and only then fails to parse. An unknown tool fails without asking. The DELETE is approved
    // but refused by its first keyword, so both customers remain. None of these errors stops the
    // run.
    cases.push_back(
        {.name = "inputs the tools refuse are errors for the model, and run nothing",
         .turns = {Turn()
                       .Call("q1", "run_query", "SELECT 1")
                       .Call("u1", "drop_table", R"({"table":"customers"})")
                       .Call("q2", "run_query", delete_input)
                       .Done(),
                   Turn().Done()},
         .events = {ev.Start("q1", "run_query"), ev.Start("u1", "drop_table"), ev.Start("q2", "run_query"),
                    ev.Approval("q1", "SELECT 1", "run_query"), ev.Result("q1", "run_query", "SELECT 1", "", parse_error),
                    ev.Result("u1", "drop_table", R"({"table":"customers"})", "", "unknown tool: drop_table"),
                    ev.Approval("q2", "DELETE FROM customers", "run_query"),
                    ev.Result("q2", "run_query", delete_input, "", kQueryKeywordError), ev.Done()},
         .requests = {{user},
                      {user,
                       AssistantMsg({{"q1", "run_query", "SELECT 1"},
                                     {"u1", "drop_table", R"({"table":"customers"})"},
                                     {"q2", "run_query", delete_input}}),
                       ToolMsg({{"q1", "Error: " + parse_error},
                                {"u1", "Error: unknown tool: drop_table"},
                                {"q2", "Error: " + kQueryKeywordError}})}}});
  }

  {
    // Two "sql" members: the statement shown for approval is the one that runs.
    const std::string twice = R"({"sql":"UPDATE customers SET note = 'x' WHERE id = 2","sql":"DELETE FROM customers WHERE id = 1"})";
    // The last of the two members counts. The page is shown the DELETE, and the database must
    // agree: one customer is left and Bo's note is still NULL.
    cases.push_back({.name = "what is shown for approval is what runs",
                     .turns = {Turn().Call("m1", "run_mutation", twice).Done(), Turn().Done()},
                     .events = {ev.Start("m1", "run_mutation"),
                                ev.Approval("m1", "DELETE FROM customers WHERE id = 1", "run_mutation"),
                                ev.Result("m1", "run_mutation", twice, kMutationResult), ev.Done()},
                     .requests = {{user},
                                  {user, AssistantMsg({{"m1", "run_mutation", twice}}),
                                   ToolMsg({{"m1", Noted(kMutationResult)}})}},
                     .customers = 1});
  }

  // A failed assertion inside RunCase leaves only that call, so the remaining cases still run.
  for (const LoopCase& c : cases) RunCase(c);
}

// A large query result reaches the page whole and the model cut to size, with the note.
TEST_F(AgentLoopTest, LargeResultIsCutForTheModelOnly) {
  // The padding makes each row longer than 200 bytes, so a hundred rows are enough to pass 20,000
  // bytes.
  const std::string input = R"({"sql":"SELECT n, printf('%0200d', n) AS pad FROM numbers"})";
  ScriptedRelay relay({Turn().Call("q", "run_query", input).Done(), Turn().Done()});
  ProxyClient proxy(relay.url(), "test-user");
  ApprovalManager approvals;
  Recorder recorder;
  AgentLoop loop(*db_, sessions_, approvals, key_, recorder.Emit(), proxy);
  base::LogCapture log;
  {
    // With an empty list of answers every approval is granted, so the query runs.
    User user(recorder, approvals, {}, [] {});
    loop.Run(base::Context::Background(), Request());
  }
  // Runs the same query directly, outside the loop, to learn the whole text that the page should
  // have received.
  auto full = ToolExecutor(shop_.adapter()).Execute(base::Context::Background(), "run_query", input);
  ASSERT_TRUE(full.ok());
  // Checks the premise of the test: with a small result nothing would be cut, and the comparisons
  // below would prove little.
  ASSERT_GT(full->size(), 20000u);
  const std::string cut = truncateQueryResultForLLM(*full);
  ASSERT_LT(cut.size(), full->size());

  const Events ev;
  const auto events = recorder.Rendered("s1");
  // The events are the start, the approval, the result and done, so the result is at index 2.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2], ev.Result("q", "run_query", input, *full));
  const auto requests = relay.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The note is added after the cut, so the shortening cannot remove it.
  EXPECT_EQ(MessagesOf(requests[1].json).back(), ToolMsg({{"q", Noted(cut)}}));
  // Both sizes are counted without the note.
  EXPECT_TRUE(log.Has(fmt::format("[AgentLoop] query result truncated for LLM: {}→{} bytes", full->size(), cut.size())));
}

// Runs that cannot start end with "chat:error" and never reach the relay.
TEST_F(AgentLoopTest, RunsThatCannotStart) {
  const std::string bad_cipher = "not:a:cipher";
  // Asks the cipher for its own message, so the test does not depend on the wording.
  const std::string decrypt_error = crypto::Decrypt(bad_cipher, key_).error().message();
  struct Case {
    std::string name;
    // A function and not a number, so that each connection is created only when its case comes up.
    std::function<int64_t()> connection;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no such connection", [] { return int64_t{999}; }, "connection 999 not found"},
      {"password that cannot be decrypted",
       [&] { return AddConnection("postgres", "shop", bad_cipher); }, "failed to decrypt password: " + decrypt_error},
      {"engine type nobody serves", [&] { return AddConnection("oracle", "shop", ""); },
       "failed to create adapter: unsupported database type \"oracle\": only postgres, mysql, and sqlite are "
       "supported"},
      {"store closed",
       [&] {
         // Closes the store that all the cases share, so this case must stay last: the earlier
         // ones still need to add connections.
         EXPECT_TRUE(db_->Close().ok());
         return connection_id_;
       },
       "failed to get connection: database is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay({Turn().Text("never").Done()});
    ProxyClient proxy(relay.url(), "test-user");
    ApprovalManager approvals;
    Recorder recorder;
    AgentLoop loop(*db_, sessions_, approvals, key_, recorder.Emit(), proxy);
    ChatRequest request = Request();
    // Evaluated before the log capture starts, so the captured lines belong to the run alone.
    request.connection_id = c.connection();
    base::LogCapture log;
    loop.Run(base::Context::Background(), request);
    // The error must be the only event: no start, no text and no done after it.
    EXPECT_EQ(recorder.Rendered("s1"), std::vector<std::string>{Events().Error(c.message)});
    EXPECT_EQ(relay.RequestCount(), 0u);
    // No adapter was opened in these cases, so none may be reported as closed.
    EXPECT_FALSE(log.Contains("closing DB adapter"));
  }
}

TEST_F(AgentLoopTest, AdapterThatCannotOpen) {
  ScriptedRelay relay({Turn().Done()});
  ProxyClient proxy(relay.url(), "test-user");
  ApprovalManager approvals;
  Recorder recorder;
  AgentLoop loop(*db_, sessions_, approvals, key_, recorder.Emit(), proxy);
  // The folders do not exist, and SQLite creates a missing file but not a missing folder, so
  // opening fails.
  const std::string missing = home_.path() + "/no/such/folder/shop.db";
  ChatRequest request = Request();
  request.connection_id = AddConnection("sqlite", missing, "");
  loop.Run(base::Context::Background(), request);
  db::ConnectionParams params;
  params.type = "sqlite";
  params.database = missing;
  // Opens the same path without the loop to get the adapter's own error text, which must appear
  // behind the loop's prefix.
  auto direct = db::CreateAdapter(params, "");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(recorder.Rendered("s1"),
            std::vector<std::string>{Events().Error("failed to create adapter: " + direct.error().message())});
  EXPECT_EQ(relay.RequestCount(), 0u);
}

// Stopping a chat whose server accepts the connection and never answers ends the connect at once: the run
// ends with done, as every stopped run does, not with the connect time-out's error.
TEST_F(AgentLoopTest, StoppingAChatThatIsStillConnecting) {
  db::testing::SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  ScriptedRelay relay({Turn().Done()});
  ProxyClient proxy(relay.url(), "test-user");
  ApprovalManager approvals;
  Recorder recorder;
  AgentLoop loop(*db_, sessions_, approvals, key_, recorder.Emit(), proxy);
  // The connection points at the silent listener's port, so the run stays in the connect until it
  // is cancelled.
  store::ConnectionInput input{.name = "Silent", .type = "postgres", .host = "127.0.0.1", .port = silent.port(),
                               .database = "shop", .username = "u"};
  auto created = db_->Create(input, "");
  ASSERT_TRUE(created.ok()) << created.error().message();
  ChatRequest request = Request();
  request.connection_id = created->id;

  base::LogCapture log;
  auto run = base::WithCancel(base::Context::Background());
  // Cancels from a second thread, because Run blocks this one. It first waits for the log line
  // written before the adapter is created, so the cancel cannot come before the run has reached
  // that step.
  std::thread stopper([&] {
    while (!log.Has("[AgentLoop] step 2: creating DB adapter")) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // well inside the connect
    run.cancel();
  });
  loop.Run(run.ctx, request);
  stopper.join();
  EXPECT_EQ(recorder.Rendered("s1"), std::vector<std::string>{Events().Done()});
  // The reason for the broken connect goes only to the log; the page just sees the run end.
  EXPECT_TRUE(log.Contains("[AgentLoop] adapter creation cancelled: "));
  EXPECT_EQ(relay.RequestCount(), 0u);
}

// An exception inside the run is caught at its top: one "chat:error", the adapter closed, nothing after.
TEST_F(AgentLoopTest, ExceptionInsideTheRunIsRecovered) {
  // The events stand for three moments: before the approval, while it is announced, and after the
  // statement has run. The tool_result round must stay last, because it changes Bo's note and the
  // earlier rounds check that the note is still NULL.
  for (std::string throw_on : {"chat:tool_start", "chat:approval_request", "chat:tool_result"}) {
    SCOPED_TRACE(throw_on);
    ScriptedRelay relay({Turn().Call("m1", "run_mutation", kMutationInput).Done(), Turn().Done()});
    ProxyClient proxy(relay.url(), "test-user");
    ApprovalManager approvals;
    Recorder recorder;
    // Must be set before the run starts, since the name is written without taking the recorder's
    // lock.
    recorder.ThrowOn(throw_on);
    AgentLoop loop(*db_, sessions_, approvals, key_, recorder.Emit(), proxy);
    std::vector<std::string> reported;  // what went to the crash-report client
    loop.SetFailureReporter([&](std::string_view description) { reported.emplace_back(description); });
    base::LogCapture log;
    {
      // A throw while announcing the approval withdraws it: there is nothing left to answer.
      std::vector<Answer> answers;
      // The default answer would try to resolve an approval that has been withdrawn, and the
      // User's own check would then fail.
      if (throw_on == "chat:approval_request") answers = {Answer::kIgnore};
      User user(recorder, approvals, answers, [] {});
      loop.Run(base::Context::Background(), Request());
    }
    const auto events = recorder.Rendered("s1");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Events().Error("emit exploded"));
    // Counts both kinds of final event together, so a done beside the error would be noticed as
    // well.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.starts_with("chat:error") || e.starts_with("chat:done"); }),
              1);
    EXPECT_TRUE(log.Has("[AgentLoop] PANIC recovered: emit exploded"));
    EXPECT_EQ(reported, std::vector<std::string>{"emit exploded"});
    EXPECT_TRUE(log.Has("[AgentLoop] closing DB adapter for sessionId=s1"));
    // The exception must also end the conversation: the second turn is scripted but never asked
    // for.
    EXPECT_EQ(relay.RequestCount(), 1u);
    // A throw before the approval was settled never runs the statement.
    if (throw_on != "chat:tool_result") {
      // In the remaining round the exception comes after the statement was approved and had run,
      // so the note has changed there and is not checked.
      EXPECT_EQ(shop_.Scalar("SELECT note FROM customers WHERE id = 2"), "");
    }
  }
}

// Several runs at once on one loop: each session gets exactly its own events, and each relay request
// carries only its own conversation.
THREADED_TEST_F(AgentLoopTest, ConcurrentRunsKeepTheirEventsApart) {
  constexpr int kRuns = 4;
  std::vector<std::string> systems;
  std::vector<RelayTurn> turns;
  std::vector<std::string> sessions;
  for (int i = 0; i < kRuns; ++i) {
    sessions.push_back("session-" + std::to_string(i));
    // Each run attaches a different table, so its system prompt tells the relay whose turn it is.
    std::vector<std::string> tables = {i % 2 ? "numbers" : "customers", "t" + std::to_string(i)};
    // The second table name makes the prompts differ: runs 0 and 2 both attach customers, but one
    // adds t0 and the other t2. The same lists are built again below when the runs start and must
    // stay equal to these.
    systems.push_back(BuildSystemPrompt(base::Context::Background(), "sqlite", false, tables, *shop_.adapter()));
    // Doubled braces stand for single ones in a format string, so run 2 gets {"sql":"SELECT 2 AS
    // run"}. Each run therefore has a result that can be told from the others.
    const std::string input = fmt::format(R"({{"sql":"SELECT {} AS run"}})", i);
    // Both turns of a run wait for the same prompt: the run's first request gets the tool call,
    // its second the closing text.
    turns.push_back(Turn().Text("run " + std::to_string(i)).Call("q", "run_query", input).Done().MatchSystem(systems[i]));
    turns.push_back(Turn().Text("bye " + std::to_string(i)).Done().MatchSystem(systems[i]));
  }
  ScriptedRelay relay(turns);
  ProxyClient proxy(relay.url(), "test-user");
  ApprovalManager approvals;
  Recorder recorder;
  AgentLoop loop(*db_, sessions_, approvals, key_, recorder.Emit(), proxy);
  {
    // One user answers the approvals of all the runs, in whatever order they arrive. Every one is
    // granted, so the mixed order does not matter.
    User user(recorder, approvals, {}, [] {});
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i) {
      std::vector<std::string> tables = {i % 2 ? "numbers" : "customers", "t" + std::to_string(i)};
      // The index and the table list are copied into the thread, because both change or end with
      // the round of the loop while the thread may still be starting.
      threads.emplace_back([&, i, tables] { loop.Run(base::Context::Background(), Request(false, sessions[i], tables)); });
    }
    // The runs must be over before the user goes, since a run that waits for an approval needs the
    // user's thread to answer it.
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(sessions[i]);
    const Events ev{.session = sessions[i]};
    const std::string input = fmt::format(R"({{"sql":"SELECT {} AS run"}})", i);
    const std::string result = fmt::format(R"({{"rows":[{{"run":{}}}],"rowCount":1,"truncated":false,"success":true,"columns":["run"]}})", i);
    EXPECT_EQ(recorder.Rendered(sessions[i]),
              (std::vector<std::string>{ev.Text("run " + std::to_string(i)), ev.Start("q", "run_query"),
                                        ev.Approval("q", fmt::format("SELECT {} AS run", i), "run_query"),
                                        ev.Result("q", "run_query", input, result), ev.Text("bye " + std::to_string(i)),
                                        ev.Done()}));
  }
  // Each run has six events, 24 in all. The comparison by session cannot see an event with a
  // foreign session identifier, but this total would.
  EXPECT_EQ(recorder.All().size(), static_cast<size_t>(kRuns) * 6);
  const auto requests = relay.Requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kRuns) * 2);
  for (const auto& r : requests) {
    // Requests of different runs arrive mixed, so the system prompt tells which run each belongs
    // to; its position in the list is the run's number.
    const auto at = std::find(systems.begin(), systems.end(), r.json.at("system").get<std::string>());
    ASSERT_NE(at, systems.end());
    const int i = static_cast<int>(at - systems.begin());
    const auto messages = MessagesOf(r.json);
    // A run's first request holds only the question. The second adds the call and its result,
    // which must carry this run's own number.
    if (messages.size() > 1) {
      const std::string result = fmt::format(R"({{"rows":[{{"run":{}}}],"rowCount":1,"truncated":false,"success":true,"columns":["run"]}})", i);
      EXPECT_EQ(messages.back(), ToolMsg({{"q", Noted(result)}}));
    }
  }
}

}  // namespace
}  // namespace talvin::agent
