// RowSink: a statement's rows handed over one at a time as an adapter reads them, so that a caller can pass
// them on (write them into an answer, say) without the result ever holding them all. RowOutput is the
// adapters' side: it puts each row into the QueryResult, or into the caller's sink.
//
// A sink is called on the thread that runs the query, and only while Query runs. When Query fails, whatever
// the sink received is void: the caller drops it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "db/value.hpp"

namespace talvin::db {

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Once, before the first row: the row keys (unique, ascending byte order, as QueryResult::columns) and how
  // many rows may come at most, 0 when that is not known. A statement without a result set never calls it.
  virtual void Columns(const std::vector<std::string>& keys, int64_t most_rows) = 0;
  // One row: keys.size() values, in the keys' order. They are the adapter's, valid during the call only.
  virtual void Row(const Value* values) = 0;
};

// Where an adapter puts the rows it reads. Without a sink each row goes into `result` (as AddRow does);
// with one, the row is filled in a buffer of one row and handed over at EndRow, and `result` keeps the
// columns and the row count only.
class RowOutput {
 public:
  RowOutput(QueryResult& result, RowSink* sink) : result_(result), sink_(sink) {}

  // Sets the row keys and makes room for `most_rows` rows (0: unknown).
  void Start(int64_t most_rows);
  // A row of nulls to fill in, in the order of the keys; then EndRow.
  Value* BeginRow();
  void EndRow();
  int64_t rows() const { return result_.row_count; }

 private:
  QueryResult& result_;
  RowSink* sink_;
  std::vector<Value> row_;  // the row being read, with a sink
};

// Writes rows as a JSON array of objects (keys ascending), or null when none came: the same text as
// WriteRowsJson, one row at a time as they arrive. Finish() ends it.
class RowsJson final : public RowSink {
 public:
  explicit RowsJson(base::JsonWriter& out) : out_(out) {}
  void Columns(const std::vector<std::string>& keys, int64_t most_rows) override;
  void Row(const Value* values) override;
  void Finish();

 private:
  base::JsonWriter& out_;
  std::vector<std::string> keys_;  // each key escaped once, with the separator before it and the colon after
  int64_t most_rows_ = 0;
  int64_t rows_ = 0;
};

}  // namespace talvin::db
