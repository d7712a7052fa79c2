// RecordingShell: a headless shell that keeps every event the application asks it to deliver, for tests
// that watch chat turns the way a page would. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell.hpp"

namespace talvin::app {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

// A shell that keeps every event it is asked to deliver.
class RecordingShell : public HeadlessShell {
 public:
  void EmitEvent(std::string_view name, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), nlohmann::json::parse(payload)});
    cv_.notify_all();
  }

  // Waits until an event of `session` named `name` has arrived `count` times.
  bool WaitFor(const std::string& session, const std::string& name, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CountLocked(session, name) >= count; });
  }

  // The names of `session`'s events, in order.
  std::vector<std::string> Names(const std::string& session) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.payload.value("sessionId", "") == session) out.push_back(e.name);
    }
    return out;
  }

  // The last event of `session` named `name` (null payload when there is none).
  RecordedEvent Last(const std::string& session, const std::string& name) {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->name == name && it->payload.value("sessionId", "") == session) return *it;
    }
    return {};
  }

 private:
  size_t CountLocked(const std::string& session, const std::string& name) const {
    size_t n = 0;
    for (const auto& e : events_) n += e.name == name && e.payload.value("sessionId", "") == session;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

}  // namespace talvin::app
