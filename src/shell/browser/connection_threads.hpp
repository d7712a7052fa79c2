// ConnectionThreads: the HTTP server's task queue, one thread per connection.
//
// cpp-httplib hands every accepted connection to a task queue; its own is a fixed pool, where one slow
// bound call or one open event stream holds a worker and the next request waits behind it. Here every
// connection runs on a thread of its own, up to `limit` at once. A connection beyond that still gets a
// short-lived thread, marked as overflow (OverflowConnection() is true on it), so the server answers it
// 503 at once and closes it instead of queueing it forever; once `limit` overflow threads are busy too, the
// accepting thread answers the next one itself.
//
// Finished threads are joined on the next accepted connection; shutdown() joins every thread still
// running (the server calls it after it stopped accepting), so nothing is left behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace talvin::shell::browser {

// Counters that outlive the queue (cpp-httplib owns and deletes the queue itself).
struct ConnectionStats {
  std::atomic<size_t> open{0};      // connections served right now (not counting overflow)
  std::atomic<size_t> overflow{0};  // connections answered 503 since start
};

class ConnectionThreads : public httplib::TaskQueue {
 public:
  ConnectionThreads(size_t limit, std::shared_ptr<ConnectionStats> stats);
  ~ConnectionThreads() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  // True on a thread that serves a connection beyond the limit.
  static bool OverflowConnection();

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void Start(std::function<void()> fn, bool overflow);
  static void RunInline(const std::function<void()>& fn);  // as an overflow connection, on this thread
  void ReapFinished();  // with mu_ held

  const size_t limit_;
  std::shared_ptr<ConnectionStats> stats_;
  std::mutex mu_;
  std::list<std::unique_ptr<Worker>> workers_;  // guarded by mu_
  size_t running_ = 0;                          // normal workers not yet done; guarded by mu_
  size_t overflow_running_ = 0;                 // overflow workers not yet done; guarded by mu_
};

}  // namespace talvin::shell::browser
