// Context: cancellation and deadlines for blocking work, in the manner of Go's context package.
//
// A Context is a cheap handle (shared state). Background() never ends. WithCancel/WithTimeout/WithDeadline
// derive a child that ends when its cancel function is called, its deadline passes, or its parent ends;
// Err() then reports "context canceled" or "context deadline exceeded" with the matching ErrorKind.
//
// OnCancel(callback) lets blocking calls be interrupted (PQcancel, KILL QUERY, sqlite3_interrupt,
// curl_multi_wakeup): the callback runs once, on the thread that ends the context (or at once, on the
// caller's thread, when the context has ended already). The returned registration removes the callback when
// destroyed and, if the callback is running on another thread at that moment, waits for it to finish, so the
// resource the callback touches may be freed right after the registration goes away.
//
// Thread-safe: every method may be called from any thread. Deadlines are served by one timer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace talvin::base {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

Error CanceledError();
Error DeadlineExceededError();

namespace internal {
struct ContextState;
}

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<internal::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }

  // Removes the callback (waiting for it if it runs on another thread right now).
  void Reset();

 private:
  std::shared_ptr<internal::ContextState> state_;
  uint64_t id_ = 0;
};

struct CancelableContext;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Why the context ended; nullopt while it is live.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without one; zero or less once passed).
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context ends or `timeout` passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends. Never returns for Background().
  void Wait() const;

  // Runs `callback` once when the context ends (see the file comment).
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> callback) const;

 private:
  friend struct CancelableContext;
  friend CancelableContext WithCancel(const Context& parent);
  friend CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline);

  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;  // null for Background()
};

// A derived context and the function that cancels it. Calling cancel more than once is harmless; callers
// should always call it when the work is over, so the parent forgets the child.
struct CancelableContext {
  Context ctx;
  std::function<void()> cancel;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline);
CancelableContext WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace talvin::base
