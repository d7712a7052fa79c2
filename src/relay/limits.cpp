/*
 * Limits each installation's request rate with a token bucket and caps concurrent streams, both
 * per installation and overall. One mutex guards all the counters; a stream's share is returned
 * when its slot is destroyed.
 */
#include "relay/limits.hpp"

#include <algorithm>
#include <cmath>

namespace talvin::relay {

namespace {
// Past this many remembered installations, the buckets that have refilled are dropped.
constexpr size_t kMaxBuckets = 10'000;
}  // namespace

std::optional<int> Limits::TakeRequest(const std::string& installation, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const double per_second = options_.requests_per_minute / 60.0;
  auto [it, fresh] = buckets_.try_emplace(installation, Bucket{options_.burst, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.updated).count();
    // Refills for the time passed, up to the burst size. A now earlier than the last update adds
    // nothing instead of taking tokens away.
    b.tokens = std::min(options_.burst, b.tokens + std::max(0.0, elapsed) * per_second);
    b.updated = now;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    if (buckets_.size() > kMaxBuckets) {
      // Forget the buckets that have refilled completely: they hold nothing a new one would not.
      std::erase_if(buckets_, [&](const auto& entry) {
        const double idle = std::chrono::duration<double>(now - entry.second.updated).count();
        return entry.first != installation && entry.second.tokens + idle * per_second >= options_.burst;
      });
    }
    return std::nullopt;
  }
  // Whole seconds until one token is available, at least 1: with 30 requests a minute and 0.25
  // tokens left, 0.75 / 0.5 = 1.5 rounds up to 2.
  return std::max(1, static_cast<int>(std::ceil((1.0 - b.tokens) / per_second)));
}

Limits::Acquired Limits::AcquireStream(const std::string& installation) {
  std::lock_guard lock(mu_);
  if (streams_total_ >= options_.streams_total) return {nullptr, Refusal::kTotal};
  size_t& mine = streams_[installation];
  if (mine >= options_.streams_per_installation) return {nullptr, Refusal::kInstallation};
  ++mine;
  ++streams_total_;
  return {std::make_unique<StreamSlot>(this, installation), Refusal::kTotal};
}

// Takes the mutex itself, so a slot must not be destroyed while it is held, nor outlive its
// Limits.
Limits::StreamSlot::~StreamSlot() {
  std::lock_guard lock(limits_->mu_);
  --limits_->streams_total_;
  if (auto it = limits_->streams_.find(installation_); it != limits_->streams_.end() && --it->second == 0) {
    limits_->streams_.erase(it);
  }
}

}  // namespace talvin::relay
