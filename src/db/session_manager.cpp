/*
 * Keeps adapters as shared pointers in a mutex-guarded map; both closing paths move entries out
 * under the lock, then call the adapters' own Close after releasing it.
 */
#include "db/session_manager.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"

namespace talvin::db {

void SessionManager::Store(const std::string& id, AdapterPtr adapter) {
  {
    std::lock_guard lock(mu_);
    sessions_.insert_or_assign(id, std::move(adapter));
  }
  base::Logf("[SessionManager] Stored session {}", id);
}

// The returned copy shares ownership, so the adapter object outlives its removal here, though
// another thread may already have closed it.
AdapterPtr SessionManager::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

base::Status SessionManager::Close(const std::string& id) {
  AdapterPtr adapter;
  {
    std::lock_guard lock(mu_);
    auto node = sessions_.extract(id);
    if (node.empty()) return base::Errorf("session {} not found", id);
    adapter = std::move(node.mapped());
  }
  base::Logf("[SessionManager] Closed session {}", id);
  // An entry stored with a null adapter counts as found and closes as Ok.
  return adapter ? adapter->Close() : base::Ok();
}

void SessionManager::CloseAll() {
  std::vector<std::pair<std::string, AdapterPtr>> taken;
  {
    // Sessions stored once this lock is released stay open: only the entries taken here are
    // closed.
    std::lock_guard lock(mu_);
    taken.reserve(sessions_.size());
    for (auto& entry : sessions_) taken.emplace_back(entry.first, std::move(entry.second));
    sessions_.clear();
  }
  for (auto& [id, adapter] : taken) {
    if (!adapter) continue;
    if (auto status = adapter->Close(); !status) {
      base::Logf("[SessionManager] Error closing session {}: {}", id, status.error());
    }
  }
  base::Logf("[SessionManager] All sessions closed");
}

}  // namespace talvin::db
