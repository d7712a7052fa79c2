// The sample database made on first launch: sample.db, a small web shop in SQLite (categories,
// customers, products, orders, order_items) for trying the program at once.
//
// CreateSampleDB makes the file at a path: WAL journal, the five tables, then their rows. Each failure is
// wrapped with the step that failed ("insert data: customers: UNIQUE constraint failed: customers.email");
// rows written before the failure stay in the file. The rows themselves are in sample_data.sql.inc.
// Stateless; each call opens and closes its own handle. Depends on base/ and SQLite only.
#pragma once

#include <sqlite3.h>

#include <string>

#include "base/result.hpp"

namespace talvin::store {

// Makes the sample shop at `path`, creating the file when missing.
base::Status CreateSampleDB(const std::string& path);

// One script creating the five tables (IF NOT EXISTS), in the order categories, customers, products,
// orders, order_items.
base::Status createSampleSchema(sqlite3* db);

// Five INSERT statements, one per table in the order above, outside any explicit transaction. Ids follow
// from the insertion order. Errors are wrapped with the table's name ("orders: ...").
base::Status insertSampleData(sqlite3* db);

}  // namespace talvin::store
