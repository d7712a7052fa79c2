#include "db/sqlite/sqlite_pool.hpp"

#include <algorithm>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/strings.hpp"

namespace talvin::db {
namespace {

// NOMUTEX drops SQLite's per-connection lock, so a connection must stay with one thread at a time,
// which the Lease ensures. URI makes SQLite interpret names that start with "file:".
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// The progress handler runs every this many virtual machine steps: often enough that a stop takes effect
// within microseconds, seldom enough to cost nothing measurable.
constexpr int kProgressSteps = 1000;

// Query-component decoding: "%XX" escapes and "+" as a blank; a malformed escape stays as it is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && base::HexDigitValue(s[i + 1]) >= 0 &&
               base::HexDigitValue(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, the character "/"; the index then skips both digits.
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Ignores ASCII case; nullopt means the word is not recognised, which the caller reports as an
// error.
std::optional<bool> ParseBool(std::string_view s) {
  const std::string u = base::AsciiUpper(s);
  if (u == "1" || u == "TRUE" || u == "YES" || u == "ON") return true;
  if (u == "0" || u == "FALSE" || u == "NO" || u == "OFF") return false;
  return std::nullopt;
}

bool OneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

base::Error Invalid(std::string_view name, std::string_view value) {
  return base::Errorf("invalid {}: {}", name, base::Quote(value));
}

// Stores one decoded parameter in the options. Unknown keys succeed without effect, and a repeated
// key overwrites the earlier value.
base::Status ApplyParam(SqliteOpenOptions& options, std::string_view key, const std::string& value) {
  if (key == "_busy_timeout" || key == "_timeout") {
    int ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The number must fill the whole value: "5s" stops before the end, "99999999999" overflows
    // int, and both are refused like a negative one.
    if (ec != std::errc() || end != value.data() + value.size() || ms < 0) return Invalid(key, value);
    options.busy_timeout_ms = ms;
  } else if (key == "_foreign_keys" || key == "_fk") {
    const auto on = ParseBool(value);
    if (!on) return Invalid(key, value);
    options.foreign_keys = *on;
  } else if (key == "_journal_mode" || key == "_journal") {
    const std::string mode = base::AsciiUpper(value);
    if (!OneOf(mode, {"DELETE", "TRUNCATE", "PERSIST", "MEMORY", "WAL", "OFF"})) return Invalid(key, value);
    options.journal_mode = mode;
  } else if (key == "_synchronous" || key == "_sync") {
    const std::string mode = base::AsciiUpper(value);
    if (!OneOf(mode, {"0", "OFF", "1", "NORMAL", "2", "FULL", "3", "EXTRA"})) return Invalid(key, value);
    options.synchronous = mode;
  } else if (key == "mode" && value == "memory") {
    options.in_memory = true;
  }
  return base::Ok();
}

base::Status Exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return base::Error(sqlite3_errmsg(db));
  }
  return base::Ok();
}

}  // namespace

base::Result<SqliteOpenOptions> ParseSqlitePath(const std::string& path) {
  // The name reaches SQLite as a C string, which would end at the NUL and open a different file.
  if (path.find('\0') != std::string::npos) return base::Error("invalid path: it holds a NUL byte");
  SqliteOpenOptions options;
  std::string_view query;
  const size_t question = path.find('?');
  if (path.starts_with("file:")) {
    options.filename = path;
    if (question != std::string::npos) {
      query = std::string_view(path).substr(question + 1);
      // In a URI, "#" starts the fragment, which is not part of the parameters.
      query = query.substr(0, query.find('#'));
    }
    std::string_view name = std::string_view(path).substr(5, question == std::string::npos ? std::string::npos
                                                                                             : question - 5);
    if (name.starts_with("//")) {
      const size_t slash = name.find('/', 2);
      name = slash == std::string_view::npos ? std::string_view() : name.substr(slash);
    }
    options.in_memory = name == ":memory:" || name.empty();
  } else {
    options.filename = path.substr(0, question);
    if (question != std::string::npos) query = std::string_view(path).substr(question + 1);
    // SQLite gives each connection its own temporary database for an empty name, so that case
    // needs the single connection too.
    options.in_memory = options.filename.empty() || options.filename == ":memory:";
  }
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string key = QueryUnescape(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    if (auto s = ApplyParam(options, key, value); !s) return s.error();
  }
  return options;
}

// ---- SqliteConnection ----

SqliteConnection::SqliteConnection(sqlite3* db, int busy_timeout_ms) : db_(db), busy_timeout_ms_(busy_timeout_ms) {
  // Both handlers keep this raw pointer, so the object must not move while the handle is open.
  sqlite3_progress_handler(db_, kProgressSteps, &SqliteConnection::OnProgress, this);
  sqlite3_busy_handler(db_, &SqliteConnection::OnBusy, this);
}

SqliteConnection::~SqliteConnection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// The handle must still be open here; the pool calls this under its mutex, only for connections on
// the leased list.
void SqliteConnection::Stop() {
  stop_.store(true, std::memory_order_relaxed);
  sqlite3_interrupt(db_);
}

base::Status SqliteConnection::CloseHandle() {
  if (db_ == nullptr) return base::Ok();
  base::Status status;
  if (sqlite3_close(db_) != SQLITE_OK) {
    status = base::Error(sqlite3_errmsg(db_));
    sqlite3_close_v2(db_);  // let SQLite finish closing once whatever holds it is gone
  }
  // Keeps the destructor, or a second call, from closing the handle again.
  db_ = nullptr;
  return status;
}

// A nonzero result makes SQLite abort the statement with SQLITE_INTERRUPT.
int SqliteConnection::OnProgress(void* self) {
  return static_cast<SqliteConnection*>(self)->stopped() ? 1 : 0;
}

// Returning 0 makes SQLite give up on the lock; 1 makes it try again. Attempts restart at 0 for
// each new wait, which resets the clock.
int SqliteConnection::OnBusy(void* self, int attempts) {
  auto* conn = static_cast<SqliteConnection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) conn->busy_since_ = now;
  if (conn->stopped()) return 0;
  const auto waited = now - conn->busy_since_;
  const auto limit = std::chrono::milliseconds(conn->busy_timeout_ms_);
  if (waited >= limit) return 0;
  // Pauses grow from 1 to 10 ms but never pass the time left. With a 5 ms limit and exact sleeps
  // they are 1, 2 and 2 ms, then the next call gives up.
  const auto pause = std::min<std::chrono::steady_clock::duration>(
      std::chrono::milliseconds(std::min(attempts + 1, 10)), limit - waited);
  std::this_thread::sleep_for(pause);
  return conn->stopped() ? 0 : 1;
}

// ---- SqlitePool ----

SqlitePool::SqlitePool(SqliteOpenOptions options)
    : options_(std::move(options)), max_open_(options_.in_memory ? 1 : 0) {}

SqlitePool::~SqlitePool() { (void)Close(); }

// A moved-from lease has no pool and returns nothing. The pool must outlive its leases, since this
// calls back into it.
SqlitePool::Lease::~Lease() {
  if (pool_ != nullptr && conn_) pool_->Release(std::move(conn_));
}

base::Result<std::unique_ptr<SqliteConnection>> SqlitePool::Open() {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(options_.filename.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is read before closing; a failed open usually still
    // yields a handle that must be closed.
    base::Error error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return error;
  }
  auto conn = std::make_unique<SqliteConnection>(db, options_.busy_timeout_ms);
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr) != SQLITE_OK) return base::Error(sqlite3_errmsg(db));
  std::vector<std::string> settings;
  if (options_.foreign_keys) {
    settings.push_back(fmt::format("PRAGMA foreign_keys = {}", *options_.foreign_keys ? "ON" : "OFF"));
  }
  if (!options_.journal_mode.empty()) settings.push_back("PRAGMA journal_mode = " + options_.journal_mode);
  if (!options_.synchronous.empty()) settings.push_back("PRAGMA synchronous = " + options_.synchronous);
  for (const std::string& sql : settings) {
    if (auto s = Exec(db, sql); !s) return s.error();
  }
  return conn;
}

base::Result<SqlitePool::Lease> SqlitePool::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return base::Error("database is closed");
    if (!idle_.empty()) {
      std::unique_ptr<SqliteConnection> conn = std::move(idle_.back());
      idle_.pop_back();
      // Clears a stop raised during an earlier lease, which would otherwise abort this caller's
      // statements.
      conn->Resume();
      leased_.push_back(conn.get());
      return Lease(this, std::move(conn));
    }
    if (max_open_ == 0 || open_ < max_open_) break;
    if (auto err = ctx.Err()) return *err;
    // Nothing signals this condition when the context ends, so the wait wakes every 10 ms to check
    // it.
    released_.wait_for(lock, std::chrono::milliseconds(10));
  }
  // Reserves the slot before unlocking, so a second caller cannot exceed the bound while this one
  // is still opening.
  ++open_;
  lock.unlock();
  auto opened = Open();
  lock.lock();
  // Close may have run while the mutex was free; it could not see this connection, which was not
  // yet on the leased list.
  if (!opened || closed_) {
    --open_;
    lock.unlock();
    released_.notify_one();
    if (!opened) return opened.error();
    (void)(*opened)->CloseHandle();
    return base::Error("database is closed");
  }
  leased_.push_back(opened->get());
  return Lease(this, std::move(*opened));
}

void SqlitePool::Release(std::unique_ptr<SqliteConnection> conn) {
  {
    std::lock_guard lock(mu_);
    // Must come before the handle is closed, so that Close never calls Stop on a closed one.
    std::erase(leased_, conn.get());
    if (!closed_ && !conn->discarded() && idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
  }
  released_.notify_one();
  // Still set only when the idle list did not take it.
  if (conn) (void)conn->CloseHandle();
}

base::Status SqlitePool::Close() {
  std::vector<std::unique_ptr<SqliteConnection>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    // Leased connections are only stopped; Release sees the closed flag and closes them. This call
    // does not wait for that.
    for (SqliteConnection* conn : leased_) conn->Stop();
    idle.swap(idle_);
    open_ -= idle.size();
  }
  released_.notify_all();
  base::Status first;
  for (auto& conn : idle) {
    if (auto s = conn->CloseHandle(); !s && first.ok()) first = s;
  }
  return first;
}

}  // namespace talvin::db
