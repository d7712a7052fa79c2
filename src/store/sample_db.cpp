/*
 * Opens or creates a SQLite file and fills it through one handle: first the journal mode, then the
 * schema script, then the rows. The order matters, because the INSERT statements need the tables
 * to exist. Each step returns a Status, and the first failure ends the run with the step's name
 * put before the engine's message.
 */
#include "store/sample_db.hpp"

#include <utility>

#include "base/log.hpp"
#include "store/sqlite_statement.hpp"

#include "store/sample_data.sql.inc"

namespace talvin::store {
namespace {

// Each table comes after the tables its REFERENCES clauses name. IF NOT EXISTS lets the script run
// again on a file that already has the tables, leaving those as they are. The CHECK clauses bind
// the sample rows too: an order item with quantity 0 fails the insert.
constexpr const char* kSampleSchema = R"sql(
CREATE TABLE IF NOT EXISTS categories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  description TEXT
);
CREATE TABLE IF NOT EXISTS customers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  first_name TEXT NOT NULL,
  last_name TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE,
  phone TEXT,
  city TEXT,
  country TEXT NOT NULL DEFAULT 'US',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS products (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  category_id INTEGER REFERENCES categories(id),
  name TEXT NOT NULL,
  description TEXT,
  price REAL NOT NULL,
  stock_quantity INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  status TEXT NOT NULL DEFAULT 'pending'
    CHECK (status IN ('pending', 'processing', 'shipped', 'delivered', 'cancelled')),
  total_amount REAL NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  shipped_at TEXT
);
CREATE TABLE IF NOT EXISTS order_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  order_id INTEGER NOT NULL REFERENCES orders(id),
  product_id INTEGER NOT NULL REFERENCES products(id),
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  unit_price REAL NOT NULL
);
)sql";

// Closes the handle on every way out of CreateSampleDB.
struct HandleCloser {
  sqlite3* db;
  // sqlite3_close_v2 does nothing for a null handle, which covers an open that could not allocate
  // one.
  ~HandleCloser() { sqlite3_close_v2(db); }
};

}  // namespace

base::Status createSampleSchema(sqlite3* db) { return Exec(db, kSampleSchema); }

base::Status insertSampleData(sqlite3* db) {
  // Parents come before children: orders point to customers, and order_items to both orders and
  // products. The first half of each pair is the prefix for error messages.
  const std::pair<const char*, const char*> inserts[] = {
      {"categories", sample_data::kCategories}, {"customers", sample_data::kCustomers},
      {"products", sample_data::kProducts},     {"orders", sample_data::kOrders},
      {"order_items", sample_data::kOrderItems},
  };
  for (const auto& [table, sql] : inserts) {
    if (auto st = Exec(db, sql); !st) return base::Wrap(table, st.error());
  }
  return base::Ok();
}

base::Status CreateSampleDB(const std::string& path) {
  base::Logf("[SampleDB] creating sample database at {}", path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Set up before `rc` is looked at, because SQLite usually hands back a handle even when the open
  // fails, and that handle must be closed too.
  HandleCloser closer{db};
  if (rc != SQLITE_OK) {
    // The error is built before `closer` runs, so the message is read while the handle is still
    // open. Without a handle, only the result code can supply the text.
    return base::Wrap("open sample db", db != nullptr ? EngineError(db) : base::Error(sqlite3_errstr(rc)));
  }
  if (auto st = Exec(db, "PRAGMA journal_mode=WAL"); !st) return base::Wrap("set WAL", st.error());
  if (auto st = createSampleSchema(db); !st) return base::Wrap("create schema", st.error());
  if (auto st = insertSampleData(db); !st) return base::Wrap("insert data", st.error());
  base::Logf("[SampleDB] sample database created successfully");
  return base::Ok();
}

}  // namespace talvin::store
