/*
 * Pins the exact text that database values produce, as JSON and as plain strings, and the way
 * result rows and column names are arranged around them. Single values go through a JSON writer
 * and through ToString, so each has two separate expectations. Column layout is tested alone;
 * whole results are then filled cell by cell through AddRow and written inside larger documents.
 * Finish consumes its writer, so every document starts with a new one.
 */
#include "db/value.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace talvin::db {
namespace {

// A failed write comes back as an "ERROR: " string, so a table case shows the writer's message as
// a mismatch and the empty result is not dereferenced.
std::string Json(const Value& v) {
  base::JsonWriter w;
  v.WriteJson(w);
  auto r = std::move(w).Finish();
  return r ? *r : "ERROR: " + r.error().message();
}

// The offset is in seconds east of UTC and moves only the displayed clock, not the instant. An
// instant 7200 seconds earlier with offset 7200 therefore still reads 09:15, now with +02:00.
Time At(int64_t unix_seconds, int32_t nanos = 0, int32_t offset = 0, std::string zone = "") {
  return Time{unix_seconds, nanos, offset, std::move(zone)};
}

constexpr int64_t k20241001_0915 = 1727774100;  // 2024-10-01 09:15:00 UTC

// The two forms are kept apart because they often differ: 1e6 is 1000000 in JSON but 1e+06 as
// text, and bytes are base64 in one and a list of decimal numbers in the other.
struct FormCase {
  const char* name;
  Value value;
  std::string json;
  std::string text;
};

TEST(ValueTest, JsonAndTextFormsOfEveryKind) {
  // Decimals keep their digits as given, trailing zeros included, and are quoted only when they
  // are not valid JSON numbers. A Float32 must not be widened first, or 0.1f would show the extra
  // digits of its double value. Without a zone name the text form repeats the offset, as in "-0430
  // -0430". The literal "a\xff" "b" is split because b is a hex digit and would otherwise join the
  // escape.
  const FormCase cases[] = {
      {"null", Value(), "null", "<nil>"},
      {"true", Value(true), "true", "true"},
      {"false", Value(false), "false", "false"},
      {"int", Value(int64_t{-42}), "-42", "-42"},
      {"int min", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808", "-9223372036854775808"},
      {"uint max", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615",
       "18446744073709551615"},
      {"double", Value(3.5), "3.5", "3.5"},
      {"double tenth", Value(0.1), "0.1", "0.1"},
      {"double large", Value(1e21), "1e+21", "1e+21"},
      {"double million", Value(1e6), "1000000", "1e+06"},
      {"double small", Value(1e-7), "1e-7", "1e-07"},
      {"float32 shortest", Value(Float32{0.1f}), "0.1", "0.1"},
      {"float32 not widened", Value(Float32{3.14f}), "3.14", "3.14"},
      {"text", Value("héllo"), "\"héllo\"", "héllo"},
      {"text escapes", Value("<a & b>\n\"q\""), "\"\\u003ca \\u0026 b\\u003e\\n\\\"q\\\"\"", "<a & b>\n\"q\""},
      {"text invalid utf8", Value(std::string("a\xff" "b")), "\"a\\ufffdb\"", "a\xff" "b"},
      {"time utc", Value(At(k20241001_0915)), "\"2024-10-01T09:15:00Z\"", "2024-10-01 09:15:00 +0000 UTC"},
      {"time fraction trimmed", Value(At(k20241001_0915 - 7200, 500000000, 7200, "CEST")),
       "\"2024-10-01T09:15:00.5+02:00\"", "2024-10-01 09:15:00.5 +0200 CEST"},
      {"time nanos", Value(At(k20241001_0915, 123456789)), "\"2024-10-01T09:15:00.123456789Z\"",
       "2024-10-01 09:15:00.123456789 +0000 UTC"},
      {"time negative offset no name", Value(At(k20241001_0915 + 16200, 0, -16200)),
       "\"2024-10-01T09:15:00-04:30\"", "2024-10-01 09:15:00 -0430 -0430"},
      {"time before epoch", Value(At(-1, 0)), "\"1969-12-31T23:59:59Z\"", "1969-12-31 23:59:59 +0000 UTC"},
      {"time leap day", Value(At(951782400)), "\"2000-02-29T00:00:00Z\"", "2000-02-29 00:00:00 +0000 UTC"},
      {"decimal", Value(Decimal{"-12.3400"}), "-12.3400", "-12.3400"},
      {"decimal huge", Value(Decimal{"123456789012345678901234567890.000000001"}),
       "123456789012345678901234567890.000000001", "123456789012345678901234567890.000000001"},
      {"decimal nan as string", Value(Decimal{"NaN"}), "\"NaN\"", "NaN"},
      {"decimal malformed as string", Value(Decimal{"1.}"}), "\"1.}\"", "1.}"},
      {"json nested", Value(nlohmann::json::parse(R"({"b":[1,2.5,null],"a":"<x>"})")),
       R"({"a":"\u003cx\u003e","b":[1,2.5,null]})", R"({"a":"<x>","b":[1,2.5,null]})"},
      {"bytes", Value(Bytes{std::string("\x01\x02\x03\xff", 4)}), "\"AQID/w==\"", "[1 2 3 255]"},
      {"bytes pad one", Value(Bytes{"ab"}), "\"YWI=\"", "[97 98]"},
      {"bytes empty", Value(Bytes{}), "\"\"", "[]"},
      {"list", Value(List{Value(int64_t{1}), Value("a b"), Value(), Value(List{Value(true)})}),
       "[1,\"a b\",null,[true]]", "[1 a b <nil> [true]]"},
      {"list empty", Value(List{}), "[]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(c.value), c.json);
    EXPECT_EQ(c.value.ToString(), c.text);
  }
}

// JSON has no spelling for NaN or infinity. The error shows only at Finish, and the list case
// checks that a bad element still fails the document after a good one has been written.
TEST(ValueTest, NonFiniteFloatsFailTheDocumentInsteadOfWritingNull) {
  for (const Value& v : {Value(std::nan("")), Value(std::numeric_limits<double>::infinity()),
                         Value(Float32{-std::numeric_limits<float>::infinity()}),
                         Value(List{Value(1), Value(std::nan(""))})}) {
    base::JsonWriter w;
    v.WriteJson(w);
    auto r = std::move(w).Finish();
    ASSERT_FALSE(r.ok()) << v.ToString();
  }
  // The text form has no such limit, so the same values still print.
  EXPECT_EQ(Value(std::nan("")).ToString(), "NaN");
  EXPECT_EQ(Value(-std::numeric_limits<double>::infinity()).ToString(), "-Inf");
}

TEST(LayoutColumnsTest, SortsByBytesAndLetsTheLaterDuplicateWin) {
  struct Case {
    std::vector<std::string> engine;
    std::vector<std::string> keys;
    // Indexed by engine position: the index in keys that receives that column's value, or -1 when
    // a later column of the same name replaces it. For id, name, id the first id gets -1, name
    // gets 1 and the last id gets 0.
    std::vector<int> slot;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"b", "a"}, {"a", "b"}, {1, 0}},
      {{"id", "name", "id"}, {"id", "name"}, {-1, 1, 0}},
      {{"x", "x", "x"}, {"x"}, {-1, -1, 0}},
      // Byte order: upper case before lower case, and UTF-8 bytes after ASCII.
      {{"é", "Z", "a", "_"}, {"Z", "_", "a", "é"}, {3, 0, 2, 1}},
      {{"a", "", "a"}, {"", "a"}, {-1, 0, 1}},
  };
  for (const auto& c : cases) {
    // These cases have no name, so the engine's column list identifies a failing one.
    SCOPED_TRACE(::testing::PrintToString(c.engine));
    ColumnLayout layout = LayoutColumns(c.engine);
    EXPECT_EQ(layout.keys, c.keys);
    EXPECT_EQ(layout.slot, c.slot);
  }
}

// Every kind of value, in rows written inside a record and inside an array, so the rows' own fast path must
// leave the writer's separators right for what follows. The expected text is what the writer produced
// before rows moved into one flat array; it must not change by a byte.
TEST(WriteRowsJsonTest, EveryValueKindKeepsItsExactText) {
  // Keys are deliberately out of order: nlohmann's default object sorts them, so the output reads
  // a, m, z.
  nlohmann::json doc = nlohmann::json::parse(R"({"z":[1,{"b":2,"a":null}],"a":"<x>","m":1.5})");
  // Each row holds sixteen values, one per column name below. The second leans on extremes:
  // -62135596800 is the start of year 1, and its offset of -5:30 moves the displayed date back
  // into year 0000. 1e-6 is written out as 0.000001, while 1e-7 in the first row takes an
  // exponent. The bytes value passes its length because a leading zero byte would otherwise end
  // the string.
  const std::vector<std::vector<Value>> rows = {
      {Value(), Value(true), Value(std::numeric_limits<int64_t>::min()), Value(std::numeric_limits<uint64_t>::max()),
       Value(Float32{0.1f}), Value(1e21), Value(-0.0), Value(1e-7),
       Value(std::string("t\x01\"\\\n<\xff\xe2\x80\xa8\xc3\xa9")), Value(Time{1727774100, 500000000, 7200, "CEST"}),
       Value(Time{0, 0, 0, "UTC"}), Value(Decimal{"2.50"}), Value(Decimal{"NaN"}), Value(doc),
       Value(Bytes{std::string("\x00\xff\x10", 3)}), Value(List{Value(int64_t{1}), Value("x"), Value(List{}), Value()})},
      {Value(false), Value(), Value(int64_t{0}), Value(uint64_t{7}), Value(Float32{3.4028235e38f}), Value(123.456),
       Value(5e-324), Value(1e-6), Value(std::string("")), Value(Time{-62135596800, 1, -3600 * 5 - 1800, ""}),
       Value(Time{253402300799, 999999999, 0, ""}), Value(Decimal{"-0.001"}), Value(Decimal{"Infinity"}),
       Value(nlohmann::json::array()), Value(Bytes{}), Value(List{Value(List{Value(Float32{1.5f})})})},
  };
  QueryResult result;
  // Column names are escaped like any key, in every row.
  result.columns = {"", "A", "B", "C", "D", "E", "F", "G", "a", "b", "c<&>\"d", "d", "e", "f", "\xc3\xa9", "\xff"};
  for (const auto& row : rows) {
    Value* cell = result.AddRow();
    // Cells of a row are contiguous and in the order of result.columns. Nothing here checks
    // bounds, so a row with more values than columns would write past its own cells.
    for (const Value& v : row) *cell++ = v;
  }
  // Columns without rows are written as null, not as an empty array.
  QueryResult none;
  none.columns = {"x"};

  base::JsonWriter w;
  w.BeginObject().Key("rows");
  WriteRowsJson(w, result);
  // Directly follows the rows, so a separator left wrong by WriteRowsJson would show up here as a
  // missing or doubled comma.
  w.Member("rowCount", result.row_count).Key("empty");
  WriteRowsJson(w, none);
  // The same rows again, now as an array element with another element after them, where no key
  // precedes the value.
  w.Key("list").BeginArray();
  WriteRowsJson(w, result);
  WriteRowsJson(w, none);
  w.EndArray().EndObject();
  EXPECT_EQ(*std::move(w).Finish(), R"~({"rows":[{"":null,"A":true,"B":-9223372036854775808,"C":18446744073709551615,"D":0.1,"E":1e+21,"F":-0,"G":1e-7,"a":"t\u0001\"\\\n\u003c\ufffd\u2028é","b":"2024-10-01T11:15:00.5+02:00","c\u003c\u0026\u003e\"d":"1970-01-01T00:00:00Z","d":2.50,"e":"NaN","f":{"a":"\u003cx\u003e","m":1.5,"z":[1,{"a":null,"b":2}]},"é":"AP8Q","\ufffd":[1,"x",[],null]},{"":false,"A":null,"B":0,"C":7,"D":3.4028235e+38,"E":123.456,"F":5e-324,"G":0.000001,"a":"","b":"0000-12-31T18:30:00.000000001-05:30","c\u003c\u0026\u003e\"d":"9999-12-31T23:59:59.999999999Z","d":-0.001,"e":"Infinity","f":[],"é":"","\ufffd":[[1.5]]}],"rowCount":2,"empty":null,"list":[[{"":null,"A":true,"B":-9223372036854775808,"C":18446744073709551615,"D":0.1,"E":1e+21,"F":-0,"G":1e-7,"a":"t\u0001\"\\\n\u003c\ufffd\u2028é","b":"2024-10-01T11:15:00.5+02:00","c\u003c\u0026\u003e\"d":"1970-01-01T00:00:00Z","d":2.50,"e":"NaN","f":{"a":"\u003cx\u003e","m":1.5,"z":[1,{"a":null,"b":2}]},"é":"AP8Q","\ufffd":[1,"x",[],null]},{"":false,"A":null,"B":0,"C":7,"D":3.4028235e+38,"E":123.456,"F":5e-324,"G":0.000001,"a":"","b":"0000-12-31T18:30:00.000000001-05:30","c\u003c\u0026\u003e\"d":"9999-12-31T23:59:59.999999999Z","d":-0.001,"e":"Infinity","f":[],"é":"","\ufffd":[[1.5]]}],null]})~");
}

TEST(QueryResultTest, FlatRowsReadTruncateAndWriteWithoutColumns) {
  QueryResult result;
  result.columns = {"a", "b"};
  for (int64_t i = 0; i < 3; ++i) {
    Value* row = result.AddRow();
    row[0] = Value(i);
    row[1] = Value("r" + std::to_string(i));
  }
  ASSERT_EQ(result.row_count, 3);
  // Three rows of two columns share one flat array.
  EXPECT_EQ(result.cells.size(), 6u);
  // Must be an ASSERT, since the next line dereferences the pointer.
  ASSERT_NE(result.Get(2, "b"), nullptr);
  EXPECT_EQ(*result.Get(2, "b"), Value("r2"));
  // An unknown column and a row index past the end both give null.
  EXPECT_EQ(result.Get(0, "c"), nullptr);
  EXPECT_EQ(result.Get(3, "a"), nullptr);

  result.Truncate(1);
  EXPECT_EQ(result.row_count, 1);
  // Row 1 was filled earlier, but after the cut it must read as out of range.
  EXPECT_EQ(result.Get(1, "a"), nullptr);
  base::JsonWriter w;
  WriteRowsJson(w, result);
  EXPECT_EQ(*std::move(w).Finish(), R"([{"a":0,"b":"r0"}])");

  // Dropping the last row makes the result write null, just like one that never had rows, although
  // its columns remain.
  result.Truncate(0);
  EXPECT_FALSE(result.has_rows());
  base::JsonWriter none;
  WriteRowsJson(none, result);
  EXPECT_EQ(*std::move(none).Finish(), "null");

  // A statement may return rows without columns (PostgreSQL's SELECT FROM t): empty objects, one per row.
  QueryResult bare;
  // With no columns a row adds no cells, so only the row count can tell this result from an empty
  // one.
  bare.AddRow();
  bare.AddRow();
  base::JsonWriter b;
  b.BeginArray();
  WriteRowsJson(b, bare);
  // The extra element proves that the comma after the column-less rows is still right.
  b.Int(1).EndArray();
  EXPECT_EQ(*std::move(b).Finish(), "[[{},{}],1]");
}

}  // namespace
}  // namespace talvin::db
