// The pool of sqlite3 connections behind one SqliteAdapter, and the reading of the path it opens.
//
// Every connection refuses double-quoted text that names no column in statements (SQLite's compatibility
// rule would read it as a string literal); schema statements keep accepting it so older schemas still load.
//
// Connections to the one file are opened on demand (one per concurrent caller) and up to kMaxIdle are kept
// for reuse. An in-memory database keeps exactly one connection, because every connection would otherwise
// see a database of its own. Each connection carries a stop flag: raising it (Stop) interrupts the statement
// running on it at once, through sqlite3_interrupt, and again at the next progress check, so an interrupt
// that arrives between two statements is not lost; the busy handler gives up on it too.
//
// Thread-safe: Acquire, the release of a Lease and Close may run on any thread at the same time. A
// connection is used by one thread at a time (the one holding its Lease); only Stop touches it from others.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"

namespace talvin::db {

// How the path given to the adapter is opened. A "file:" path is handed to SQLite as a URI, whole. Any
// other path loses its "?..." part, which is read for the connection settings below. Both forms accept
// _busy_timeout (or _timeout, milliseconds; 5000 when absent), _foreign_keys (_fk), _journal_mode
// (_journal) and _synchronous (_sync); other parameters are SQLite's own URI parameters or are ignored.
struct SqliteOpenOptions {
  std::string filename;
  int busy_timeout_ms = 5000;
  std::optional<bool> foreign_keys;
  std::string journal_mode;  // upper case, empty when not set
  std::string synchronous;   // upper case, empty when not set
  bool in_memory = false;
};

// Fails with "invalid <name>: <quoted value>" for a setting it cannot read.
base::Result<SqliteOpenOptions> ParseSqlitePath(const std::string& path);

class SqliteConnection {
 public:
  SqliteConnection(sqlite3* db, int busy_timeout_ms);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* db() const { return db_; }
  // Interrupts what runs on the connection now and makes it refuse to go on until Resume().
  void Stop();
  void Resume() { stop_.store(false, std::memory_order_relaxed); }
  bool stopped() const { return stop_.load(std::memory_order_relaxed); }
  // Marks the connection as left in a state a later caller must not inherit: the pool closes it instead
  // of keeping it when its lease ends.
  void Discard() { discard_ = true; }
  bool discarded() const { return discard_; }
  // Closes the handle; returns SQLite's message when it refuses.
  base::Status CloseHandle();

 private:
  static int OnProgress(void* self);
  static int OnBusy(void* self, int attempts);

  sqlite3* db_;
  int busy_timeout_ms_;
  std::atomic<bool> stop_{false};
  bool discard_ = false;  // touched only by the lease holder
  std::chrono::steady_clock::time_point busy_since_;
};

class SqlitePool {
 public:
  static constexpr size_t kMaxIdle = 4;

  explicit SqlitePool(SqliteOpenOptions options);
  ~SqlitePool();
  SqlitePool(const SqlitePool&) = delete;
  SqlitePool& operator=(const SqlitePool&) = delete;

  // A connection for one caller; it goes back to the pool (or is closed) when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) { other.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    SqliteConnection& operator*() const { return *conn_; }
    SqliteConnection* operator->() const { return conn_.get(); }

   private:
    friend class SqlitePool;
    Lease(SqlitePool* pool, std::unique_ptr<SqliteConnection> conn) : pool_(pool), conn_(std::move(conn)) {}
    SqlitePool* pool_ = nullptr;
    std::unique_ptr<SqliteConnection> conn_;
  };

  // An idle connection, or a new one. Fails with "database is closed" after Close, with the context's
  // error when it ends while waiting for the one in-memory connection, or with SQLite's message when
  // opening or setting up a connection fails.
  base::Result<Lease> Acquire(const base::Context& ctx);

  // Refuses new leases, stops every statement running on a leased connection (those connections are closed
  // when their lease ends) and closes the idle ones. Returns the first error of closing; a second call
  // does nothing.
  base::Status Close();

 private:
  base::Result<std::unique_ptr<SqliteConnection>> Open();
  void Release(std::unique_ptr<SqliteConnection> conn);

  const SqliteOpenOptions options_;
  const size_t max_open_;  // 0: no bound

  std::mutex mu_;
  std::condition_variable released_;
  bool closed_ = false;
  size_t open_ = 0;  // connections that exist, idle or leased (or being opened)
  std::vector<std::unique_ptr<SqliteConnection>> idle_;
  std::vector<SqliteConnection*> leased_;
};

}  // namespace talvin::db
