// Row values of the MySQL adapter: one table holding every column kind, read through the text protocol
// (no parameters) and through a prepared statement (with a parameter), with and without parsed times, each
// value checked against the exact JSON it must produce.
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "db/mysql/mysql_adapter.hpp"
#include "mysql_fixture.hpp"

namespace talvin::db::testing {
namespace {

// Stores one literal per entry of kCases in a single wide row and compares the JSON text of what
// comes back with the text in the same entry. The case table drives both the SQL that SetUp builds
// and the checks, so a new column kind needs one new entry and no other change. Row 1 holds the
// literals and row 2 only its id, which makes it the NULL row. scratch_ reads with parsed times,
// and unparsed_ reads the same database without them. The later tests cover long values, bound
// parameters and a local time zone.
struct ValueCase {
  const char* column;
  const char* type;
  const char* literal;
  const char* json;                        // with parseTime=true
  // Left null when both modes give the same text, as for c_partial_date: '2024-00-15' has no month
  // to parse, so it stays text even with parsed times.
  const char* json_unparsed = nullptr;     // with parseTime=false, when it differs
};

const ValueCase kCases[] = {
    {"c_tinyint", "TINYINT", "-128", "-128"},
    {"c_bool", "BOOLEAN", "TRUE", "1"},
    {"c_smallint_unsigned", "SMALLINT UNSIGNED", "65535", "65535"},
    {"c_mediumint", "MEDIUMINT", "-8388608", "-8388608"},
    {"c_int", "INT", "2147483647", "2147483647"},
    {"c_int_unsigned", "INT UNSIGNED", "4294967295", "4294967295"},
    {"c_bigint", "BIGINT", "-9223372036854775808", "-9223372036854775808"},
    {"c_bigint_unsigned", "BIGINT UNSIGNED", "18446744073709551615", "18446744073709551615"},
    {"c_year", "YEAR", "2024", "2024"},
    {"c_float", "FLOAT", "3.14", "3.14"},
    {"c_double", "DOUBLE", "2.718281828459045", "2.718281828459045"},
    {"c_double_tiny", "DOUBLE", "1e-7", "1e-7"},
    {"c_double_huge", "DOUBLE", "1e21", "1e+21"},
    {"c_decimal", "DECIMAL(30,10)", "-12345678901234567890.0123456789", "\"-12345678901234567890.0123456789\""},
    {"c_decimal_scale", "DECIMAL(10,2)", "123.4", "\"123.40\""},
    {"c_date", "DATE", "'2024-10-01'", "\"2024-10-01T00:00:00Z\"", "\"2024-10-01\""},
    {"c_datetime", "DATETIME", "'2024-10-01 09:15:00'", "\"2024-10-01T09:15:00Z\"", "\"2024-10-01 09:15:00\""},
    {"c_datetime6", "DATETIME(6)", "'1969-07-20 20:17:40.123456'", "\"1969-07-20T20:17:40.123456Z\"",
     "\"1969-07-20 20:17:40.123456\""},
    {"c_datetime3_whole", "DATETIME(3)", "'2024-10-01 09:15:00'", "\"2024-10-01T09:15:00Z\"",
     "\"2024-10-01 09:15:00.000\""},
    {"c_timestamp", "TIMESTAMP NULL", "'2024-02-29 23:59:59'", "\"2024-02-29T23:59:59Z\"",
     "\"2024-02-29 23:59:59\""},
    {"c_zero_datetime", "DATETIME", "'0000-00-00 00:00:00'", "\"0001-01-01T00:00:00Z\"",
     "\"0000-00-00 00:00:00\""},
    {"c_zero_date", "DATE", "'0000-00-00'", "\"0001-01-01T00:00:00Z\"", "\"0000-00-00\""},
    {"c_partial_date", "DATE", "'2024-00-15'", "\"2024-00-15\""},
    {"c_time", "TIME", "'-838:59:59'", "\"-838:59:59\""},
    {"c_time3", "TIME(3)", "'12:00:00.5'", "\"12:00:00.500\""},
    {"c_char", "CHAR(5)", "'ab'", "\"ab\""},
    {"c_varchar", "VARCHAR(40)", "'h\xC3\xA9llo <b> & \"q\"'", "\"h\xC3\xA9llo \\u003cb\\u003e \\u0026 \\\"q\\\"\""},
    {"c_text", "TEXT", "'line1\\nline2'", "\"line1\\nline2\""},
    {"c_binary", "BINARY(4)", "x'48690A00'", "\"Hi\\n\\u0000\""},
    {"c_varbinary", "VARBINARY(8)", "x'41FF42'", "\"A\\ufffdB\""},
    {"c_blob", "BLOB", "x'626C6F6220627974657321'", "\"blob bytes!\""},
    {"c_json", "JSON", "'{\"b\": 1, \"a\": [true, null]}'", "\"{\\\"b\\\": 1, \\\"a\\\": [true, null]}\""},
    {"c_enum", "ENUM('small','large')", "'large'", "\"large\""},
    {"c_set", "SET('a','b','c')", "'c,a'", "\"a,c\""},
    {"c_bit8", "BIT(8)", "b'01000001'", "\"A\""},
    {"c_bit3", "BIT(3)", "b'101'", "\"\\u0005\""},
};

class MySQLValuesTest : public MySQLTest {
 protected:
  void SetUp() override {
    MySQLTest::SetUp();
    // A fatal failure in a called function returns only from that function, so it has to be
    // checked here before scratch_ is used.
    if (HasFatalFailure()) return;
    OpenScratch();
    if (HasFatalFailure()) return;
    // Both statements grow in one loop, which keeps the nth literal under the nth column. The
    // closing bracket is added when they are run.
    std::string create = "CREATE TABLE all_kinds (id INT PRIMARY KEY";
    std::string insert = "INSERT INTO all_kinds VALUES (1";
    for (const auto& c : kCases) {
      create += fmt::format(", {} {}", c.column, c.type);
      insert += fmt::format(", {}", c.literal);
    }
    Exec(scratch_, create + ")");
    Exec(scratch_, insert + ")");
    // Naming only id leaves the other columns at their default, NULL. This is why c_timestamp is
    // declared TIMESTAMP NULL: under some server settings a plain TIMESTAMP is NOT NULL.
    Exec(scratch_, "INSERT INTO all_kinds (id) VALUES (2)");

    MySQLConfig unparsed = TestConfig(scratch_db_);
    unparsed.parse_time = false;
    auto adapter = NewMySQLAdapter(unparsed);
    ASSERT_TRUE(adapter.ok()) << adapter.error().message();
    unparsed_ = *adapter;
  }

  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when unparsed_ is still null. The check
    // is an EXPECT so that a failed Close still reaches the base TearDown.
    if (unparsed_) {
      EXPECT_TRUE(unparsed_->Close().ok());
    }
    MySQLTest::TearDown();
  }

  // The row with `id`, read without parameters (text protocol) or with one (prepared statement).
  static QueryResult ReadRow(const AdapterPtr& adapter, int id, bool prepared) {
    if (prepared) return Query(adapter, "SELECT * FROM all_kinds WHERE id = ?", {Value(int64_t{id})});
    return Query(adapter, fmt::format("SELECT * FROM all_kinds WHERE id = {}", id));
  }

  AdapterPtr unparsed_;
};

TEST_F(MySQLValuesTest, EveryColumnKindHasItsJsonForm) {
  for (bool parse_time : {true, false}) {
    // The text protocol sends values as strings, while a prepared statement sends numbers and
    // dates in binary form. The two are decoded differently, yet must end in the same JSON.
    for (bool prepared : {false, true}) {
      SCOPED_TRACE(fmt::format("parseTime={} prepared={}", parse_time, prepared));
      QueryResult result = ReadRow(parse_time ? scratch_ : unparsed_, 1, prepared);
      ASSERT_EQ(result.row_count, 1);
      for (const auto& c : kCases) {
        // The && binds tighter than the ?:, so the unparsed text is taken only when parsing is off
        // and the entry has one. With parsing off, c_date wants "2024-10-01", while c_time falls
        // back to json.
        const char* want = !parse_time && c.json_unparsed != nullptr ? c.json_unparsed : c.json;
        EXPECT_EQ(ToJson(result.Get(0, c.column)), want) << c.column << " " << c.type << " = " << c.literal;
      }
      EXPECT_EQ(ToJson(result.Get(0, "id")), "1");
    }
  }
}

TEST_F(MySQLValuesTest, NullInEveryColumnKindIsJsonNull) {
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "text protocol");
    QueryResult result = ReadRow(scratch_, 2, prepared);
    ASSERT_EQ(result.row_count, 1);
    for (const auto& c : kCases) EXPECT_EQ(ToJson(result.Get(0, c.column)), "null") << c.column;
  }
}

TEST_F(MySQLValuesTest, LongTextAndBlobsArriveWhole) {
  // Longer than any first read buffer, with every byte value, through both protocols.
  std::string bytes;
  // 70000 bytes are 273 full runs of 0 to 255 and 112 bytes more. That is past the 65535 bytes a
  // BLOB can hold, hence LONGBLOB and LONGTEXT below.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i % 256));
  Exec(scratch_, "CREATE TABLE big (id INT PRIMARY KEY, b LONGBLOB, t LONGTEXT)");
  // The server builds the text itself, 3 * 50000 = 150000 characters, so only the blob travels as
  // a parameter.
  auto insert = scratch_->Exec(base::Context::Background(), "INSERT INTO big VALUES (1, ?, REPEAT('xyz', 50000))",
                               {Value(Bytes{bytes})});
  ASSERT_TRUE(insert.ok()) << insert.error().message();
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "text protocol");
    QueryResult r = prepared ? Query(scratch_, "SELECT b, t FROM big WHERE id = ?", {Value(1)})
                             : Query(scratch_, "SELECT b, t FROM big WHERE id = 1");
    ASSERT_EQ(r.row_count, 1);
    // Get returns a pointer, so presence and type are settled before As reads the value.
    ASSERT_TRUE(r.Get(0, "b") && r.Get(0, "b")->Is<std::string>());
    EXPECT_EQ(r.Get(0, "b")->As<std::string>(), bytes);
    ASSERT_TRUE(r.Get(0, "t") && r.Get(0, "t")->Is<std::string>());
    EXPECT_EQ(r.Get(0, "t")->As<std::string>().size(), 150000u);
  }
}

TEST_F(MySQLValuesTest, ParametersOfEveryKindReachTheServer) {
  // Each parameter is echoed back by the server and compared as text there, so a wrong binding shows.
  struct ParamCase {
    const char* name;
    Value param;
    const char* sql_expr;  // what the server sees when the parameter arrived right
  };
  // The integers sit at the ends of their ranges, where a wrong signedness shows: the largest
  // uint64 read as signed would be -1. The bytes string is given its length because it starts with
  // a zero byte. The time is seconds plus nanoseconds, so 250000000 must arrive as .250000.
  const ParamCase cases[] = {
      {"null", Value(), "NULL"},
      {"bool", Value(true), "1"},
      {"int64", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"double", Value(0.1), "0.1"},
      {"text", Value(std::string("it's \"quoted\" \\ and \xC3\xA9")), "'it\\'s \"quoted\" \\\\ and \xC3\xA9'"},
      {"bytes", Value(Bytes{std::string("\x00\xFF", 2)}), "x'00FF'"},
      {"decimal", Value(Decimal{"-12.3400"}), "-12.3400"},
      {"time", Value(Time{1727774100, 250000000, 0, ""}), "'2024-10-01 09:15:00.250000'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // <=> is MySQL's NULL-safe comparison: NULL <=> NULL is 1, where = would give NULL and fail
    // the "null" case.
    QueryResult r = Query(scratch_, fmt::format("SELECT ? <=> {} AS same", c.sql_expr), {c.param});
    ASSERT_EQ(r.row_count, 1);
    EXPECT_EQ(ToJson(r.Get(0, "same")), "1");
  }
  // Calls the adapter directly because this query has to fail, and the Query helper returns a
  // plain result with no error to inspect.
  auto list = scratch_->Query(base::Context::Background(), "SELECT ?", {Value(List{Value(1)})});
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "query failed: converting argument $1 type: unsupported type list");
}

// Sets TZ for the process while alive (each test runs in a process of its own under ctest).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ and an empty one mean different things to the C library, so the optional keeps
    // them apart and an unset variable is removed again.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(MySQLValuesTest, LocalTimesCarryTheMachinesZone) {
  // Declared before the adapter, so the zone is in force when the adapter opens and is restored
  // last, also when an ASSERT leaves the test early.
  ScopedTimeZone berlin("Europe/Berlin");
  MySQLConfig config = TestConfig(scratch_db_);
  config.params = {{"loc", "Local"}};
  auto local = NewMySQLAdapter(config);
  ASSERT_TRUE(local.ok()) << local.error().message();
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "text protocol");
    QueryResult r = ReadRow(*local, 1, prepared);
    ASSERT_EQ(r.row_count, 1);
    // The stored clock digits stay and only the offset is added, chosen by date: October 1 is
    // still summer time (+02:00), February 29 is not (+01:00). The zero datetime keeps its UTC
    // form.
    EXPECT_EQ(ToJson(r.Get(0, "c_datetime")), "\"2024-10-01T09:15:00+02:00\"");
    EXPECT_EQ(r.Get(0, "c_datetime")->ToString(), "2024-10-01 09:15:00 +0200 CEST");
    EXPECT_EQ(ToJson(r.Get(0, "c_date")), "\"2024-10-01T00:00:00+02:00\"");
    EXPECT_EQ(ToJson(r.Get(0, "c_timestamp")), "\"2024-02-29T23:59:59+01:00\"");
    EXPECT_EQ(ToJson(r.Get(0, "c_zero_datetime")), "\"0001-01-01T00:00:00Z\"");
  }
  // A time parameter is written as wall-clock time of the same zone: 07:15 UTC is 09:15 in Berlin.
  QueryResult same = Query(*local, "SELECT ? = c_datetime AS same FROM all_kinds WHERE id = 1",
                           {Value(Time{1727774100 - 7200, 0, 0, ""})});
  // Written as UTC, the parameter would be 07:15 and the comparison would give 0.
  EXPECT_EQ(RowsJson(same), R"([{"same":1}])");
  EXPECT_TRUE((*local)->Close().ok());
}

}  // namespace
}  // namespace talvin::db::testing
