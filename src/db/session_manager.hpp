// SessionManager: the table of open sessions, each an adapter filed under its session identifier.
//
// The manager owns every adapter in it; an adapter leaves only through Close or CloseAll, which close it.
// Store, Get, Close and CloseAll may run on any thread at the same time. Each single-key step is atomic
// (Close takes the entry out in one step, so of two racing Close calls exactly one gets the adapter), and
// adapters are closed outside the lock, so a slow close never holds up other sessions.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/result.hpp"
#include "db/adapter.hpp"

namespace talvin::db {

class SessionManager {
 public:
  SessionManager() = default;
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Files `adapter` under `id`, replacing (without closing) any adapter filed there before.
  void Store(const std::string& id, AdapterPtr adapter);
  // The adapter filed under `id`, or nullptr.
  AdapterPtr Get(const std::string& id) const;
  // Removes the session and closes its adapter, returning what closing returns; "session <id> not found"
  // when there is none.
  base::Status Close(const std::string& id);
  // Closes and removes every session; failures are logged and the walk goes on.
  void CloseAll();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, AdapterPtr> sessions_;
};

}  // namespace talvin::db
