// The records the workspace operations answer with: a table's columns, a page of table data and an ad-hoc
// query result, each with its JSON form (keys in the declared order; rows with sorted keys, null when
// there are none). A page's rows are not kept in its record: TableDataJson writes them into the answer
// while GetTableData reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_writer.hpp"
#include "db/row_sink.hpp"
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
  int64_t row_count = 0;  // the rows of the page, handed to the caller's sink as they were read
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
// The answer of GetTableData, {"rows","rowCount","totalRows","page","pageSize"}, written in two steps: the
// rows as GetTableData hands them to rows(), then the rest with End. A page is never held as values, only
// as its text.
class TableDataJson {
 public:
  explicit TableDataJson(base::JsonWriter& w) : w_(w), rows_(w) { w_.BeginObject().Key("rows"); }
  db::RowSink& rows() { return rows_; }
  void End(const TableDataResult& r);

 private:
  base::JsonWriter& w_;
  db::RowsJson rows_;
};
// {"rows","rowCount","truncated","executionTimeMs","columns"}: `columns` holds the statement's column names in
// its own order (the rows' keys come sorted), duplicates included.
void WriteJson(base::JsonWriter& w, const RunQueryResult& r);

}  // namespace talvin::app
