/*
 * Passes published events to each subscriber through a queue of its own. Publish formats an event
 * once and appends it to the open queues with room for it; Next waits on one queue and drains it.
 * Where both locks are held, the hub's is taken before the subscriber's, and new code must keep
 * that order.
 */
#include "shell/browser/event_hub.hpp"

#include <algorithm>

#include "base/log.hpp"

namespace talvin::shell::browser {

Subscriber::Wait Subscriber::Next(std::chrono::milliseconds timeout, std::string& out) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  // Queued frames go before the closed state, so events waiting when the hub closes are still
  // delivered and kClosed follows on the next call.
  if (!queue_.empty()) {
    for (auto& frame : queue_) out += frame;
    queue_.clear();
    queued_bytes_ = 0;
    return Wait::kEvents;
  }
  return closed_ ? Wait::kClosed : Wait::kTimeout;
}

std::string EventHub::Frame(std::string_view name, std::string_view payload_json) {
  std::string frame;
  frame.reserve(name.size() + payload_json.size() + 16);
  frame += "event: ";
  for (char c : name) frame += (c == '\n' || c == '\r') ? ' ' : c;
  frame += "\ndata: ";
  if (payload_json.empty()) {
    frame += "null";
  } else {
    // A line break would end the data field early. In valid JSON a raw one stands only between
    // tokens, so a space keeps the meaning.
    for (char c : payload_json) frame += (c == '\n' || c == '\r') ? ' ' : c;
  }
  frame += "\n\n";
  return frame;
}

std::shared_ptr<Subscriber> EventHub::Subscribe() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto s = std::make_shared<Subscriber>();
  subscribers_.push_back(s);
  return s;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  {
    std::lock_guard lock(mu_);
    std::erase(subscribers_, subscriber);
  }
  std::lock_guard lock(subscriber->mu_);
  subscriber->closed_ = true;
  subscriber->queue_.clear();
  subscriber->queued_bytes_ = 0;
}

void EventHub::Publish(std::string_view name, std::string_view payload_json) {
  const std::string frame = Frame(name, payload_json);
  std::lock_guard lock(mu_);
  for (auto& s : subscribers_) {
    std::lock_guard sub_lock(s->mu_);
    if (s->closed_) continue;
    // Bounds the memory held for a client that stopped reading; its stream is ended rather than
    // continued with events missing.
    if (s->queued_bytes_ + frame.size() > kMaxQueuedBytes) {
      base::Logf("[Serve] event stream client is not reading; closing its stream");
      s->closed_ = true;
      s->queue_.clear();
      s->queued_bytes_ = 0;
    } else {
      s->queue_.push_back(frame);
      s->queued_bytes_ += frame.size();
    }
    s->cv_.notify_all();
  }
}

void EventHub::Close() {
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The copy lets mu_ go before the subscribers are locked; closed_ is already set, so nobody
    // can subscribe after it is taken.
    subscribers = subscribers_;
  }
  for (auto& s : subscribers) {
    std::lock_guard sub_lock(s->mu_);
    s->closed_ = true;
    s->cv_.notify_all();
  }
}

size_t EventHub::ClientCount() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

}  // namespace talvin::shell::browser
