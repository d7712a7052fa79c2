// The records the workspace operations answer with: a table's columns, a page of table data and an ad-hoc
// query result, each with its JSON form (keys in the declared order; rows with sorted keys, null when
// there are none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.hpp"
#include "db/value.hpp"

namespace talvin::app {

struct ColumnMeta {
  std::string name;
  std::string type;
  bool nullable = false;
  std::optional<std::string> default_value;  // null when the column has no default
  bool is_primary_key = false;
};

struct TableDataResult {
  db::QueryResult rows;  // the page; no rows when the page is empty
  int64_t total_rows = 0;
  int64_t page = 0;
  int64_t page_size = 0;
};

struct RunQueryResult {
  db::QueryResult rows;  // at most 1000 rows; no rows when none
  bool truncated = false;
  int64_t execution_time_ms = 0;
};

// {"name","type","nullable","defaultValue","isPrimaryKey"}
void WriteJson(base::JsonWriter& w, const ColumnMeta& c);
// {"rows","rowCount","totalRows","page","pageSize"}
void WriteJson(base::JsonWriter& w, const TableDataResult& r);
// {"rows","rowCount","truncated","executionTimeMs","columns"}: `columns` holds the statement's column names in
// its own order (the rows' keys come sorted), duplicates included.
void WriteJson(base::JsonWriter& w, const RunQueryResult& r);

}  // namespace talvin::app
