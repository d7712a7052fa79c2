// A small SQLite database for the assistant's tests: customers with a primary key, a NOT NULL column, a
// default and texts that need escaping; a numbers table of 300 rows for the row limit; a column without a
// declared type; a table whose name and column name hold double quotes; and a view whose table is gone,
// so that reading its columns fails.
#pragma once

#include <string>

#include "base/context.hpp"
#include "db/sqlite/sqlite_adapter.hpp"
#include "store/sqlite_file.hpp"
#include "support/temp_home.hpp"

namespace talvin::agent::testing {

inline void WriteShopDb(const std::string& path) {
  talvin::testing::SqliteFile file(path);
  file.Exec(R"sql(
    CREATE TABLE customers (
      id INTEGER PRIMARY KEY,
      name TEXT NOT NULL,
      email TEXT DEFAULT 'none',
      note TEXT
    );
    INSERT INTO customers VALUES (1, 'Ada', 'ada@example.com', '<b>&'), (2, 'Bo', NULL, NULL);
    CREATE TABLE numbers (n INTEGER);
    WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 300)
      INSERT INTO numbers SELECT n FROM seq;
    CREATE TABLE loose (anything, amount REAL NOT NULL);
    CREATE TABLE "we""ird" ("col""q" TEXT);
    CREATE TABLE gone (a INTEGER);
    CREATE VIEW broken AS SELECT * FROM gone;
    DROP TABLE gone;
  )sql");
}

// A fresh shop database in a temporary directory and a SQLite adapter on it.
class ShopDb {
 public:
  ShopDb() : path_(dir_.Join("shop.db")) {
    WriteShopDb(path_);
    auto adapter = db::NewSQLiteAdapter(path_);
    if (adapter) adapter_ = *adapter;
  }
  ~ShopDb() {
    if (adapter_) (void)adapter_->Close();
  }
  const std::string& path() const { return path_; }
  const db::AdapterPtr& adapter() const { return adapter_; }

  // Runs a query straight on the file, outside the code under test; the first value of the first row.
  std::string Scalar(const std::string& sql) const {
    talvin::testing::SqliteFile file(path_);
    return file.Text(sql);
  }

 private:
  talvin::testing::TempDir dir_;
  std::string path_;
  db::AdapterPtr adapter_;
};

}  // namespace talvin::agent::testing
