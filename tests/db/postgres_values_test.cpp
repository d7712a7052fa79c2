// Every column kind PostgreSQL hands back, stored in one real table and read through the adapter, against
// the exact JSON each must produce.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/postgres/postgres_adapter.hpp"
#include "db/postgres_fixture.hpp"

namespace talvin::db::testing {
namespace {

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct ValueCase {
  const char* column;
  const char* type;
  const char* literal;  // SQL text of the stored value
  const char* json;     // what the row value must write
};

// The machine's zone is set to Europe/Berlin below, so timestamptz values show +01:00 in winter and +02:00
// in summer.
const std::vector<ValueCase> kCases = {
    {"c_null", "integer", "NULL", "null"},
    {"c_int2", "smallint", "-32768", "-32768"},
    {"c_int4", "integer", "2147483647", "2147483647"},
    {"c_int8", "bigint", "9223372036854775807", "9223372036854775807"},
    {"c_float4", "real", "0.1", "0.1"},
    {"c_float4_big", "real", "3.4e38", "3.4e+38"},
    {"c_float8", "double precision", "0.1", "0.1"},
    {"c_float8_tiny", "double precision", "1e-300", "1e-300"},
    {"c_numeric", "numeric", "12.3400", "12.3400"},
    {"c_numeric_long", "numeric", "-123456789012345678901234567890.000000000000000001",
     "-123456789012345678901234567890.000000000000000001"},
    {"c_numeric_nan", "numeric", "'NaN'", "\"NaN\""},
    {"c_bool_t", "boolean", "true", "true"},
    {"c_bool_f", "boolean", "false", "false"},
    {"c_text", "text", "'h\u00e9llo <&> \"q\"'", "\"h\u00e9llo \\u003c\\u0026\\u003e \\\"q\\\"\""},
    {"c_varchar", "varchar(20)", "'abc'", "\"abc\""},
    {"c_char", "char(5)", "'ab'", "\"ab   \""},
    {"c_name", "name", "'a_name'", "\"a_name\""},
    {"c_tstz_winter", "timestamptz", "'2024-01-15 09:30:00.123456+00'", "\"2024-01-15T10:30:00.123456+01:00\""},
    {"c_tstz_summer", "timestamptz", "'2024-07-01 23:00:00-02'", "\"2024-07-02T03:00:00+02:00\""},
    {"c_ts", "timestamp", "'2024-07-01 12:34:56'", "\"2024-07-01T12:34:56Z\""},
    {"c_ts_frac", "timestamp", "'1999-12-31 23:59:59.5'", "\"1999-12-31T23:59:59.5Z\""},
    {"c_ts_inf", "timestamp", "'infinity'", "\"infinity\""},
    {"c_ts_bc", "timestamp", "'0044-03-15 12:00:00 BC'", "\"0044-03-15 12:00:00 BC\""},
    {"c_date", "date", "'2024-02-29'", "\"2024-02-29T00:00:00Z\""},
    {"c_date_old", "date", "'1066-10-14'", "\"1066-10-14T00:00:00Z\""},
    {"c_json", "json", "'{\"b\": 1, \"a\": [true, null, \"x\"]}'", "{\"a\":[true,null,\"x\"],\"b\":1}"},
    {"c_jsonb", "jsonb", "'{\"z\": {\"y\": 2.5, \"x\": \"<\"}}'", "{\"z\":{\"x\":\"\\u003c\",\"y\":2.5}}"},
    {"c_jsonb_scalar", "jsonb", "'\"s\"'", "\"s\""},
    {"c_bytea", "bytea", "'\\x00ff10'", "\"AP8Q\""},
    {"c_bytea_empty", "bytea", "''", "\"\""},
    {"c_uuid", "uuid", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'",
     "[160,238,188,153,156,11,78,248,187,109,107,185,189,56,10,17]"},
    {"c_int_array", "integer[]", "'{1,NULL,3}'", "[1,null,3]"},
    {"c_int_array_2d", "integer[][]", "'{{1,2},{3,4}}'", "[[1,2],[3,4]]"},
    {"c_int_array_bounds", "integer[]", "'[0:1]={7,8}'", "[7,8]"},
    {"c_empty_array", "integer[]", "'{}'", "[]"},
    {"c_text_array", "text[]", "'{\"a b\",\"c,d\",NULL,\"NULL\",\"q\\\"\\\\\"}'",
     "[\"a b\",\"c,d\",null,\"NULL\",\"q\\\"\\\\\"]"},
    {"c_numeric_array", "numeric[]", "'{1.50,-2}'", "[1.50,-2]"},
    {"c_bool_array", "boolean[]", "'{t,f}'", "[true,false]"},
    {"c_date_array", "date[]", "'{2024-01-01,NULL}'", "[\"2024-01-01T00:00:00Z\",null]"},
    {"c_jsonb_array", "jsonb[]", "ARRAY['{\"k\": [1]}'::jsonb]", "[{\"k\":[1]}]"},
    {"c_uuid_array", "uuid[]", "'{00000000-0000-0000-0000-0000000000ff}'",
     "[[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255]]"},
    // Kinds without a fixed form: their server text.
    {"c_time", "time", "'12:34:56.5'", "\"12:34:56.5\""},
    {"c_timetz", "timetz", "'12:34:56+02'", "\"12:34:56+02\""},
    {"c_interval", "interval", "'1 day 2 hours'", "\"1 day 02:00:00\""},
    {"c_inet", "inet", "'192.168.0.1/24'", "\"192.168.0.1/24\""},
    {"c_cidr", "cidr", "'10.0.0.0/8'", "\"10.0.0.0/8\""},
    {"c_macaddr", "macaddr", "'08:00:2b:01:02:03'", "\"08:00:2b:01:02:03\""},
    {"c_point", "point", "'(1,2.5)'", "\"(1,2.5)\""},
    {"c_box_array", "box[]", "'{(1,1),(0,0);(3,3),(2,2)}'", "[\"(1,1),(0,0)\",\"(3,3),(2,2)\"]"},
    {"c_range", "int4range", "'[1,5)'", "\"[1,5)\""},
    {"c_bit", "bit(4)", "B'1010'", "\"1010\""},
    {"c_xml", "xml", "'<a>1</a>'", "\"\\u003ca\\u003e1\\u003c/a\\u003e\""},
    {"c_oid", "oid", "42", "42"},
    {"c_interval_array", "interval[]", "'{1 hour}'", "[\"01:00:00\"]"},
};

class PostgresValuesTest : public PostgresTest {};

TEST_F(PostgresValuesTest, EveryColumnKindHasItsJsonForm) {
  ScopedTimeZone berlin("Europe/Berlin");
  const std::string table = ScratchName();
  std::string create = "CREATE TABLE " + table + " (";
  std::string insert = "INSERT INTO " + table + " VALUES (";
  for (size_t i = 0; i < kCases.size(); ++i) {
    create += std::string(i ? ", " : "") + kCases[i].column + " " + kCases[i].type;
    insert += std::string(i ? ", " : "") + kCases[i].literal;
  }
  MustExec(create + ")");
  MustExec(insert + ")");
  auto result = adapter_->Query(base::Context::Background(), "SELECT * FROM " + table);
  MustExec("DROP TABLE " + table);
  ASSERT_TRUE(result.ok()) << result.error().message();
  ASSERT_EQ(result->row_count, 1);
  ASSERT_EQ(result->columns.size(), kCases.size());
  for (const ValueCase& c : kCases) {
    const Value* v = result->Get(0, c.column);
    ASSERT_NE(v, nullptr) << c.column;
    EXPECT_EQ(ToJson(*v), c.json) << c.column << " " << c.type << " " << c.literal;
  }
  // The local zone's abbreviation travels with the value (its text form shows it).
  EXPECT_EQ(result->Get(0, "c_tstz_winter")->ToString(), "2024-01-15 10:30:00.123456 +0100 CET");
  // 32-bit floats stay 32-bit, so their shortest text is the float's.
  EXPECT_TRUE(result->Get(0, "c_float4")->Is<Float32>());
}

// timestamptz values take the machine's zone from a per-day cache: across the days the zone changes, in zones
// that change by an hour, by half an hour (Lord Howe) or not at all, and far from today, every value must
// carry exactly what the C library says for its own instant.
TEST_F(PostgresValuesTest, LocalZoneOfEveryInstantAcrossZoneChanges) {
  for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe", "America/St_Johns", "UTC"}) {
    SCOPED_TRACE(zone);
    ScopedTimeZone local(zone);
    auto result = adapter_->Query(
        base::Context::Background(),
        "SELECT ts, extract(epoch FROM ts)::bigint AS epoch FROM ("
        "SELECT generate_series(timestamptz '2024-03-29 00:00+00', '2024-04-08 00:00+00', '7 minutes') AS ts "
        "UNION ALL SELECT generate_series(timestamptz '2024-10-25 00:00+00', '2024-11-05 00:00+00', '11 minutes') "
        "UNION ALL SELECT generate_series(timestamptz '1901-01-01 00:00+00', '2199-01-01 00:00+00', '997 days')) t");
    ASSERT_TRUE(result.ok()) << result.error().message();
    ASSERT_GT(result->row_count, 3000);
    for (size_t r = 0; r < static_cast<size_t>(result->row_count); ++r) {
      const Value* ts = result->Get(r, "ts");
      ASSERT_TRUE(ts->Is<Time>()) << ts->ToString();
      const Time& t = ts->As<Time>();
      ASSERT_EQ(t.unix_seconds, result->Get(r, "epoch")->As<int64_t>());
      const time_t secs = static_cast<time_t>(t.unix_seconds);
      struct tm want{};
      ASSERT_NE(localtime_r(&secs, &want), nullptr);
      ASSERT_EQ(t.offset_seconds, want.tm_gmtoff) << ts->ToString();
      ASSERT_EQ(t.zone, want.tm_zone) << ts->ToString();
    }
  }
}

// Float values with no JSON form make writing fail rather than produce something that is not JSON.
TEST_F(PostgresValuesTest, NonFiniteFloatsHaveNoJsonForm) {
  auto result = adapter_->Query(base::Context::Background(),
                                "SELECT 'NaN'::float8 AS a, '-Infinity'::float4 AS b, 'Infinity'::numeric AS c");
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(ToJson(*result->Get(0, "c")), "\"Infinity\"");
  for (const char* column : {"a", "b"}) {
    base::JsonWriter w;
    result->Get(0, column)->WriteJson(w);
    EXPECT_FALSE(std::move(w).Finish().ok()) << column;
  }
}

// Rows become objects with sorted keys; a later column of the same name wins; no rows is null.
TEST_F(PostgresValuesTest, RowsAsJson) {
  auto result = adapter_->Query(base::Context::Background(),
                                "SELECT x AS b, 'first' AS a, 'second' AS a FROM generate_series(1, 2) x");
  ASSERT_TRUE(result.ok()) << result.error().message();
  base::JsonWriter w;
  WriteRowsJson(w, *result);
  EXPECT_EQ(std::move(w).Finish().value_or("?"), R"([{"a":"second","b":1},{"a":"second","b":2}])");

  auto empty = adapter_->Query(base::Context::Background(), "SELECT 1 AS a WHERE false");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->row_count, 0);
  EXPECT_FALSE(empty->has_rows());
  base::JsonWriter e;
  WriteRowsJson(e, *empty);
  EXPECT_EQ(std::move(e).Finish().value_or("?"), "null");
}

}  // namespace
}  // namespace talvin::db::testing
