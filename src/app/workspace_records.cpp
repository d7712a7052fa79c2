/*
 * Writes the workspace answers straight into a JsonWriter, where the order of the calls is the
 * order of the keys.
 */
#include "app/workspace_records.hpp"

namespace talvin::app {

void WriteJson(base::JsonWriter& w, const ColumnMeta& c) {
  // Key leaves its value open, so exactly one of String or Null has to follow.
  w.BeginObject().Member("name", c.name).Member("type", c.type).Member("nullable", c.nullable).Key("defaultValue");
  if (c.default_value) {
    w.String(*c.default_value);
  } else {
    w.Null();
  }
  w.Member("isPrimaryKey", c.is_primary_key).EndObject();
}

// Call once, after the last row went to rows(): it closes the rows before the remaining members
// are written.
void TableDataJson::End(const TableDataResult& r) {
  rows_.Finish();
  w_.Member("rowCount", r.row_count)
      .Member("totalRows", r.total_rows)
      .Member("page", r.page)
      .Member("pageSize", r.page_size)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const RunQueryResult& r) {
  w.BeginObject().Key("rows");
  db::WriteRowsJson(w, r.rows);
  w.Member("rowCount", r.rows.row_count)
      .Member("truncated", r.truncated)
      .Member("executionTimeMs", r.execution_time_ms)
      .Key("columns");
  db::WriteStatementColumnsJson(w, r.rows);
  w.EndObject();
}

}  // namespace talvin::app
