// AgentLoop: one chat turn of the assistant, from the conversation the user has just extended to the final
// answer.
//
// Run opens an adapter of its own for the chat's connection, builds the system prompt, and then repeats up
// to ten steps: stream one model turn from the relay (text goes to the page as it arrives), gather the
// tool calls, ask the user before every query or data change and wait for the decision, execute the calls,
// and feed the results back to the model. Everything the page sees arrives through `emit` as "chat:*"
// events whose JSON payloads carry the request's sessionId and runId; every run ends with exactly one "chat:done" or
// "chat:error" and emits nothing after it. The adapter is closed however the run ends, and an exception
// inside the run is caught at its top and reported as "chat:error".
//
// One AgentLoop serves every run; it holds references to long-lived objects owned by the application and
// never changes after construction. Run executes on the caller's thread and blocks it (the stream, the
// approvals); several runs may execute at once on different threads. `emit` is called from every run's
// thread and must accept concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/approval.hpp"
#include "agent/messages.hpp"
#include "agent/proxy_client.hpp"
#include "base/context.hpp"
#include "db/session_manager.hpp"
#include "store/local_db.hpp"

namespace talvin::agent {

// The argument of StartChat, handed unchanged to Run. The page sends the keys sessionId, connectionId,
// messages, contextTables and readOnly.
struct ChatRequest {
  std::string session_id;               // routes every event; keys the running chat
  int64_t connection_id = 0;            // the stored connection the chat is about
  std::vector<AgentMessage> messages;   // oldest first, ending with the user's new message
  std::vector<std::string> context_tables;  // tables whose columns go into the system prompt
  bool read_only = false;               // run_mutation is neither offered nor mentioned
  // Tells this turn's events apart from those of an earlier turn of the same chat that is still winding
  // down: every event carries it as `runId`. The page names its turns; StartChat makes one when it does not.
  std::string run_id;
};

// Sends one event to the page: its name and its payload, a JSON object text.
using EmitFunc = std::function<void(std::string_view event, std::string payload_json)>;

// The most model turns one run streams.
inline constexpr int kMaxAgentSteps = 10;

class AgentLoop {
 public:
  AgentLoop(store::LocalDB& localDB, db::SessionManager& sessionMgr, ApprovalManager& approvalMgr,
            const std::string& cryptoKey, EmitFunc emit, const ProxyClient& proxyClient);
  AgentLoop(const AgentLoop&) = delete;
  AgentLoop& operator=(const AgentLoop&) = delete;

  // Runs one chat turn; cancelling `ctx` stops it (the run then ends with "chat:done").
  void Run(const base::Context& ctx, const ChatRequest& request) const;

  // Where a run reports an unexpected failure it caught (the crash-report client), with the failure's
  // description. Set once, before the first run; none by default.
  void SetFailureReporter(std::function<void(std::string_view)> report) { reportFailure = std::move(report); }

 private:
  friend class ChatTurn;

  store::LocalDB& localDB;
  db::SessionManager& sessionMgr;  // held for the application; a run opens its own adapter
  ApprovalManager& approvalMgr;
  const std::string& cryptoKey;
  EmitFunc emit;
  const ProxyClient& proxyClient;
  std::function<void(std::string_view)> reportFailure;
};

}  // namespace talvin::agent
