// The MySQL adapter's connection pool, and the interruption of running statements.
//
// Connections are opened on demand and handed to one call at a time; at most kMaxIdle of them are kept
// open between calls. An idle connection whose socket shows the server has gone is dropped instead of
// reused. A call marks its connection busy for its whole length (CallGuard); when the call's context ends,
// the killer thread sends "KILL QUERY <id>" from a side connection, and sends it again every
// kKillRetry while the same call is still running (a kill that reaches the server before the statement
// starts is forgotten by the server). A kill is only ever sent while the call it is meant for runs: the
// call ends under the connection's lock, which the killer holds while it sends.
//
// Close() refuses new calls, kills the running statements and closes the idle connections; a connection
// in use is closed when its call gives it back.
//
// Internal to src/db/mysql/. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "db/mysql/mysql_options.hpp"

namespace talvin::db::mysql_internal {

class ConnectionPool;

class Connection {
 public:
  explicit Connection(MYSQL* mysql);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MYSQL* handle() const { return mysql_; }
  unsigned long thread_id() const { return thread_id_; }

  // The session's own transaction access mode (SET SESSION TRANSACTION READ ONLY/WRITE) once a read-only
  // call has read it; what that call puts back when it ends. Touched only by the call holding the connection.
  std::optional<bool> session_read_only() const { return session_read_only_; }
  void set_session_read_only(bool read_only) { session_read_only_ = read_only; }

 private:
  friend class ConnectionPool;
  friend class CallGuard;

  MYSQL* mysql_;
  unsigned long thread_id_;
  std::optional<bool> session_read_only_;
  std::mutex mu_;  // guards the call state below; held by the killer while it sends a kill
  uint64_t call_ = 0;
  bool busy_ = false;
  bool killed_ = false;
};

class ConnectionPool {
 public:
  static constexpr size_t kMaxIdle = 2;
  static constexpr std::chrono::milliseconds kKillRetry{250};

  // Every connection opened gives up after `connect_timeout`.
  ConnectionPool(ConnectOptions options, std::chrono::milliseconds connect_timeout);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  const ConnectOptions& options() const { return options_; }

  // A connection for one call: an idle one, or a new one. The connect time-out and `ctx` bound the connect.
  // Fails with "database is closed" after Close(), or with the client's connect error.
  base::Result<std::shared_ptr<Connection>> Acquire(const base::Context& ctx);
  // Gives a connection back; `reusable` is false when the call saw a broken connection.
  void Release(std::shared_ptr<Connection> conn, bool reusable);

  void Close();

 private:
  friend class CallGuard;
  struct KillRequest {
    std::weak_ptr<Connection> conn;
    uint64_t call;
    std::chrono::steady_clock::time_point due;
  };

  void RequestKill(std::weak_ptr<Connection> conn, uint64_t call);
  void KillerLoop();
  // Sends one KILL QUERY when the call still runs; returns whether it still ran.
  bool KillIfRunning(Connection& conn, uint64_t call);

  const ConnectOptions options_;
  const std::chrono::milliseconds connect_timeout_;

  std::mutex mu_;  // guards closed_, idle_, in_use_
  bool closed_ = false;
  std::vector<std::shared_ptr<Connection>> idle_;
  std::unordered_set<std::shared_ptr<Connection>> in_use_;

  std::mutex kill_mu_;  // guards the killer's queue and life
  std::condition_variable kill_cv_;
  std::deque<KillRequest> kills_;
  bool stop_killer_ = false;
  std::thread killer_;
  MYSQL* control_ = nullptr;  // the killer's side connection; only the killer thread touches it
};

// One call on one connection: marks it busy, and while the guard lives, the end of `ctx` kills the
// running statement.
class CallGuard {
 public:
  CallGuard(ConnectionPool& pool, const std::shared_ptr<Connection>& conn, const base::Context& ctx);
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  // Ends the call; true when a kill reached it.
  bool Finish();

  // Stops the running statement for the call's own reasons (a kill, as for a cancel).
  void Interrupt();
  // The interrupted statement is over: kills still pending for it are dropped, later statements of the
  // call are stopped only by the context.
  void Renew();

 private:
  void Register();

  ConnectionPool& pool_;
  std::weak_ptr<Connection> weak_;
  base::Context ctx_;
  uint64_t call_ = 0;
  Connection& conn_;
  base::CancelRegistration registration_;
  bool finished_ = false;
  bool killed_ = false;
};

}  // namespace talvin::db::mysql_internal
