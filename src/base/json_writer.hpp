// JsonWriter: the one writer of result JSON, with the output rules every bound result and event follows.
//
// - Records are written in the order the caller writes their keys (their declared order); maps must be
//   written with their keys in ascending byte order (WriteJson does that for nlohmann values, and row maps
//   keep their keys sorted).
// - "<", ">" and "&" become \u003c, \u003e, \u0026; U+2028 and U+2029 are escaped; invalid UTF-8 becomes
//   \ufffd; control characters use \b \f \n \r \t or \u00XX.
// - Numbers are the shortest text that reads back as the same value; exact decimals go through Raw().
// - NaN and infinities have no JSON form: the writer records an error, and Finish() returns it.
//
// Not thread-safe; one writer per document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace talvin::base {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  // A key already written as a string literal by QuoteString, for keys that repeat in every element.
  JsonWriter& QuotedKey(std::string_view quoted_key);
  // For rows written by the caller without an object of the writer's: `text` opens an object as the next
  // element and ends with its first key and colon ("{\"id\":"); KeyText appends a later member's separator,
  // key and colon (",\"name\":"); CloseText appends the closing brace. The value after each key is written
  // as usual.
  JsonWriter& ElementKeyText(std::string_view text) {
    BeforeValue();
    out_.append(text);
    after_key_ = true;
    return *this;
  }
  JsonWriter& KeyText(std::string_view text) {
    out_.append(text);
    after_key_ = true;
    return *this;
  }
  JsonWriter& CloseText(char c) {
    out_.push_back(c);
    return *this;
  }

  JsonWriter& String(std::string_view text);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Double(double value, int bits = 64);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value that is JSON text already (an exact decimal's digits, a nested document written elsewhere).
  JsonWriter& Raw(std::string_view json);
  // A parsed JSON value: object members in ascending byte order of their keys, numbers and strings by the
  // rules above.
  JsonWriter& Json(const nlohmann::json& value);

  // Shorthands for a member of a record.
  JsonWriter& Member(std::string_view key, std::string_view text) { return Key(key).String(text); }
  JsonWriter& Member(std::string_view key, const char* text) { return Key(key).String(text); }
  JsonWriter& Member(std::string_view key, int64_t value) { return Key(key).Int(value); }
  JsonWriter& Member(std::string_view key, int value) { return Key(key).Int(value); }
  JsonWriter& Member(std::string_view key, bool value) { return Key(key).Bool(value); }

  // Makes room for `bytes` more bytes of output, so a large document is not copied as it grows.
  void Reserve(size_t bytes) { out_.reserve(out_.size() + bytes); }

  // The document, or the first error met while writing it.
  Result<std::string> Finish() &&;
  const std::string& text() const { return out_; }
  bool failed() const { return error_.has_value(); }

  // `text` as a JSON string literal, quotes included.
  static std::string QuoteString(std::string_view text);
  static void AppendString(std::string& out, std::string_view text);

 private:
  void BeforeValue() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out_.push_back(',');
      first_.back() = 0;
    }
  }

  std::string out_;
  std::vector<char> first_;  // per open container: no element written yet (1) or some (0)
  bool after_key_ = false;
  std::optional<Error> error_;
};

}  // namespace talvin::base
