#include "db/row_sink.hpp"

#include <algorithm>

namespace talvin::db {

void RowOutput::Start(int64_t most_rows) {
  if (sink_ == nullptr) {
    result_.ReserveRows(most_rows);
    return;
  }
  row_.assign(result_.columns.size(), Value());
  sink_->Columns(result_.columns, most_rows);
}

Value* RowOutput::BeginRow() {
  if (sink_ == nullptr) return result_.AddRow();
  for (Value& v : row_) v = Value();
  return row_.data();
}

void RowOutput::EndRow() {
  if (sink_ == nullptr) return;
  ++result_.row_count;
  sink_->Row(row_.data());
}

void RowsJson::Columns(const std::vector<std::string>& keys, int64_t most_rows) {
  // Every row repeats the column names: escape them once, each with its comma or brace and colon, so a row
  // is its keys and values written one after another.
  keys_.clear();
  keys_.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string key(1, i == 0 ? '{' : ',');
    base::JsonWriter::AppendString(key, keys[i]);
    key.push_back(':');
    keys_.push_back(std::move(key));
  }
  most_rows_ = most_rows;
}

void RowsJson::Row(const Value* cell) {
  if (rows_ == 0) out_.BeginArray();
  const size_t before = out_.text().size();
  if (keys_.empty()) {
    out_.Raw("{}");
  } else {
    out_.ElementKeyText(keys_[0]);
    cell->WriteJson(out_);
    for (size_t i = 1; i < keys_.size(); ++i) {
      out_.KeyText(keys_[i]);
      cell[i].WriteJson(out_);
    }
    out_.CloseText('}');
  }
  if (rows_++ == 0 && most_rows_ > 1) {
    // Room for the rest, judged by the first row with a margin, so the text is not copied as it grows. The
    // count may be only an upper bound (a page of a table may hold fewer rows): room left unused is address
    // space, never touched memory, but a bound of millions of wide rows must not ask for more than a machine
    // has, so the room is capped.
    constexpr size_t kMostRoom = size_t{256} << 20;
    const size_t per_row = out_.text().size() - before + 1;
    const auto rest = static_cast<size_t>(most_rows_ - 1);
    out_.Reserve(rest > kMostRoom / per_row ? kMostRoom : std::min(per_row * rest / 4 * 5 + 16, kMostRoom));
  }
}

void RowsJson::Finish() {
  if (rows_ == 0) {
    out_.Null();
  } else {
    out_.EndArray();
  }
}

}  // namespace talvin::db
