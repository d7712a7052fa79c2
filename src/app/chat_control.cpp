// The bound operations that start and stop chat turns and deliver the user's decisions on pending calls.
#include <thread>

#include "app/app.hpp"
#include "base/format.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"

namespace talvin::app {

using base::Logf;

void App::StartChat(const agent::ChatRequest& req) {
  Logf("[App] StartChat: sessionId={} connectionId={} contextTables={} messages={}", req.session_id,
       req.connection_id, base::FormatList(req.context_tables), req.messages.size());
  WaitUntilStarted();
  if (!agentLoop) {
    // Without a store there is no connection to talk about: say so the way every turn ends.
    base::JsonWriter w;
    w.BeginObject().Member("sessionId", req.session_id).Member("message", kNoLocalDB).EndObject();
    if (ctx != nullptr) ctx->EmitEvent("chat:error", w.text());
    return;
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
  std::thread([this, turn, req, token] {
    agentLoop->Run(turn.ctx, req);
    {
      std::lock_guard lock(chatCancelsMu);
      if (auto it = chat_tokens_.find(req.session_id); it != chat_tokens_.end() && it->second == token) {
        chat_tokens_.erase(it);
        chatCancels.erase(req.session_id);
      }
    }
    turn.cancel();
    std::lock_guard lock(turns_mu_);
    if (--running_turns_ == 0) turns_cv_.notify_all();
  }).detach();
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
