#include "db/mysql/mysql_pool.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <mysql.h>

#include "base/log.hpp"
#include "db/mysql/mysql_error.hpp"

namespace talvin::db::mysql_internal {
namespace {

// An idle plain connection has nothing to read; a readable socket means the server closed it (or broke
// the protocol). TLS connections are not checked: the server may have sent TLS records (session tickets)
// that no statement has read yet.
bool LooksAlive(MYSQL* m) {
  if (mysql_get_ssl_cipher(m) != nullptr) return true;
  pollfd pfd{static_cast<int>(mysql_get_socket(m)), POLLIN, 0};
  int n = poll(&pfd, 1, 0);
  return n == 0;
}

constexpr unsigned kSideConnectTimeoutSeconds = 5;
// The side connection's read and write time-out: the kill is sent while the statement's connection is
// locked, and a server that never answers must not keep that lock (and the caller) for longer.
constexpr unsigned kSideTimeoutSeconds = 5;

}  // namespace

Connection::Connection(MYSQL* mysql) : mysql_(mysql), thread_id_(mysql_thread_id(mysql)) {}

Connection::~Connection() { mysql_close(mysql_); }

ConnectionPool::ConnectionPool(ConnectOptions options, std::chrono::milliseconds connect_timeout)
    : options_(std::move(options)), connect_timeout_(connect_timeout) {}

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(kill_mu_);
    stop_killer_ = true;
  }
  kill_cv_.notify_all();
  if (killer_.joinable()) killer_.join();
}

base::Result<std::shared_ptr<Connection>> ConnectionPool::Acquire(const base::Context& ctx) {
  EnsureClientLibrary();  // this thread is about to use the client
  std::vector<std::shared_ptr<Connection>> stale;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("database is closed");
    while (!idle_.empty()) {
      std::shared_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      if (options_.check_liveness && !LooksAlive(conn->handle())) {
        stale.push_back(std::move(conn));
        continue;
      }
      in_use_.insert(conn);
      return conn;
    }
  }
  stale.clear();

  auto mysql = Connect(options_, connect_timeout_, ctx);
  if (!mysql) return mysql.error();
  auto conn = std::make_shared<Connection>(*mysql);
  std::lock_guard lock(mu_);
  if (closed_) return base::Error("database is closed");  // conn closes as it goes
  in_use_.insert(conn);
  return conn;
}

void ConnectionPool::Release(std::shared_ptr<Connection> conn, bool reusable) {
  std::lock_guard lock(mu_);
  in_use_.erase(conn);
  if (!closed_ && reusable && idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(conn));
    return;
  }
  // Not kept: closing sends a quit message, which does not wait for the server.
  conn.reset();
}

void ConnectionPool::Close() {
  std::vector<std::shared_ptr<Connection>> idle;
  std::vector<std::shared_ptr<Connection>> running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    running.assign(in_use_.begin(), in_use_.end());
  }
  for (const auto& conn : running) {
    uint64_t call;
    {
      std::lock_guard lock(conn->mu_);
      if (!conn->busy_) continue;
      call = conn->call_;
    }
    RequestKill(conn, call);
  }
  idle.clear();
}

void ConnectionPool::RequestKill(std::weak_ptr<Connection> conn, uint64_t call) {
  std::lock_guard lock(kill_mu_);
  if (stop_killer_) return;
  kills_.push_back(KillRequest{std::move(conn), call, std::chrono::steady_clock::now()});
  if (!killer_.joinable()) killer_ = std::thread([this] { KillerLoop(); });
  kill_cv_.notify_all();
}

void ConnectionPool::KillerLoop() {
  std::unique_lock lock(kill_mu_);
  while (true) {
    if (stop_killer_) break;
    if (kills_.empty()) {
      // Nothing to interrupt: the side connection is not kept open.
      if (control_ != nullptr) {
        MYSQL* control = std::exchange(control_, nullptr);
        lock.unlock();
        mysql_close(control);
        lock.lock();
        continue;
      }
      kill_cv_.wait(lock);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    auto next = kills_.front().due;
    for (const auto& k : kills_) next = std::min(next, k.due);
    if (next > now) {
      kill_cv_.wait_until(lock, next);
      continue;
    }
    std::deque<KillRequest> due;
    std::deque<KillRequest> later;
    for (auto& k : kills_) (k.due <= now ? due : later).push_back(std::move(k));
    kills_.swap(later);
    lock.unlock();

    std::vector<KillRequest> again;
    for (auto& k : due) {
      auto conn = k.conn.lock();
      if (conn && KillIfRunning(*conn, k.call)) {
        k.due = std::chrono::steady_clock::now() + kKillRetry;
        again.push_back(std::move(k));
      }
    }

    lock.lock();
    for (auto& k : again) kills_.push_back(std::move(k));
  }
  if (control_ != nullptr) mysql_close(std::exchange(control_, nullptr));
}

bool ConnectionPool::KillIfRunning(Connection& conn, uint64_t call) {
  {
    std::lock_guard lock(conn.mu_);
    if (!conn.busy_ || conn.call_ != call) return false;
  }
  // The side connection is opened before taking the connection's lock: the call may end meanwhile.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (control_ == nullptr) {
      ConnectOptions side = options_;
      side.read_timeout_s = kSideTimeoutSeconds;
      side.write_timeout_s = kSideTimeoutSeconds;
      auto control = Connect(side, std::chrono::seconds(kSideConnectTimeoutSeconds));
      if (!control) {
        base::Logf("[MySQL] cannot interrupt statement: {}", control.error().message());
        return true;  // tried again after kKillRetry while the call runs
      }
      control_ = *control;
    }
    std::lock_guard lock(conn.mu_);
    if (!conn.busy_ || conn.call_ != call) return false;
    std::string kill = fmt::format("KILL QUERY {}", conn.thread_id_);
    if (mysql_real_query(control_, kill.data(), kill.size()) == 0) {
      conn.killed_ = true;
      return true;
    }
    unsigned err = mysql_errno(control_);
    if (!IsClientError(err)) {
      // The thread is gone already (the statement's connection broke), or the user may not kill it.
      base::Logf("[MySQL] cannot interrupt statement: {}", ErrorOf(control_).message());
      return true;
    }
    mysql_close(std::exchange(control_, nullptr));  // a broken side connection: open a fresh one
  }
  return true;
}

CallGuard::CallGuard(ConnectionPool& pool, const std::shared_ptr<Connection>& conn, const base::Context& ctx)
    : pool_(pool), weak_(conn), ctx_(ctx), conn_(*conn) {
  {
    std::lock_guard lock(conn_.mu_);
    call_ = ++conn_.call_;
    conn_.busy_ = true;
    conn_.killed_ = false;
  }
  Register();
}

void CallGuard::Register() {
  registration_ = ctx_.OnCancel([pool = &pool_, weak = weak_, call = call_] { pool->RequestKill(weak, call); });
}

void CallGuard::Interrupt() { pool_.RequestKill(weak_, call_); }

void CallGuard::Renew() {
  registration_.Reset();
  {
    // The killer sends under this lock and checks the call's number first: no kill for the old number
    // goes out after this.
    std::lock_guard lock(conn_.mu_);
    call_ = ++conn_.call_;
    conn_.killed_ = false;
  }
  Register();
}

CallGuard::~CallGuard() { Finish(); }

bool CallGuard::Finish() {
  if (finished_) return killed_;
  finished_ = true;
  registration_.Reset();
  std::lock_guard lock(conn_.mu_);
  conn_.busy_ = false;
  killed_ = conn_.killed_;
  return killed_;
}

}  // namespace talvin::db::mysql_internal
