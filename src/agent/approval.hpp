// ApprovalManager: where a chat run waits for the user's decision on a query or data change.
//
// The agent loop calls Request with a fresh call identifier and blocks until the user decides (Resolve,
// called by the bound operation that delivers the decision), the time limit passes (five minutes unless
// the constructor says otherwise), or the run's context is cancelled. Only an explicit approval returns
// true.
//
// Each pending approval has a one-place decision slot. The first decision put into it counts; a second
// decision for the same call, or one that arrives after the wait has ended but before the entry is gone,
// is dropped without blocking the caller. `mu` guards `pending` only and is never held while a decision
// is handed over or while a caller waits.
//
// Thread-safe: any number of runs may wait at once, each under its own identifier, while other threads
// resolve.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/context.hpp"
#include "base/result.hpp"

namespace talvin::agent {

class ApprovalManager {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::minutes(5);

  explicit ApprovalManager(std::chrono::milliseconds timeout = kDefaultTimeout) : timeout_(timeout) {}
  ApprovalManager(const ApprovalManager&) = delete;
  ApprovalManager& operator=(const ApprovalManager&) = delete;

  // Waits for the decision on `callId`: true when approved; false on refusal, time-out or cancellation.
  bool Request(const base::Context& ctx, const std::string& callId);

  // The same, calling `on_filed` once the approval is pending and before waiting, so that a decision that
  // follows the announcement made in `on_filed` always finds it.
  bool Request(const base::Context& ctx, const std::string& callId, const std::function<void()>& on_filed);

  // Hands the decision to the Request waiting under `callId`; "no pending approval: <callId>" when none is.
  base::Status Resolve(const std::string& callId, bool approved);

 private:
  struct Slot;

  const std::chrono::milliseconds timeout_;
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending;
};

}  // namespace talvin::agent
