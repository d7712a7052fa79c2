// The bound operations that start and stop chat turns and deliver the user's decisions on pending calls.
#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/format.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"

namespace talvin::app {

using base::Logf;

namespace {

// The page names its turns; a caller that does not gets a fresh identifier, so every event still carries
// one.
std::string RunIdFor(const agent::ChatRequest& req) {
  if (!req.run_id.empty()) return req.run_id;
  if (auto id = base::NewUUID()) return *id;
  static std::atomic<uint64_t> next{0};
  return fmt::format("run-{}", ++next);
}

}  // namespace

void App::StartChat(const agent::ChatRequest& request) {
  Logf("[App] StartChat: sessionId={} connectionId={} contextTables={} messages={}", request.session_id,
       request.connection_id, base::FormatList(request.context_tables), request.messages.size());
  agent::ChatRequest req = request;
  req.run_id = RunIdFor(request);
  WaitUntilStarted();
  if (!agentLoop) {
    // Without a store there is no connection to talk about: say so the way every turn ends.
    EmitChatError(req.session_id, req.run_id, kNoLocalDB);
    return;
  }
  if (relay_) {
    // The relay inside this process answers only with a model: without one, say in one sentence how to
    // configure it instead of an HTTP error from the relay.
    auto model = ResolveModel(root_.ctx);
    if (!model || !*model) {
      const std::string message = model ? std::string(relay::kNoModelConfigured) : "model settings: " + model.error().message();
      Logf("[App] StartChat: no model: {}", message);
      EmitChatError(req.session_id, req.run_id, message);
      return;
    }
  }
  {
    // Once shutdown has begun, the objects a turn uses are about to go away: no new turn starts.
    std::lock_guard lock(turns_mu_);
    if (shutting_down_) {
      Logf("[App] StartChat: shutting down, turn not started");
      return;
    }
    ++running_turns_;
  }
  auto turn = base::WithCancel(root_.ctx);
  auto token = std::make_shared<int>(0);  // tells this turn's entry apart from a newer one's
  {
    std::lock_guard lock(chatCancelsMu);
    if (auto it = chatCancels.find(req.session_id); it != chatCancels.end()) it->second();
    chatCancels[req.session_id] = [cancel = turn.cancel, token] { cancel(); };
    chat_tokens_[req.session_id] = token;
  }
  // What a turn does when it is over, or when its thread could not be started.
  auto finish = [this, turn, session = req.session_id, token] {
    {
      std::lock_guard lock(chatCancelsMu);
      if (auto it = chat_tokens_.find(session); it != chat_tokens_.end() && it->second == token) {
        chat_tokens_.erase(it);
        chatCancels.erase(session);
      }
    }
    turn.cancel();
    std::lock_guard lock(turns_mu_);
    if (--running_turns_ == 0) turns_cv_.notify_all();
  };
  try {
    std::thread([this, turn, req, finish] {
      agentLoop->Run(turn.ctx, req);
      finish();
    }).detach();
  } catch (const std::system_error& e) {
    Logf("[App] StartChat: cannot start the turn: {}", e.what());
    finish();
    EmitChatError(req.session_id, req.run_id, fmt::format("cannot start the chat: {}", e.what()));
  }
}

void App::EmitChatError(const std::string& session_id, const std::string& run_id, std::string_view message) {
  base::JsonWriter w;
  w.BeginObject().Member("sessionId", session_id).Member("runId", run_id).Member("message", message).EndObject();
  Emit("chat:error", w.text());
}

void App::StopChat(const std::string& session_id) {
  Logf("[App] StopChat: sessionId={}", session_id);
  std::function<void()> cancel;
  {
    std::lock_guard lock(chatCancelsMu);
    if (auto it = chatCancels.find(session_id); it != chatCancels.end()) {
      cancel = std::move(it->second);
      chatCancels.erase(it);
      chat_tokens_.erase(session_id);
    }
  }
  if (cancel) cancel();
}

base::Status App::SubmitApproval(const std::string& call_id, bool approved) {
  Logf("[App] SubmitApproval: callId={} approved={}", call_id, approved);
  WaitUntilStarted();
  auto st = approvalMgr->Resolve(call_id, approved);
  if (!st) Logf("[App] SubmitApproval: error: {}", st.error());
  return st;
}

}  // namespace talvin::app
