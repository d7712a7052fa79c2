/*
 * Starts a thread per connection and counts normal and overflow threads apart. enqueue joins
 * finished threads, then picks a normal thread, an overflow thread or the calling thread by the
 * two counters; Start raises the counter and launches the thread. A finishing thread lowers its
 * counter and sets done, but stays in workers_ until a later enqueue or shutdown joins it.
 */
#include "shell/browser/connection_threads.hpp"

#include <utility>

#include "base/log.hpp"

namespace talvin::shell::browser {

namespace {
thread_local bool overflow_connection = false;
}  // namespace

// A limit of 0 is raised to 1, since otherwise no connection could be served normally.
ConnectionThreads::ConnectionThreads(size_t limit, std::shared_ptr<ConnectionStats> stats)
    : limit_(limit == 0 ? 1 : limit), stats_(std::move(stats)) {}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

bool ConnectionThreads::OverflowConnection() { return overflow_connection; }

void ConnectionThreads::enqueue(std::function<void()> fn) {
  bool overflow = false;
  {
    std::lock_guard lock(mu_);
    ReapFinished();
    // With a limit of 2 and nothing finishing, connections 1 and 2 run as normal, 3 and 4 as
    // overflow, and 5 on the calling thread.
    if (running_ >= limit_) {
      overflow = true;
      if (overflow_running_ >= limit_) {
        // Even the overflow threads are busy: answer on the accepting thread. It reads one request head
        // (bounded by the read time-out) and writes a short 503, so accepting stalls only that long.
        stats_->overflow.fetch_add(1);
        RunInline(fn);
        return;
      }
    }
  }
  if (overflow) stats_->overflow.fetch_add(1);
  Start(std::move(fn), overflow);
}

void ConnectionThreads::RunInline(const std::function<void()>& fn) {
  overflow_connection = true;
  fn();
  overflow_connection = false;
}

void ConnectionThreads::Start(std::function<void()> fn, bool overflow) {
  // Shared rather than moved into the thread, so the task is still here to run inline when no
  // thread can be started.
  auto task = std::make_shared<std::function<void()>>(std::move(fn));
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  // A worker needs mu_ to finish, so even a very short connection cannot set done before it is
  // listed in workers_.
  std::unique_lock lock(mu_);
  auto finish = [this, overflow] {  // with mu_ held
    if (overflow) {
      --overflow_running_;
    } else {
      --running_;
      stats_->open.fetch_sub(1);
    }
  };
  if (overflow) {
    ++overflow_running_;
  } else {
    ++running_;
    stats_->open.fetch_add(1);
  }
  try {
    w->thread = std::thread([this, w, overflow, task, finish] {
      overflow_connection = overflow;
      try {
        (*task)();
      } catch (const std::exception& e) {
        base::Logf("[Serve] connection failed: {}", e.what());
      } catch (...) {
        base::Logf("[Serve] connection failed");
      }
      std::lock_guard done_lock(mu_);
      finish();
      w->done = true;
    });
  } catch (const std::system_error& e) {
    // No thread to be had: answer this connection 503 right here, so its socket is still closed.
    base::Logf("[Serve] cannot start a connection thread: {}", e.what());
    finish();
    lock.unlock();
    stats_->overflow.fetch_add(1);
    RunInline(*task);
    return;
  }
  workers_.push_back(std::move(worker));
}

void ConnectionThreads::ReapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // done is set under mu_, which is held here, so a worker seen as done has already released the
    // lock and joining it cannot deadlock.
    if ((*it)->done) {
      (*it)->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ConnectionThreads::shutdown() {
  std::list<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mu_);
    // The list is emptied under the lock but joined without it, because running threads need mu_
    // to finish. A second call, as from the destructor, finds nothing left to join.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w->thread.joinable()) w->thread.join();
  }
}

}  // namespace talvin::shell::browser
