#include "agent/approval.hpp"

#include <condition_variable>
#include <optional>

#include "base/log.hpp"

namespace talvin::agent {

// The one-place hand-over between Resolve and the waiting Request. It is closed by whichever comes first:
// a decision, the cancellation of the run or the time-out; later decisions are refused at once.
struct ApprovalManager::Slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> decision;
  bool closed = false;

  // False when the slot was closed already (the decision is dropped).
  bool Put(bool approved) {
    std::lock_guard lock(m);
    if (closed) return false;
    decision = approved;
    closed = true;
    cv.notify_all();
    return true;
  }

  void Close() {
    std::lock_guard lock(m);
    closed = true;
    cv.notify_all();
  }
};

bool ApprovalManager::Request(const base::Context& ctx, const std::string& callId) {
  return Request(ctx, callId, [] {});
}

bool ApprovalManager::Request(const base::Context& ctx, const std::string& callId,
                              const std::function<void()>& on_filed) {
  base::Logf("[Approval] Request: waiting for user decision callId={}", callId);
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu);
    pending[callId] = slot;
  }
  // On every way out (an exception from on_filed included) the entry goes, unless a newer Request for the
  // same identifier has replaced it.
  struct Unfile {
    ApprovalManager* self;
    const std::string& id;
    const std::shared_ptr<Slot>& slot;
    ~Unfile() {
      slot->Close();
      std::lock_guard lock(self->mu);
      auto it = self->pending.find(id);
      if (it != self->pending.end() && it->second == slot) self->pending.erase(it);
    }
  } unfile{this, callId, slot};

  on_filed();

  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  bool cancelled = false;
  base::CancelRegistration on_cancel = ctx.OnCancel([slot, &cancelled] {
    std::lock_guard lock(slot->m);
    if (slot->closed) return;
    cancelled = true;
    slot->closed = true;
    slot->cv.notify_all();
  });

  std::optional<bool> decision;
  bool timed_out = false;
  {
    std::unique_lock lock(slot->m);
    if (!slot->cv.wait_until(lock, deadline, [&] { return slot->closed; })) {
      slot->closed = true;
      timed_out = true;
    }
    decision = slot->decision;
  }
  on_cancel.Reset();

  if (decision) {
    base::Logf("[Approval] Request: resolved callId={} approved={}", callId, *decision);
    return *decision;
  }
  if (timed_out) {
    base::Logf("[Approval] Request: timed out callId={} (5 min)", callId);
  } else if (cancelled) {
    base::Logf("[Approval] Request: context cancelled callId={}", callId);
  }
  return false;
}

base::Status ApprovalManager::Resolve(const std::string& callId, bool approved) {
  base::Logf("[Approval] Resolve: callId={} approved={}", callId, approved);
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu);
    if (auto it = pending.find(callId); it != pending.end()) slot = it->second;
  }
  if (!slot || !slot->Put(approved)) {
    base::Logf("[Approval] Resolve: no pending request for callId={}", callId);
    return base::Error("no pending approval: " + callId);
  }
  return base::Ok();
}

}  // namespace talvin::agent
