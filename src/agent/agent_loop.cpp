/*
 * Runs one chat request against a database connection as a bounded loop of model steps. A run
 * loads and decrypts the connection, opens an adapter, then streams a model reply, gathers the
 * tool calls in it, settles them in order and feeds the answers back through the history until a
 * step brings no calls. AgentLoop holds the long-lived services, while the changing state of a run
 * lives in a ChatTurn made for that run. Progress goes out as chat events, each carrying the
 * session and run identifiers, and the final one is either done or error.
 */
#include "agent/agent_loop.hpp"

#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "agent/system_prompt.hpp"
#include "agent/tools.hpp"
#include "base/format.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "crypto/connection_string_cipher.hpp"
#include "crypto/password_cipher.hpp"
#include "db/factory.hpp"
#include "db/sql_text.hpp"

namespace talvin::agent {

namespace {

// Goes behind each non-empty successful result in the model's copy, after any truncation, so it is
// not cut off.
constexpr std::string_view kResultNote =
    " [Rendered in UI. Respond only if there's an error or non-obvious insight.]";

// What the model and the page are told when a read-only chat receives a data change anyway.
constexpr std::string_view kReadOnlyRefusal =
    "this chat is read-only: run_mutation is not available, and no data was changed";

// A tool call as the stream assembles it.
struct ToolCallAccum {
  std::string id;
  std::string name;
  // Deltas joined in arrival order; used when the done event brings no input.
  std::string inputBuf;
  // Full input from the done event; when not empty it replaces the joined deltas.
  std::string inputFinal;
};

// A call ready to be settled: a relay call whose glued input held several objects has become
// several of these, each with its own identifier.
struct expandedToolCall {
  std::string id;
  std::string name;
  std::string input;
};

// Copies the connection string as it stands, so it must be decrypted before this is called. The
// password is not part of it and goes to the adapter separately.
db::ConnectionParams ParamsOf(const store::Connection& c) {
  return {.type = c.type, .host = c.host, .port = c.port, .database = c.database, .username = c.username,
          .connection_string = c.connection_string};
}

bool NeedsApproval(std::string_view tool) { return tool == "run_query" || tool == "run_mutation"; }

}  // namespace

// The state of one run: its request, its adapter, and whether its last event has gone out.
class ChatTurn {
 public:
  // Keeps references only, so the loop, context and request must outlive the turn.
  ChatTurn(const AgentLoop& loop, const base::Context& ctx, const ChatRequest& request)
      : loop_(loop), ctx_(ctx), request_(request) {}

  // Lets no exception from the turn itself reach the caller: it becomes an error event, unless the
  // last event is already out. The adapter is closed afterwards on both paths, so the page hears
  // the end of the run before a slow close.
  void Run() {
    base::Logf("[AgentLoop] Run: sessionId={} connectionId={} messages={} contextTables={}", request_.session_id,
               request_.connection_id, request_.messages.size(), base::FormatList(request_.context_tables));
    try {
      RunTurn();
    } catch (const std::exception& e) {
      Recover(e.what());
    } catch (...) {
      Recover("unknown exception");
    }
    CloseAdapter();
  }

 private:
  // ---- events

  void Emit(std::string_view event, base::JsonWriter& w) { loop_.emit(event, w.text()); }

  // Starts an event body with the two identifiers and leaves the object open; the caller adds its
  // members and must call EndObject.
  base::JsonWriter Payload() {
    base::JsonWriter w;
    w.BeginObject().Member("sessionId", request_.session_id).Member("runId", request_.run_id);
    return w;
  }

  void EmitTextDelta(const std::string& text) {
    auto w = Payload();
    w.Member("text", text).EndObject();
    Emit("chat:text_delta", w);
  }

  void EmitToolStart(const std::string& id, const std::string& name) {
    auto w = Payload();
    w.Member("toolCallId", id).Member("toolName", name).EndObject();
    Emit("chat:tool_start", w);
  }

  void EmitUsage(const StreamEvent& ev) {
    auto w = Payload();
    w.Member("inputTokens", ev.input_tokens).Member("outputTokens", ev.output_tokens);
    w.Member("contextWindow", ev.context_window).EndObject();
    Emit("chat:usage", w);
  }

  void EmitApprovalRequest(const std::string& call_id, const expandedToolCall& call, const std::string& query) {
    auto w = Payload();
    w.Member("callId", call_id).Member("toolCallId", call.id).Member("query", query);
    w.Member("toolName", call.name).EndObject();
    Emit("chat:approval_request", w);
  }

  void EmitToolResult(const expandedToolCall& call, const std::string& output, const std::string& error) {
    auto w = Payload();
    w.Member("toolCallId", call.id).Member("toolName", call.name).Member("input", call.input);
    w.Member("output", output).Member("error", error).EndObject();
    Emit("chat:tool_result", w);
  }

  // The last event of the run. Nothing is emitted after it, whatever happens next.
  void EmitDone() {
    // Set before sending: if the send throws, Recover sees the flag and does not follow up with a
    // second final event.
    ended_ = true;
    auto w = Payload();
    w.EndObject();
    Emit("chat:done", w);
  }

  void EmitError(const std::string& message) {
    ended_ = true;
    auto w = Payload();
    w.Member("message", message).EndObject();
    Emit("chat:error", w);
  }

  // Last stop for an exception from the turn. The report hook is optional, and what it throws is
  // swallowed so that it cannot keep the error event from going out.
  void Recover(const std::string& description) {
    if (loop_.reportFailure) {
      try {
        loop_.reportFailure(description);
      } catch (...) {
      }
    }
    base::Logf("[AgentLoop] PANIC recovered: {}", description);
    if (ended_) return;
    try {
      EmitError(description);
    } catch (...) {
      base::Logf("[AgentLoop] PANIC recovered: the error event could not be sent");
    }
  }

  void CloseAdapter() {
    if (!adapter_) return;
    base::Logf("[AgentLoop] closing DB adapter for sessionId={}", request_.session_id);
    try {
      (void)adapter_->Close();
    } catch (const std::exception& e) {
      base::Logf("[AgentLoop] PANIC recovered: {}", e.what());
    } catch (...) {
      base::Logf("[AgentLoop] PANIC recovered: unknown exception");
    }
    adapter_.reset();
  }

  // ---- the run

  void RunTurn() {
    base::Logf("[AgentLoop] step 1: loading connection {}", request_.connection_id);
    // Two layers: a failed lookup is an error, while a lookup that worked but found nothing gives
    // an empty optional. Both end the run, with different messages.
    auto record = loop_.localDB.Get(request_.connection_id);
    if (!record) {
      base::Logf("[AgentLoop] failed to get connection: {}", record.error());
      EmitError(fmt::format("failed to get connection: {}", record.error()));
      return;
    }
    if (!*record) {
      base::Logf("[AgentLoop] connection {} not found", request_.connection_id);
      EmitError(fmt::format("connection {} not found", request_.connection_id));
      return;
    }
    store::Connection& conn = **record;
    base::Logf("[AgentLoop] connection loaded: name={} type={} host={} port={} database={}", base::Quote(conn.name),
               conn.type, conn.host, conn.port, conn.database);
    auto conn_string = crypto::OpenConnectionString(conn.connection_string, loop_.cryptoKey);
    if (!conn_string) {
      base::Logf("[AgentLoop] failed to decrypt connection string: {}", conn_string.error());
      EmitError(fmt::format("failed to decrypt connection string: {}", conn_string.error()));
      return;
    }
    conn.connection_string = std::move(*conn_string);
    std::string password;
    // Without a stored password the adapter is given an empty one, and Decrypt is not called.
    if (!conn.password_key.empty()) {
      auto plain = crypto::Decrypt(conn.password_key, loop_.cryptoKey);
      if (!plain) {
        base::Logf("[AgentLoop] failed to decrypt password: {}", plain.error());
        EmitError(fmt::format("failed to decrypt password: {}", plain.error()));
        return;
      }
      password = std::move(*plain);
      base::Logf("[AgentLoop] password decrypted OK");
    }

    base::Logf("[AgentLoop] step 2: creating DB adapter");
    // The run's context reaches the connect, so stopping the chat ends a connect that hangs.
    auto adapter = db::CreateAdapter(ctx_, ParamsOf(conn), password);
    // Stopping the chat is not a failure: a cancelled connect ends with done, and this test must
    // come before the general error branch.
    if (!adapter && ctx_.Err()) {
      base::Logf("[AgentLoop] adapter creation cancelled: {}", adapter.error());
      EmitDone();
      return;
    }
    if (!adapter) {
      base::Logf("[AgentLoop] failed to create adapter: {}", adapter.error());
      EmitError(fmt::format("failed to create adapter: {}", adapter.error()));
      return;
    }
    adapter_ = std::move(*adapter);
    base::Logf("[AgentLoop] DB adapter ready");

    // Needs the open adapter, and is built once; the same prompt serves each step of the run.
    system_ = BuildSystemPrompt(ctx_, conn.type, request_.read_only, request_.context_tables, *adapter_);

    base::Logf("[AgentLoop] step 4: using proxy LLM client");
    base::Logf("[AgentLoop] LLM client ready");
    ToolExecutor executor(adapter_);
    history_ = request_.messages;

    // Using up the steps is no error: like a break, it falls through to the done event. Only
    // kRunEnded skips that, because RunStep has then already sent the last event.
    for (int step = 1; step <= kMaxAgentSteps; ++step) {
      auto next = RunStep(step, executor);
      if (next == StepEnd::kRunEnded) return;
      if (next == StepEnd::kLeaveLoop) break;
    }
    base::Logf("[AgentLoop] chat complete sessionId={}", request_.session_id);
    EmitDone();
  }

  // With kNextStep the history holds new results for the model, with kLeaveLoop RunTurn still has
  // to send done, and with kRunEnded the final event is already out.
  enum class StepEnd { kNextStep, kLeaveLoop, kRunEnded };

  StepEnd RunStep(int step, const ToolExecutor& executor) {
    base::Logf("[AgentLoop] === agentic step {} (history={} messages) ===", step, history_.size());
    // Cleared together, because index_ holds positions in calls_.
    calls_.clear();
    index_.clear();
    const std::vector<ToolDef> tools = GetToolDefs(request_.read_only);

    // The callback runs inside the relay client; an exception must not unwind through it. It is kept,
    // the stream is stopped, and the exception is raised again here.
    base::CancelableContext stream = base::WithCancel(ctx_);
    std::exception_ptr failure;
    auto status = loop_.proxyClient.Stream(stream.ctx, system_, history_, tools, [&](const StreamEvent& ev) {
      // The client may still deliver events after the cancel; they are dropped so the first
      // exception is the one raised.
      if (failure) return;
      try {
        OnStreamEvent(ev);
      } catch (...) {
        failure = std::current_exception();
        stream.cancel();
      }
    });
    stream.cancel();
    // Comes before the status check: the cancel made in the callback can turn up there as a stream
    // error and would hide the real cause.
    if (failure) std::rethrow_exception(failure);

    if (!status) {
      // Asks the run's own context, as stream.ctx has been cancelled above in any case.
      if (ctx_.Done()) {
        base::Logf("[AgentLoop] stream cancelled at step {}", step);
        EmitDone();
      } else {
        base::Logf("[AgentLoop] stream error at step {}: {}", step, status.error());
        EmitError(fmt::format("stream error: {}", status.error()));
      }
      return StepEnd::kRunEnded;
    }

    base::Logf("[AgentLoop] step {} stream complete: {} tool call(s)", step, calls_.size());
    if (calls_.empty()) {
      base::Logf("[AgentLoop] no tool calls — agentic loop complete");
      return StepEnd::kLeaveLoop;
    }

    // Split before the assistant message is built, so that the identifiers in it match those in
    // the results.
    std::vector<expandedToolCall> expanded = Expand();
    AgentMessage assistant;
    assistant.role = "assistant";
    for (const auto& call : expanded) assistant.tool_calls.push_back({call.id, call.name, call.input});
    history_.push_back(std::move(assistant));

    AgentMessage results;
    results.role = "tool";
    const bool refused = Settle(expanded, executor, results);

    if (ctx_.Done()) {
      base::Logf("[AgentLoop] context cancelled after tool execution — stopping agent loop");
      return StepEnd::kLeaveLoop;
    }
    if (refused) {
      base::Logf("[AgentLoop] user rejected approval — stopping agent loop");
      return StepEnd::kLeaveLoop;
    }
    history_.push_back(std::move(results));
    return StepEnd::kNextStep;
  }

  void OnStreamEvent(const StreamEvent& ev) {
    if (ev.type == "text_delta") {
      EmitTextDelta(ev.text);
    } else if (ev.type == "tool_call_start") {
      base::Logf("[AgentLoop] tool_call_start: id={} name={}", ev.tool_call_id, base::Quote(ev.tool_name));
      ToolCallAccum fresh;
      fresh.id = ev.tool_call_id;
      fresh.name = ev.tool_name;
      // A repeated start for an identifier begins the call afresh in its old place and drops the
      // input joined so far.
      if (auto it = index_.find(ev.tool_call_id); it != index_.end()) {
        calls_[it->second] = std::move(fresh);
      } else {
        index_.emplace(ev.tool_call_id, calls_.size());
        calls_.push_back(std::move(fresh));
      }
      EmitToolStart(ev.tool_call_id, ev.tool_name);
    } else if (ev.type == "tool_call_delta") {
      if (auto it = index_.find(ev.tool_call_id); it != index_.end()) calls_[it->second].inputBuf += ev.input_delta;
    } else if (ev.type == "tool_call_done") {
      auto it = index_.find(ev.tool_call_id);
      if (it == index_.end()) return;
      ToolCallAccum& call = calls_[it->second];
      call.inputFinal = ev.tool_input;
      // The name from the start event wins; this one only fills a gap.
      if (call.name.empty()) call.name = ev.tool_name;
      base::Logf("[AgentLoop] tool_call_done: id={} name={} input={}", call.id, base::Quote(call.name),
                 base::Quote(ev.tool_input));
    } else if (ev.type == "usage") {
      EmitUsage(ev);
    }
  }

  // The calls of the step in the order the relay started them, glued inputs split into one call each.
  std::vector<expandedToolCall> Expand() {
    std::vector<expandedToolCall> out;
    for (const ToolCallAccum& call : calls_) {
      if (call.name.empty()) {
        base::Logf("[AgentLoop] skipping malformed tool call id={} (no name)", call.id);
        continue;
      }
      const std::string& input = call.inputFinal.empty() ? call.inputBuf : call.inputFinal;
      // Gives at least one piece, so a call without input still becomes one call. For call c1 with
      // input {"a":1}{"a":2} the results are c1 with {"a":1} and c1_part1 with {"a":2}.
      std::vector<std::string> pieces = splitConcatenatedJSON(input);
      for (size_t k = 0; k < pieces.size(); ++k) {
        std::string id = k == 0 ? call.id : fmt::format("{}_part{}", call.id, k);
        // The page heard of the first piece when the stream started the call; the later ones are
        // announced here, before their results.
        if (k > 0) EmitToolStart(id, call.name);
        base::Logf("[AgentLoop] expanded tool call: id={} name={} input={}", id, base::Quote(call.name),
                   base::Quote(pieces[k]));
        out.push_back({std::move(id), call.name, std::move(pieces[k])});
      }
    }
    return out;
  }

  // Settles the calls in order, filling `results`; true when the user refused one of them.
  bool Settle(const std::vector<expandedToolCall>& calls, const ToolExecutor& executor, AgentMessage& results) {
    // Answers of this step by tool name and exact input text. A call the user refused is not
    // entered, so an identical one later in the step asks again.
    std::map<std::pair<std::string, std::string>, std::string> seen;
    bool refused = false;
    for (const expandedToolCall& call : calls) {
      auto key = std::make_pair(call.name, call.input);
      // Checked before approval and execution, so a repeated query is neither asked about nor run
      // twice. The repeat still gets a result under its own identifier.
      if (auto it = seen.find(key); it != seen.end()) {
        base::Logf("[AgentLoop] dedup: skipping duplicate tool call id={} name={} (same input as prior call)",
                   call.id, base::Quote(call.name));
        results.tool_results.push_back({call.id, it->second});
        EmitToolResult(call, it->second, "");
        continue;
      }
      if (request_.read_only && call.name == "run_mutation") {
        // The model was not offered this tool; a read-only chat never changes data, so nobody is asked.
        base::Logf("[AgentLoop] refusing run_mutation in a read-only chat: id={}", call.id);
        Settled(call, "Error: " + std::string(kReadOnlyRefusal), results, seen, "", std::string(kReadOnlyRefusal));
        continue;
      }
      // A refusal does not cut the step short: the remaining calls are still settled, and the
      // caller ends the loop afterwards. The refused call gets no entry in results, which the
      // caller then discards.
      if (NeedsApproval(call.name) && !Approve(call)) {
        base::Logf("[AgentLoop] emitting tool_result for denied approval: sessionId={} toolCallId={} toolName={}",
                   request_.session_id, call.id, call.name);
        EmitToolResult(call, "", "skipped by user");
        refused = true;
        continue;
      }

      base::Logf("[AgentLoop] executing tool={} id={}", base::Quote(call.name), call.id);
      auto result = executor.Execute(ctx_, call.name, call.input);
      std::string for_model;
      if (!result) {
        const std::string& message = result.error().message();
        base::Logf("[AgentLoop] WARNING: tool={} id={} failed: {}", base::Quote(call.name), call.id, message);
        if (NeedsApproval(call.name)) {
          base::Logf("[AgentLoop] WARNING: failed SQL input for id={}: {}", call.id,
                     base::Quote(db::MaskSecrets(call.input)));
        }
        // A tool failure does not end the run; the model reads the message and can react in the
        // next step.
        for_model = "Error: " + message;
        Settled(call, for_model, results, seen, "", message);
        continue;
      }
      base::Logf("[AgentLoop] tool={} OK result_len={}", base::Quote(call.name), result->size());
      for_model = *result;
      if (call.name == "run_query") {
        // Only the model's copy is shortened; the page gets the whole result below.
        for_model = truncateQueryResultForLLM(*result);
        if (for_model.size() < result->size()) {
          base::Logf("[AgentLoop] query result truncated for LLM: {}→{} bytes", result->size(), for_model.size());
        }
      }
      if (!for_model.empty()) for_model += kResultNote;
      Settled(call, for_model, results, seen, *result, "");
    }
    return refused;
  }

  // A call that ran (or failed): remember what the model read for it, answer it, and tell the page.
  void Settled(const expandedToolCall& call, const std::string& for_model, AgentMessage& results,
               std::map<std::pair<std::string, std::string>, std::string>& seen, const std::string& output,
               const std::string& error) {
    seen[{call.name, call.input}] = for_model;
    results.tool_results.push_back({call.id, for_model});
    EmitToolResult(call, output, error);
  }

  // Announces the call and waits for the user's decision.
  bool Approve(const expandedToolCall& call) {
    std::string query = call.input;
    // Shows the bare SQL when the input can be parsed and holds some; otherwise the user sees the
    // raw input.
    if (auto sql = ParseSqlInput(call.input); sql && !sql->empty()) query = std::move(*sql);
    auto call_id = base::NewUUID();
    // Ends the whole run: the exception passes through Settle and RunTurn to Run, which sends the
    // error event.
    if (!call_id) throw std::runtime_error(base::Wrap("make approval id", call_id.error()).message());
    base::Logf("[AgentLoop] approval required: tool={} callId={} sql={}", base::Quote(call.name), *call_id,
               base::Quote(db::MaskSecrets(query)));
    // The approval is pending before the page hears of it, so an answer can never arrive too early.
    const bool approved = loop_.approvalMgr.Request(ctx_, *call_id,
                                                    [&] { EmitApprovalRequest(*call_id, call, query); });
    base::Logf("[AgentLoop] approval result: callId={} approved={}", *call_id, approved);
    return approved;
  }

  const AgentLoop& loop_;
  const base::Context& ctx_;
  const ChatRequest& request_;
  db::AdapterPtr adapter_;
  bool ended_ = false;
  std::string system_;
  std::vector<AgentMessage> history_;
  std::vector<ToolCallAccum> calls_;                 // in the order the relay started them
  std::unordered_map<std::string, size_t> index_;    // call identifier -> position in calls_
};

AgentLoop::AgentLoop(store::LocalDB& localDB, db::SessionManager& sessionMgr, ApprovalManager& approvalMgr,
                     const std::string& cryptoKey, EmitFunc emit, const ProxyClient& proxyClient)
    : localDB(localDB),
      sessionMgr(sessionMgr),
      approvalMgr(approvalMgr),
      cryptoKey(cryptoKey),
      emit(std::move(emit)),
      proxyClient(proxyClient) {}

// Blocks until the run is over and its adapter closed; the outcome is told through events, not a
// return value. It can be const because each call keeps its state in its own turn.
void AgentLoop::Run(const base::Context& ctx, const ChatRequest& request) const {
  ChatTurn turn(*this, ctx, request);
  turn.Run();
}

}  // namespace talvin::agent
