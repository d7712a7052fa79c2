// Application settings: named texts in the app_settings table.
#include <sqlite3.h>

#include "base/clock.hpp"
#include "store/local_db.hpp"
#include "store/sqlite_statement.hpp"

namespace talvin::store {

base::Result<std::map<std::string, std::string>> LocalDB::GetSettings(const std::string& prefix) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error("database is closed");
  // substr() rather than LIKE, so "_" and "%" in a prefix mean themselves.
  auto stmt = Statement::Prepare(db_, "SELECT key, value FROM app_settings WHERE substr(key, 1, length(?1)) = ?1");
  if (!stmt) return stmt.error();
  // Parameter 1 fills both ?1 places: for "ui." only keys whose first three characters are "ui."
  // match.
  stmt->Bind(1, prefix);
  std::map<std::string, std::string> out;
  for (;;) {
    auto more = stmt->Step();
    if (!more) return more.error();
    if (!*more) return out;
    out[stmt->Text(0)] = stmt->Text(1);
  }
}

base::Status LocalDB::PutSettings(const std::map<std::string, std::optional<std::string>>& values) {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return base::Error("database is closed");
  // IMMEDIATE takes the write lock now, so waiting for another process happens here and not
  // halfway through the writes.
  if (auto st = Exec(db_, "BEGIN IMMEDIATE"); !st) return st;
  // The lambda gathers the early returns into one status, so a failure at any key reaches the
  // ROLLBACK below.
  auto write = [&]() -> base::Status {
    const int64_t now = base::NowMillis();
    for (const auto& [key, value] : values) {
      if (value) {
        auto put = Statement::Prepare(
            db_,
            "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, ?) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
        if (!put) return put.error();
        if (auto st = put->Bind(1, key).Bind(2, *value).Bind(3, now).Run(); !st) return st;
      } else {
        // Removing a key that is not stored deletes no row and still counts as success.
        auto drop = Statement::Prepare(db_, "DELETE FROM app_settings WHERE key = ?");
        if (!drop) return drop.error();
        if (auto st = drop->Bind(1, key).Run(); !st) return st;
      }
    }
    return base::Ok();
  };
  if (auto st = write(); !st) {
    (void)Exec(db_, "ROLLBACK");
    return st;
  }
  // A failed COMMIT can leave the transaction open on the shared connection, and the next BEGIN
  // would then fail, so it is rolled back too.
  if (auto st = Exec(db_, "COMMIT"); !st) {
    (void)Exec(db_, "ROLLBACK");
    return st;
  }
  return base::Ok();
}

}  // namespace talvin::store
