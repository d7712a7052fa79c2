// EventHub: fans the backend's events out to every connected event-stream client.
//
// Publish appends one event to every subscriber's queue under a single lock, so all clients see the same
// events in the same (emission) order. Each subscriber is drained by the thread that serves its stream.
// A subscriber whose queue grows past a sane bound (a client that stopped reading) is cut off rather than
// silently losing events in the middle. Close() ends every stream, for shutdown.
//
// Thread-safe: Publish, Subscribe, Close and the Subscriber methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talvin::shell::browser {

class EventHub;

class Subscriber {
 public:
  enum class Wait { kEvents, kTimeout, kClosed };

  // Waits up to `timeout` for events; on kEvents, `out` receives the framed stream text of every queued
  // event ("event: NAME\ndata: JSON\n\n" each), in order.
  Wait Next(std::chrono::milliseconds timeout, std::string& out);

 private:
  friend class EventHub;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // framed events
  size_t queued_bytes_ = 0;
  bool closed_ = false;
};

class EventHub {
 public:
  static constexpr size_t kMaxQueuedBytes = 64u << 20;

  // A new subscriber, or nullptr after Close().
  std::shared_ptr<Subscriber> Subscribe();
  void Unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

  // Delivers one event to every subscriber. The payload is one JSON value; line breaks (possible only as
  // white space between JSON tokens) become blanks, so the data stays on one line.
  void Publish(std::string_view name, std::string_view payload_json);

  // Ends every stream; later subscriptions are refused.
  void Close();

  size_t ClientCount() const;

  // The framed text of one event.
  static std::string Frame(std::string_view name, std::string_view payload_json);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;  // guarded by mu_
  bool closed_ = false;                                   // guarded by mu_
};

}  // namespace talvin::shell::browser
