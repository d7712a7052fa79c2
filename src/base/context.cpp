/*
 * Implements cancellation as a tree of shared states, where each state ends at most once and
 * passes its error down to its children. End is reached from the cancel function, from an ending
 * parent or from the single timer thread. It wakes the waiters, runs the registered callbacks and
 * then ends the children. Children and queued deadlines are held weakly, so neither list keeps a
 * context alive. A context without a state is the background one, which never ends.
 */
#include "base/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace talvin::base {

Error CanceledError() { return Error(std::string(kContextCanceled), ErrorKind::kCanceled); }
Error DeadlineExceededError() {
  return Error(std::string(kContextDeadlineExceeded), ErrorKind::kDeadlineExceeded);
}

namespace internal {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;  // effective: min(own, parent's)
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::thread::id> running;  // callbacks being run right now
  uint64_t next_id = 1;
  std::vector<std::weak_ptr<ContextState>> children;

  // The first reason wins; later calls return at once. Callbacks and children are taken out under
  // the lock but run without it, so a callback may query this context without deadlock.
  void End(const Error& why) {
    std::map<uint64_t, std::function<void()>> to_run;
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = why;
      to_run.swap(callbacks);
      kids.swap(children);
      // Marked before the lock is released, so a Reset that no longer finds its callback in
      // callbacks finds it here and can wait for it.
      for (const auto& [id, cb] : to_run) running.emplace(id, std::this_thread::get_id());
    }
    cv.notify_all();
    for (auto& [id, cb] : to_run) {
      try {
        cb();
      } catch (...) {
        // A cancel hook must not take the cancelling thread down with it.
      }
      {
        std::lock_guard lock(mu);
        running.erase(id);
      }
      // Wakes a Reset that waits for this callback to finish.
      cv.notify_all();
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->End(why);
    }
  }

  // Checking done and adding the child happen under one lock, so a concurrent End either finds the
  // child in the list or is noticed here.
  void AddChild(const std::shared_ptr<ContextState>& kid) {
    std::optional<Error> already;
    {
      std::lock_guard lock(mu);
      if (done) {
        already = err;
      } else {
        // Keeps a long-lived parent from collecting an entry for every short-lived child.
        std::erase_if(children, [](const auto& w) { return w.expired(); });
        children.push_back(kid);
      }
    }
    if (already) kid->End(*already);
  }
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* timer = new DeadlineTimer();  // never destroyed: contexts may outlive static teardown
    return *timer;
  }

  void Add(Clock::time_point when, const std::shared_ptr<ContextState>& state) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, state);
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    // The new deadline may be earlier than the one the loop is sleeping towards.
    cv_.notify_one();
  }

 private:
  // Looks at the earliest entry again after every wait, which covers spurious wake-ups and newly
  // added earlier deadlines.
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto state = first->second.lock();
      queue_.erase(first);
      if (!state) continue;
      // Callbacks run inside End and may create contexts with deadlines, which needs mu_ in Add.
      // They run on this one thread, so a slow callback delays the deadlines behind it.
      lock.unlock();
      state->End(DeadlineExceededError());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> queue_;
  bool started_ = false;
};

}  // namespace
}  // namespace internal

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    // May block until the callback registered here before has finished.
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

// Called from a thread other than the one ending the context, this returns only when the callback
// can no longer run or has finished, so what it captured may then be destroyed.
void CancelRegistration::Reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id_) == 0) {
    auto running_on = [&]() -> std::optional<std::thread::id> {
      auto it = state_->running.find(id_);
      if (it == state_->running.end()) return std::nullopt;
      return it->second;
    };
    auto on = running_on();
    // A callback that drops its own registration would otherwise wait for itself forever.
    if (on && *on != std::this_thread::get_id()) {
      state_->cv.wait(lock, [&] { return !running_on().has_value(); });
    }
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Clock::duration> Context::Remaining() const {
  auto deadline = Deadline();
  if (!deadline) return std::nullopt;
  // Negative once the deadline has passed.
  return *deadline - Clock::now();
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  // True when the context has ended, even before the call; false on timeout.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

CancelRegistration Context::OnCancel(std::function<void()> callback) const {
  if (!state_) return {};
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancelRegistration(state_, id);
    }
  }
  // The context has already ended, so the callback runs on the calling thread before this returns.
  // Unlike in End, an exception from it reaches the caller.
  callback();
  return {};
}

CancelableContext WithCancel(const Context& parent) {
  auto state = std::make_shared<internal::ContextState>();
  if (parent.state_) {
    state->deadline = parent.Deadline();
    parent.state_->AddChild(state);
  }
  // The cancel function does not keep the state alive; once the state is gone, calling it does
  // nothing.
  std::weak_ptr<internal::ContextState> weak = state;
  return {Context(state), [weak] {
            if (auto s = weak.lock()) s->End(CanceledError());
          }};
}

CancelableContext WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto result = WithCancel(parent);
  auto& state = result.ctx.state_;
  bool sooner;
  {
    std::lock_guard lock(state->mu);
    // With a parent deadline in 10 s, asking for 30 s keeps the 10 s and queues nothing; asking
    // for 5 s replaces it.
    sooner = !state->deadline || deadline < *state->deadline;
    if (sooner) state->deadline = deadline;
  }
  if (sooner) {
    // A deadline already reached, such as a zero timeout, ends the context before the caller
    // receives it, without going through the timer thread.
    if (deadline <= Clock::now()) {
      state->End(DeadlineExceededError());
    } else {
      internal::DeadlineTimer::Get().Add(deadline, state);
    }
  }
  return result;
}

CancelableContext WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

}  // namespace talvin::base
