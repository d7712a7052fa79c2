#include "agent/curl_pool.hpp"

#include <mutex>
#include <vector>

namespace talvin::agent {
namespace {

// Idle slots kept for reuse; more than this many at once are closed when handed back.
constexpr size_t kMaxIdleSlots = 8;

struct ShareLocks {
  std::mutex mu[CURL_LOCK_DATA_LAST];
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->mu[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) { static_cast<ShareLocks*>(user)->mu[data].unlock(); }

struct CurlGlobals {
  CURLSH* share = nullptr;
  std::mutex mu;  // guards idle
  std::vector<CurlSlot*> idle;
};

// Built once, never torn down: a transfer may still run on some thread while static objects are destroyed.
CurlGlobals& Globals() {
  static CurlGlobals* globals = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* g = new CurlGlobals();
    auto* locks = new ShareLocks();
    g->share = curl_share_init();
    if (g->share) {
      curl_share_setopt(g->share, CURLSHOPT_LOCKFUNC, LockShare);
      curl_share_setopt(g->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
      curl_share_setopt(g->share, CURLSHOPT_USERDATA, locks);
      curl_share_setopt(g->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(g->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return g;
  }();
  return *globals;
}

void DestroySlot(CurlSlot* slot) {
  if (!slot) return;
  if (slot->easy) curl_easy_cleanup(slot->easy);
  if (slot->multi) curl_multi_cleanup(slot->multi);
  delete slot;
}

CurlSlot* NewSlot() {
  auto* slot = new CurlSlot();
  slot->multi = curl_multi_init();
  slot->easy = curl_easy_init();
  if (!slot->multi || !slot->easy) {
    DestroySlot(slot);
    return nullptr;
  }
  return slot;
}

}  // namespace

CURLSH* SharedCurlCache() { return Globals().share; }

CurlLease::CurlLease() {
  auto& g = Globals();
  {
    std::lock_guard lock(g.mu);
    if (!g.idle.empty()) {
      slot_ = g.idle.back();
      g.idle.pop_back();
    }
  }
  if (!slot_) slot_ = NewSlot();
  if (slot_) curl_easy_reset(slot_->easy);
}

CurlLease::~CurlLease() {
  if (!slot_) return;
  // Drop what the last transfer left behind (its completion message, its callbacks and buffers) before
  // another call can borrow the slot.
  int queued = 0;
  while (curl_multi_info_read(slot_->multi, &queued) != nullptr) {
  }
  curl_easy_reset(slot_->easy);
  auto& g = Globals();
  {
    std::lock_guard lock(g.mu);
    if (g.idle.size() < kMaxIdleSlots) {
      g.idle.push_back(slot_);
      slot_ = nullptr;
    }
  }
  DestroySlot(slot_);
}

}  // namespace talvin::agent
