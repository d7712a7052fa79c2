// The PostgreSQL client under PostgresAdapter: a pool of libpq connections, and one statement's round trip
// on a connection taken from it, interruptible by the caller's context and by Close().
//
// Pool: connections open on demand (at most max(4, cores) at once; a caller beyond that waits for one to come
// back), and up to four idle ones are kept. A connection goes back to the pool only when it is healthy and
// outside any transaction; anything else is closed. Every connection talks UTF-8 and DateStyle ISO.
// Close() refuses new work ("closed pool"), closes the idle connections and cancels the statements that are
// running; their connections close when those statements return. The pool lives as long as its last
// user (shared ownership).
//
// Call: one statement on one connection for one caller. While the server works, the call waits on the
// connection's socket and on a wake-up descriptor that the context's end or Close() signals; it then sends
// the server a cancel request (PQcancel, on a thread of its own, since it waits for the server without a
// time limit) and reads what the server answers, so the connection stays in a known state. A context that ended makes the call fail with the context's error (kCanceled or
// kDeadlineExceeded); a Close() lets the server's own "canceling statement" error through.
//
// Pool is thread-safe. A Call belongs to one thread.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"

namespace talvin::db::pg {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// A server error as the program shows it: "ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)".
// Falls back to libpq's own message (without its trailing line break) when the result carries no fields.
std::string ResultErrorText(const PGresult* result, const PGconn* conn);
// libpq's message for the connection, without its trailing line break.
std::string ConnErrorText(const PGconn* conn);
// `message` with every double-quoted fragment that may come from the password of `conn_string` replaced by
// "xxxxx" (libpq's parse errors quote the token they could not read): a fragment within the password, or one
// sharing four characters in a row with it (the whole password when it is shorter). A piece ends at a quote
// followed by a blank, a punctuation mark or the end, so a '"' inside a token does not cut it.
std::string RedactPassword(std::string message, std::string_view conn_string);

// Wakes a blocked call: signalled when its context ends or its pool closes.
class Wakeup {
 public:
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Signal();
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> fired_{false};
};

struct PooledConn {
  PGconn* conn = nullptr;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Checks the connection string (URI or key=value); connects nothing yet. Every connection the pool opens
  // gives up after `connect_timeout`.
  static base::Result<std::shared_ptr<Pool>> Create(std::string conn_string,
                                                    std::chrono::milliseconds connect_timeout);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void Close();
  bool closed() const;

 private:
  friend class Call;
  Pool(std::string conn_string, std::chrono::milliseconds connect_timeout);

  // A connection for `wake`'s call: an idle one, or a new one. Fails with the context's error, "closed pool"
  // or libpq's connection error.
  base::Result<PooledConn> Acquire(const base::Context& ctx, Wakeup& wake);
  base::Result<PooledConn> Connect(const base::Context& ctx, Wakeup& wake);
  // Takes the connection back; it is closed instead when `reusable` is false, the pool is closed or enough
  // idle connections wait already.
  void Release(PooledConn pc, bool reusable);
  void Track(Wakeup* wake);
  void Untrack(Wakeup* wake);
  base::Error StopReason(const base::Context& ctx) const;

  const std::string conn_string_;
  const std::chrono::milliseconds connect_timeout_;
  const int max_open_;
  const int max_idle_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int open_ = 0;  // connections leased, idle or being opened
  std::vector<PooledConn> idle_;
  std::set<Wakeup*> running_;
};

// One statement's round trip. Construct, Start(), send through conn(), then read with Next() until it
// returns null (simple protocol, one query) or until the pipeline's sync result.
class Call {
 public:
  Call(std::shared_ptr<Pool> pool, const base::Context& ctx);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Takes a connection from the pool.
  base::Status Start();
  PGconn* conn() const { return pc_.conn; }

  // The next result of the connection (PQgetResult), waiting for the server without blocking the context's
  // cancellation. A null result ends one query's results. Errors: the connection failed (it is dropped), or
  // the server did not answer a cancel request in time (the connection is dropped, the error is the stop
  // reason).
  base::Result<ResultPtr> Next();

  // When the context ended while the statement ran (a cancel request went out), its error; the caller
  // reports it in place of whatever the server answered.
  std::optional<base::Error> ContextError() const;

  // Asks the server to stop the running statement (a cancel request) for the caller's own reasons: the
  // server's "canceling statement" error then follows, and ContextError() stays empty.
  void CancelStatement();

  // The connection must not be reused (its state is unknown).
  void Discard() { reusable_ = false; }

 private:
  std::shared_ptr<Pool> pool_;
  base::Context ctx_;
  Wakeup wake_;
  base::CancelRegistration registration_;
  PooledConn pc_;
  bool tracked_ = false;
  bool reusable_ = true;
  bool cancel_sent_ = false;
  bool cancel_for_context_ = false;
  base::Clock::time_point give_up_at_{};
};

}  // namespace talvin::db::pg
