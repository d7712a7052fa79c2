// StallingRelay: a loopback TCP relay in front of a real server, for tests of what the program does when the
// server stops answering halfway. Every connection it accepts is joined to a new connection to the target
// and bytes pass both ways unchanged, until a chunk from the client matches `stall`: from then on that
// connection stays open and nothing more passes in either direction (the server never hears the chunk).
// The destructor (or Close) closes every connection, which frees whoever still waits on one.
//
// Thread-safe: one thread accepts, one thread serves each connection.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>

namespace talvin::testing {

class StallingRelay {
 public:
  StallingRelay(int target_port, std::function<bool(std::string_view client_bytes)> stall);
  ~StallingRelay();
  StallingRelay(const StallingRelay&) = delete;
  StallingRelay& operator=(const StallingRelay&) = delete;

  int port() const { return port_; }
  // Connections held so far.
  int stalled() const { return stalled_.load(); }
  void Close();

 private:
  void Accept();
  void Serve(int client);

  const int target_port_;
  const std::function<bool(std::string_view)> stall_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<int> stalled_{0};
  std::mutex mu_;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace talvin::testing
