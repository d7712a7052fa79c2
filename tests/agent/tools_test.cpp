// The assistant's tools against a real SQLite file (and PostgreSQL where the engine's answers differ), and
// the truncation of large query results for the model.
#include "agent/tools.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/shop_db.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "db/mysql/mysql_adapter.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "support/servers.hpp"
#include "support/threaded_test.hpp"

namespace talvin::agent {
namespace {

using nlohmann::json;

// Serialises the definitions in list order, so one string comparison covers names, descriptions,
// schemas and the order of the tools together. The schema goes in through Json as a nested value,
// not as a quoted string.
std::string DefsJson(const std::vector<ToolDef>& defs) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& d : defs) {
    w.BeginObject().Member("name", d.name).Member("description", d.description).Key("inputSchema");
    w.Json(d.input_schema).EndObject();
  }
  w.EndArray();
  return w.text();
}

// The expected text is compared byte for byte, so a reworded description or a reordered schema
// member fails here and the literal has to change with it. Members inside the schemas stand in
// alphabetical order, while the outer ones follow the order in which DefsJson writes them.
TEST(ToolDefsTest, ExactDefinitionsAndSchemas) {
  const std::string list_tables =
      R"({"name":"list_tables","description":"List all table names in the database. Call this when the user )"
      R"(refers to tables you don't recognize, or to discover what data is available.","inputSchema":)"
      R"({"additionalProperties":false,"properties":{},"type":"object"}})";
  const std::string get_schema =
      R"({"name":"get_schema","description":"Get column names, types, and constraints for a specific table. )"
      R"(Call this before writing a query for any table whose schema you haven't seen yet in this )"
      R"(conversation.","inputSchema":{"additionalProperties":false,"properties":{"table_name":)"
      R"({"description":"Name of the table to get schema for","type":"string"}},"required":["table_name"],)"
      R"("type":"object"}})";
  const std::string run_query =
      R"({"name":"run_query","description":"Execute a read-only SELECT query and return results. Results are )"
      R"(displayed directly in the UI — only comment afterward if there is an error or a non-obvious computed )"
      R"(insight. Max 200 rows.","inputSchema":{"additionalProperties":false,"properties":{"sql":)"
      R"({"description":"The raw SQL string only — start directly with SELECT, WITH, SHOW, etc. No prefix )"
      R"(characters, no labels, no markdown, no YAML syntax. Must be non-empty.","type":"string"}},)"
      R"("required":["sql"],"type":"object"}})";
  const std::string run_mutation =
      R"({"name":"run_mutation","description":"Execute an INSERT, UPDATE, or DELETE statement. User approval )"
      R"(is handled automatically by the system before execution — do not ask the user for permission before )"
      R"(calling this tool.","inputSchema":{"additionalProperties":false,"properties":{"sql":{"description":)"
      R"("The raw SQL string only — start directly with INSERT, UPDATE, or DELETE. No prefix characters, no )"
      R"(labels, no markdown.","type":"string"}},"required":["sql"],"type":"object"}})";

  // With false all four tools are offered. With true run_mutation drops out and the other three
  // keep their order.
  EXPECT_EQ(DefsJson(GetToolDefs(false)),
            "[" + list_tables + "," + get_schema + "," + run_query + "," + run_mutation + "]");
  EXPECT_EQ(DefsJson(GetToolDefs(true)), "[" + list_tables + "," + get_schema + "," + run_query + "]");
}

TEST(ToolTextTest, SanitizeTableName) {
  struct Case {
    std::string in, out;
  };
  // White space, colons and the three quote characters come off the ends even when mixed:
  // `'"customers"'` loses two layers on both sides. A name made up of such characters ends up
  // empty, and get_schema then answers "table_name is required".
  for (const Case& c : std::vector<Case>{
           {"customers", "customers"},
           {"  :\"customers\" ", "customers"},
           {"::\t`customers`", "customers"},
           {"'\"customers\"'", "customers"},
           {"\"my table\"", "my table"},
           {"schema.\"t\"", "schema.\"t"},  // only leading and trailing quotes go
           {"'\"`", ""},
           {": :", ""},
       }) {
    EXPECT_EQ(sanitizeTableName(c.in), c.out) << c.in;
  }
}

TEST(ToolTextTest, StripLeadingComments) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"  SELECT 1 ", "SELECT 1"},
           {"-- top\nSELECT 1", "SELECT 1"},
           {"-- a\n  -- b\n/* c */ /* d\n */ select 2", "select 2"},
           {"/* a /* nested */ */ SELECT 3", "*/ SELECT 3"},  // comments do not nest
           {"-- only a comment", ""},
           {"/* never closed SELECT 1", ""},
           // "/*/" opens a comment and does not close it, so the write after it is what the engine runs.
           {"/*/SELECT 1 */DELETE FROM t", "DELETE FROM t"},
           {"/*/ x */ SELECT 1", "SELECT 1"},
           {"SELECT 1 -- trailing", "SELECT 1 -- trailing"},
       }) {
    EXPECT_EQ(stripLeadingComments(c.in), c.out) << c.in;
  }
}

// GoogleTest builds a new fixture object, and with it a new ShopDb, for each test. The cases
// inside one test share that database, so their order matters once one of them writes.
class ToolExecutorTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
  // adapter.
  void SetUp() override { ASSERT_TRUE(shop_.adapter()); }

  // Builds a new executor per call, so nothing carries over between calls except what is in the
  // database. An error in the returned Result means that the call was refused or its result could
  // not be written; a failure in the engine comes back as an ok text with "success":false.
  base::Result<std::string> Run(std::string_view tool, std::string_view input) {
    return ToolExecutor(shop_.adapter()).Execute(base::Context::Background(), tool, input);
  }

  // The adapter's own message for a statement that fails, to compare the tools' failure forms with.
  std::string EngineError(const std::string& sql) {
    auto r = shop_.adapter()->Query(base::Context::Background(), sql);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string. The next line therefore has to handle a statement that
    // succeeds, before error() is touched.
    EXPECT_FALSE(r.ok()) << sql;
    return r.ok() ? "" : r.error().message();
  }

  testing::ShopDb shop_;
};

TEST_F(ToolExecutorTest, Results) {
  struct Case {
    std::string tool, input, result;
  };
  // An empty outcome is null, not []: no matching rows give "rows":null and an unknown table gives
  // "columns":null, both with success true. Row objects have their members in alphabetical order
  // and hold a repeated column once, so `SELECT note, id, name, id` yields id, name, note. The
  // columns member keeps the statement's own order and repeats. The UPDATE must stay behind the
  // query that expects a null note for id 2.
  const std::vector<Case> cases = {
      {"list_tables", "ignored, not even JSON",
       R"({"tables":["customers","loose","numbers","we\"ird"],"success":true})"},
      {"get_schema", R"({"table_name":" :\"customers\""})",
       R"({"tableName":"customers","columns":[)"
       R"({"name":"id","type":"INTEGER","nullable":true,"defaultValue":null,"isPrimaryKey":true},)"
       R"({"name":"name","type":"TEXT","nullable":false,"defaultValue":null,"isPrimaryKey":false},)"
       R"({"name":"email","type":"TEXT","nullable":true,"defaultValue":"'none'","isPrimaryKey":false},)"
       R"({"name":"note","type":"TEXT","nullable":true,"defaultValue":null,"isPrimaryKey":false}],)"
       R"("success":true})"},
      {"get_schema", R"({"table_name":"loose","extra":[1]})",
       R"({"tableName":"loose","columns":[)"
       R"({"name":"anything","type":"","nullable":true,"defaultValue":null,"isPrimaryKey":false},)"
       R"({"name":"amount","type":"REAL","nullable":false,"defaultValue":null,"isPrimaryKey":false}],)"
       R"("success":true})"},
      {"get_schema", R"({"table_name":"missing"})", R"({"tableName":"missing","columns":null,"success":true})"},
      {"run_query", R"({"sql":"SELECT id, name, note FROM customers ORDER BY id"})",
       R"({"rows":[{"id":1,"name":"Ada","note":"\u003cb\u003e\u0026"},{"id":2,"name":"Bo","note":null}],)"
       R"("rowCount":2,"truncated":false,"success":true,"columns":["id","name","note"]})"},
      {"run_query", R"({"sql":"SELECT * FROM customers WHERE id > 99"})",
       R"({"rows":null,"rowCount":0,"truncated":false,"success":true,"columns":["id","name","email","note"]})"},
      {"run_query", R"({"sql":"SELECT note, id, name, id FROM customers WHERE id = 1"})",
       R"({"rows":[{"id":1,"name":"Ada","note":"\u003cb\u003e\u0026"}],"rowCount":1,"truncated":false,)"
       R"("success":true,"columns":["note","id","name","id"]})"},
      {"run_query", R"({"sql":"-- the first one\nselect name from customers where id = 1"})",
       R"({"rows":[{"name":"Ada"}],"rowCount":1,"truncated":false,"success":true,"columns":["name"]})"},
      {"run_query", R"({"sql":"/* c */ WITH x AS (SELECT 7 AS v) SELECT v FROM x"})",
       R"({"rows":[{"v":7}],"rowCount":1,"truncated":false,"success":true,"columns":["v"]})"},
      {"run_query", R"({"sql":"SELECT n FROM numbers ORDER BY n LIMIT 2"})",
       R"({"rows":[{"n":1},{"n":2}],"rowCount":2,"truncated":false,"success":true,"columns":["n"]})"},
      {"run_mutation", R"({"sql":"update customers set note = 'seen' where id = 2"})",
       R"({"rowCount":1,"success":true})"},
      {"run_mutation", R"({"sql":"  DELETE FROM customers WHERE id > 99"})", R"({"rowCount":0,"success":true})"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.tool, c.input);
    // Stops at the first refused call, since *r below needs a value.
    ASSERT_TRUE(r.ok()) << c.tool << " " << c.input << ": " << r.error().message();
    EXPECT_EQ(*r, c.result) << c.tool << " " << c.input;
  }
  // Reads the row back from the database, so the UPDATE is proved by its effect and not just by
  // the reported rowCount.
  EXPECT_EQ(shop_.Scalar("SELECT note FROM customers WHERE id = 2"), "seen");
}

TEST_F(ToolExecutorTest, RefusedCalls) {
  struct Case {
    std::string tool, input, error;
  };
  // The message names DESCRIBE, but the short form also passes when a space follows: "desc
  // customers" reaches the engine in DatabaseFailuresAreResults, while DESC followed by a tab is
  // refused here.
  const std::string kQueryKeyword =
      "query must start with SELECT, WITH, VALUES, TABLE, SHOW, PRAGMA, EXPLAIN, or DESCRIBE";
  const std::string kMutationKeyword = "mutation must start with INSERT, UPDATE, or DELETE";
  // The cases follow the checks in turn: the exact, case-sensitive tool name, then the required
  // member, then the first keyword. An empty sql counts as missing, but three spaces pass that
  // check and fail on the keyword. Input "null" behaves like an empty object. A leading comment is
  // skipped for run_query and not for run_mutation, so "-- tidy up" before a DELETE is enough to
  // refuse it.
  const std::vector<Case> cases = {
      {"Run_Query", R"({"sql":"SELECT 1"})", "unknown tool: Run_Query"},
      {"drop_table", "{}", "unknown tool: drop_table"},
      {"get_schema", R"({"table_name":"'\"`"})", "table_name is required"},
      {"get_schema", "{}", "table_name is required"},
      {"get_schema", "null", "table_name is required"},
      {"run_query", "{}", "sql is required"},
      {"run_query", R"({"sql":null})", "sql is required"},
      {"run_query", R"({"sql":""})", "sql is required"},
      {"run_query", R"({"sql":"   "})", kQueryKeyword},
      {"run_query", R"({"sql":"DELETE FROM customers"})", kQueryKeyword},
      {"run_query", R"({"sql":"-- just a comment"})", kQueryKeyword},
      {"run_query", R"({"sql":"/* SELECT 1"})", kQueryKeyword},
      {"run_query", R"({"sql":"DESC\tcustomers"})", kQueryKeyword},
      {"run_query", R"({"sql":"sql: SELECT 1"})", kQueryKeyword},
      {"run_mutation", R"({"sql":"SELECT 1"})", kMutationKeyword},
      {"run_mutation", R"({"sql":"-- tidy up\nDELETE FROM customers"})", kMutationKeyword},
      {"run_mutation", R"({"sql":"DROP TABLE customers"})", kMutationKeyword},
      {"run_mutation", R"({})", "sql is required"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.tool, c.input);
    ASSERT_FALSE(r.ok()) << c.tool << " " << c.input << " answered " << *r;
    EXPECT_EQ(r.error().message(), c.error) << c.tool << " " << c.input;
  }
  // Two customers are still there, so none of the refused DELETE statements reached the engine.
  EXPECT_EQ(shop_.Scalar("SELECT count(*) FROM customers"), "2");
}

// Input that is not an object of the expected form is refused with the decoder's reason, never run.
TEST_F(ToolExecutorTest, UnreadableInputs) {
  struct Case {
    std::string tool, input, reason;
  };
  // The whole input must be one JSON object. With two objects back to back the first is not picked
  // out and run; the text as a whole is a syntax error. The byte \xff can not occur in UTF-8, so
  // that string is invalid even though its quotes match.
  const std::vector<Case> cases = {
      {"run_query", "SELECT 1", "syntax error"},
      {"run_query", "", "syntax error"},
      {"run_query", R"({"sql":"SELECT 1"}{"sql":"DELETE FROM customers"})", "syntax error"},
      {"run_query", R"(["SELECT 1"])", "cannot read a JSON array as the input object"},
      {"run_query", R"({"sql":42})", "member \"sql\" must be a string, not number"},
      {"run_mutation", R"({"sql":["DELETE FROM customers"]})", "member \"sql\" must be a string, not array"},
      {"run_mutation", "\"DELETE FROM customers\"", "cannot read a JSON string as the input object"},
      {"get_schema", R"({"table_name":true})", "member \"table_name\" must be a string, not boolean"},
      {"get_schema", "{\"table_name\":\"\xff\"}", "invalid string"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.tool, c.input);
    ASSERT_FALSE(r.ok()) << c.tool << " " << c.input;
    EXPECT_TRUE(r.error().message().starts_with("failed to parse input: ")) << r.error().message();
    // The reason is searched for as a fragment, so the rest of the decoder's message may vary.
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(shop_.Scalar("SELECT count(*) FROM customers"), "2");
}

TEST_F(ToolExecutorTest, RowLimit) {
  struct Case {
    std::string sql;
    int64_t rows;
    bool truncated;
  };
  // A result of exactly 200 rows already counts as truncated: `n <= 200` gives true and `n <= 199`
  // gives false. The flag says that the cap was reached, not that further rows exist. The last two
  // statements contain the word limit in a comment and in an alias without having a limit clause,
  // and must still stop at 200.
  for (const Case& c : std::vector<Case>{
           {"SELECT n FROM numbers", 200, true},  // the limit is appended
           {"SELECT n FROM numbers WHERE n <= 200;", 200, true},
           {"SELECT n FROM numbers WHERE n <= 199", 199, false},
           // The text's own limit is kept, but the cursor stops at 200 whatever the text says.
           {"SELECT n FROM numbers LIMIT 250", 200, true},
           {"SELECT n FROM numbers -- no limit here", 200, true},
           {"SELECT n AS \"limit\" FROM numbers", 200, true},
       }) {
    // The input is built with the JSON library because one statement contains double quotes, which
    // need escaping inside the sql member.
    auto r = Run("run_query", json{{"sql", c.sql}}.dump());
    ASSERT_TRUE(r.ok()) << r.error().message();
    json doc = json::parse(*r);
    EXPECT_EQ(doc["rows"].size(), static_cast<size_t>(c.rows)) << c.sql;
    EXPECT_EQ(doc["rowCount"], c.rows) << c.sql;
    EXPECT_EQ(doc["truncated"], c.truncated) << c.sql;
  }
}

// Statements the keyword test lets through may still fail in the engine: that is a result, not an error.
TEST_F(ToolExecutorTest, DatabaseFailuresAreResults) {
  // failing_sql is the text that the engine receives, with the limit appended. EngineError has to
  // run that same text, because an engine message can depend on the words of the statement.
  struct Case {
    std::string tool, sql, failing_sql;
  };
  for (const Case& c : std::vector<Case>{
           {"run_query", "desc customers", "desc customers LIMIT 200"},
           {"run_query", "SELECTED FROM customers", "SELECTED FROM customers LIMIT 200"},
           {"run_query", "VALUES (1)", "VALUES (1) LIMIT 200"},
           {"run_query", "SELECT * FROM nowhere", "SELECT * FROM nowhere LIMIT 200"},
       }) {
    auto r = Run(c.tool, json{{"sql", c.sql}}.dump());
    ASSERT_TRUE(r.ok()) << r.error().message();
    // A failed query gives "rows":[] and leaves out columns, which sets it apart from a successful
    // query without rows, where rows is null. The whole text is compared, with the engine's
    // message escaped by the same writer.
    EXPECT_EQ(*r, R"({"rows":[],"rowCount":0,"truncated":false,"success":false,"error":)" +
                      base::JsonWriter::QuoteString(EngineError(c.failing_sql)) + "}");
  }
  // The ~ delimiter is needed because the SQL ends in `)"`, which would close a plain raw string
  // early.
  auto mutation = Run("run_mutation", R"~({"sql":"INSERT INTO nowhere VALUES (1)"})~");
  ASSERT_TRUE(mutation.ok());
  json doc = json::parse(*mutation);
  // The first 32 characters run up to the opening of the error member. They fix the member order
  // and leave the engine's wording to the looser check below.
  EXPECT_EQ(mutation->substr(0, 32), R"({"rowCount":0,"success":false,"e)");
  EXPECT_NE(doc["error"].get<std::string>().find("no such table: nowhere"), std::string::npos) << *mutation;

  // `broken` refers to a table main.gone that does not exist. Reading its schema is therefore a
  // failure with an empty column list, unlike the unknown name "missing", which succeeds with null
  // columns.
  auto view = Run("get_schema", R"({"table_name":"broken"})");
  ASSERT_TRUE(view.ok());
  doc = json::parse(*view);
  EXPECT_EQ(view->substr(0, 50), R"({"tableName":"broken","columns":[],"success":false)");
  EXPECT_NE(doc["error"].get<std::string>().find("no such table: main.gone"), std::string::npos) << *view;
}

THREADED_TEST_F(ToolExecutorTest, ClosedAdapterAndCancelledContextGiveFailureForms) {
  // A second adapter on the same file is closed, so shop_ keeps its own open one and can still
  // count the customers afterwards.
  auto closed = db::NewSQLiteAdapter(shop_.path());
  ASSERT_TRUE(closed.ok());
  ASSERT_TRUE((*closed)->Close().ok());
  ToolExecutor executor(*closed);
  const auto bg = base::Context::Background();
  struct Case {
    std::string tool, input, prefix;
  };
  // Each prefix ends just inside the error string, so the shape and the member order are fixed
  // while the message is free. The lists are [] here, the form for failures.
  for (const Case& c : std::vector<Case>{
           {"list_tables", "", R"({"tables":[],"success":false,"error":")"},
           {"get_schema", R"({"table_name":"customers"})",
            R"({"tableName":"customers","columns":[],"success":false,"error":")"},
           {"run_query", R"({"sql":"SELECT 1"})",
            R"({"rows":[],"rowCount":0,"truncated":false,"success":false,"error":")"},
           {"run_mutation", R"({"sql":"DELETE FROM customers"})", R"({"rowCount":0,"success":false,"error":")"},
       }) {
    auto r = executor.Execute(bg, c.tool, c.input);
    ASSERT_TRUE(r.ok()) << c.tool << ": " << r.error().message();
    EXPECT_TRUE(r->starts_with(c.prefix)) << *r;
  }
  EXPECT_EQ(shop_.Scalar("SELECT count(*) FROM customers"), "2");

  // The context is cancelled before the call, so the outcome does not depend on timing.
  // Cancellation is reported like an engine failure, as an ok Result with success false, and the
  // count at the end shows that the DELETE had no effect.
  auto cancelled = base::WithCancel(bg);
  cancelled.cancel();
  auto r = ToolExecutor(shop_.adapter()).Execute(cancelled.ctx, "run_mutation", R"({"sql":"DELETE FROM customers"})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->starts_with(R"({"rowCount":0,"success":false,"error":")")) << *r;
  EXPECT_NE(r->find("context canceled"), std::string::npos) << *r;
  EXPECT_EQ(shop_.Scalar("SELECT count(*) FROM customers"), "2");
}

TEST_F(ToolExecutorTest, LogLines) {
  // The capture has to exist before the first Run, or the lines of that call would be missed. Has
  // is given the full text of a line; Contains is used where the line ends in a message from the
  // parser or the engine.
  base::LogCapture log;
  ASSERT_TRUE(Run("run_query", R"({"sql":"-- c\nSELECT 1 AS one"})").ok());
  // The raw input is quoted once more for the log, so the JSON escape \n shows up as \\n. The next
  // line logs the decoded SQL, where the same newline is a single \n. It also shows that the
  // leading comment is still part of the statement that runs.
  EXPECT_TRUE(log.Has(R"([Tools] Execute: tool="run_query" input="{\"sql\":\"-- c\\nSELECT 1 AS one\"}")"));
  EXPECT_TRUE(log.Has(R"([Tools] run_query: executing sql="-- c\nSELECT 1 AS one LIMIT 200")"));
  EXPECT_TRUE(log.Has("[Tools] run_query: rowCount=1 truncated=false"));

  ASSERT_TRUE(Run("list_tables", "").ok());
  EXPECT_TRUE(log.Has("[Tools] list_tables: querying table list"));
  // Table names are joined with spaces and not escaped, so the quote in we"ird appears bare.
  EXPECT_TRUE(log.Has(R"([Tools] list_tables: found 4 tables: [customers loose numbers we"ird])"));

  // The log shows the name after sanitizing, without the backquotes of the input.
  ASSERT_TRUE(Run("get_schema", R"({"table_name":"`numbers`"})").ok());
  EXPECT_TRUE(log.Has(R"([Tools] get_schema: table="numbers")"));
  EXPECT_TRUE(log.Has(R"([Tools] get_schema: table="numbers" returned 1 columns)"));

  // A rejected statement is still written to the log in full, though it does not run.
  ASSERT_FALSE(Run("run_query", R"({"sql":"DROP TABLE numbers"})").ok());
  EXPECT_TRUE(log.Has(R"([Tools] run_query: rejected non-SELECT sql: "DROP TABLE numbers")"));
  ASSERT_FALSE(Run("run_mutation", R"({"sql":"DROP TABLE numbers"})").ok());
  EXPECT_TRUE(log.Has(R"([Tools] run_mutation: rejected non-mutation sql: "DROP TABLE numbers")"));
  ASSERT_FALSE(Run("run_mutation", "{").ok());
  EXPECT_TRUE(log.Contains("[Tools] run_mutation: parse error: "));
  ASSERT_FALSE(Run("get_schema", "{}").ok());
  EXPECT_TRUE(log.Has("[Tools] get_schema: missing table_name"));
  ASSERT_FALSE(Run("run_query", "{}").ok());
  EXPECT_TRUE(log.Has("[Tools] run_query: missing sql"));
  ASSERT_FALSE(Run("list_Tables", "").ok());
  EXPECT_TRUE(log.Has(R"([Tools] Execute: unknown tool "list_Tables")"));

  // One statement inserts two rows, so rowsAffected=2 counts rows and not statements.
  ASSERT_TRUE(Run("run_mutation", R"~({"sql":"INSERT INTO numbers VALUES (301), (302)"})~").ok());
  EXPECT_TRUE(log.Has(R"~([Tools] run_mutation: executing sql="INSERT INTO numbers VALUES (301), (302)")~"));
  EXPECT_TRUE(log.Has("[Tools] run_mutation: rowsAffected=2"));
  ASSERT_TRUE(Run("run_query", R"({"sql":"SELECT * FROM nowhere"})").ok());
  EXPECT_TRUE(log.Contains("[Tools] run_query: query error: "));
}

TEST(ToolsOnEmptyDatabaseTest, NoTablesIsNull) {
  talvin::testing::TempDir dir;
  auto adapter = db::NewSQLiteAdapter(dir.Join("empty.db"));
  ASSERT_TRUE(adapter.ok());
  auto r = ToolExecutor(*adapter).Execute(base::Context::Background(), "list_tables", "{}");
  ASSERT_TRUE(r.ok());
  // A database without tables answers null with success true. An empty list would look like the
  // failure form that a closed adapter gives.
  EXPECT_EQ(*r, R"({"tables":null,"success":true})");
  ASSERT_TRUE((*adapter)->Close().ok());
}

// PostgreSQL answers the yes/no columns of its schema query with booleans, and can hold a NaN that JSON
// cannot carry.
class PostgresToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_POSTGRES();
    auto adapter = db::NewPostgresAdapter(talvin::testing::PostgresConnInfo());
    ASSERT_TRUE(adapter.ok()) << adapter.error().message();
    // Stored before the table is created, so TearDown can still drop and close if the CREATE
    // fails.
    adapter_ = *adapter;
    // A fresh UUID keeps runs that share a server from using the same table. The hyphens must go
    // because the name is used unquoted in SQL. The prefix has 13 characters and the UUID 32
    // without hyphens, 45 together; with "_id_seq" that makes 52, below PostgreSQL's limit of 63
    // bytes, so the sequence name expected in the schema test is not cut short.
    std::string id = base::NewUUID().value_or("x");
    std::erase(id, '-');
    table_ = "talvin_tools_" + id;
    ASSERT_TRUE(Exec("CREATE TABLE " + table_ + " (id BIGSERIAL PRIMARY KEY, label TEXT NOT NULL, "
                     "score DOUBLE PRECISION DEFAULT 0.5)"));
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, and then there is no adapter to
    // use.
    if (!adapter_) return;
    EXPECT_TRUE(Exec("DROP TABLE IF EXISTS " + table_));
    EXPECT_TRUE(adapter_->Close().ok());
  }
  bool Exec(const std::string& sql) { return adapter_->Exec(base::Context::Background(), sql).ok(); }

  db::AdapterPtr adapter_;
  std::string table_;
};

TEST_F(PostgresToolsTest, SchemaAndMarshalFailure) {
  ToolExecutor executor(adapter_);
  const auto bg = base::Context::Background();
  // The name is sent in double quotes, which get_schema strips before the lookup. The answer must
  // carry the bare name.
  auto schema = executor.Execute(bg, "get_schema", json{{"table_name", "\"" + table_ + "\""}}.dump());
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  // BIGSERIAL shows up as a bigint whose default draws from the sequence PostgreSQL names after
  // table and column. Defaults are given as their SQL text, so 0.5 arrives as the string "0.5".
  // The primary key is not nullable here, while SQLite reports its key as nullable.
  EXPECT_EQ(*schema,
            R"({"tableName":")" + table_ + R"(","columns":[)" +
                R"({"name":"id","type":"bigint","nullable":false,"defaultValue":"nextval(')" + table_ +
                R"~(_id_seq'::regclass)","isPrimaryKey":true},)~" +
                R"({"name":"label","type":"text","nullable":false,"defaultValue":null,"isPrimaryKey":false},)" +
                R"({"name":"score","type":"double precision","nullable":true,"defaultValue":"0.5",)" +
                R"("isPrimaryKey":false}],"success":true})");

  auto tables = executor.Execute(bg, "list_tables", "");
  ASSERT_TRUE(tables.ok());
  // The server may hold other tables, so just this one is looked for. The surrounding quotes keep
  // a longer name from matching.
  EXPECT_NE(tables->find("\"" + table_ + "\""), std::string::npos) << *tables;

  // The query itself succeeds, but its value can not be written as JSON. That makes the whole call
  // an error instead of a result with success false.
  auto nan = executor.Execute(bg, "run_query", R"({"sql":"SELECT 'NaN'::float8 AS x"})");
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().message(), "failed to marshal result: json: unsupported value: NaN");

  auto inserted = executor.Execute(bg, "run_mutation",
                                   json{{"sql", "INSERT INTO " + table_ + " (label) VALUES ('a'), ('b')"}}.dump());
  ASSERT_TRUE(inserted.ok());
  EXPECT_EQ(*inserted, R"({"rowCount":2,"success":true})");
}

// MariaDB answers the yes/no columns with the integers 0 and 1.
TEST(MySQLToolsTest, ChinookSchema) {
  REQUIRE_MYSQL();
  auto adapter = db::NewMySQLAdapterFromDSN(talvin::testing::MySQLDsn());
  ASSERT_TRUE(adapter.ok()) << adapter.error().message();
  ToolExecutor executor(*adapter);
  const auto bg = base::Context::Background();
  // Backquotes, the MySQL way of quoting names, are stripped like the other quotes.
  auto schema = executor.Execute(bg, "get_schema", R"({"table_name":"`Artist`"})");
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  // MariaDB reports the default of a nullable column without one as the text NULL, and it passes through.
  EXPECT_EQ(*schema,
            R"({"tableName":"Artist","columns":[)"
            R"({"name":"ArtistId","type":"int","nullable":false,"defaultValue":null,"isPrimaryKey":true},)"
            R"({"name":"Name","type":"varchar","nullable":true,"defaultValue":"NULL","isPrimaryKey":false}],)"
            R"("success":true})");
  auto tables = executor.Execute(bg, "list_tables", "");
  ASSERT_TRUE(tables.ok());
  // The full list is compared, so the test database must hold exactly these eleven tables; an
  // extra one breaks the test.
  EXPECT_EQ(*tables, R"({"tables":["Album","Artist","Customer","Employee","Genre","Invoice","InvoiceLine",)"
                    R"("MediaType","Playlist","PlaylistTrack","Track"],"success":true})");
  EXPECT_TRUE((*adapter)->Close().ok());
}

// ---------------------------------------------------------------------------------------------------------
// truncateQueryResultForLLM

// A run_query result text of `n` rows {"i":k,"pad":"xx..."} with `pad` characters of padding each.
std::string ResultText(size_t n, size_t pad, bool truncated = false) {
  std::string rows;
  // Rows are written without spaces, the way the truncation writes them, so kept rows can be
  // compared as plain text.
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) rows += ",";
    rows += R"({"i":)" + std::to_string(k) + R"(,"pad":")" + std::string(pad, 'x') + "\"}";
  }
  return R"({"rows":[)" + rows + R"(],"rowCount":)" + std::to_string(n) + R"(,"truncated":)" +
         (truncated ? "true" : "false") + R"(,"success":true})";
}

// The expected beginning of a shrunk result: everything up to and including the bracket that
// closes the row list. The search can not stop early, because the rows hold just numbers and x
// characters. For n = 1 and pad = 0 it gives {"rows":[{"i":0,"pad":""}].
std::string RowsPrefix(size_t n, size_t pad) {
  std::string text = ResultText(n, pad);
  return text.substr(0, text.find("],\"rowCount\"") + 1);
}

TEST(TruncateForLLMTest, Budget) {
  // 20000 bytes exactly: unchanged. One more byte: rewritten. Written compactly every row fits, so all are
  // kept, `truncated` stays as it was, and the note is there all the same.
  const std::string compact = ResultText(100, 0);
  std::string exact = compact;
  // The spaces go in before the closing brace, where JSON allows them, so the text reaches the
  // limit and remains readable as a result.
  exact.insert(exact.size() - 1, 20000 - exact.size(), ' ');
  ASSERT_EQ(exact.size(), 20000u);
  EXPECT_EQ(truncateQueryResultForLLM(exact), exact);

  const std::string over = exact + " ";
  EXPECT_EQ(truncateQueryResultForLLM(over),
            RowsPrefix(100, 0) + R"(,"rowCount":100,"returnedRows":100,"truncated":false,)"
                                 R"~("truncatedNote":"showing 100 of 100 rows (result truncated for LLM context)",)~"
                                 R"("success":true})");
}

TEST(TruncateForLLMTest, HalvingKeepsTheFirstRows) {
  struct Case {
    size_t rows, pad, kept;
  };
  // Rows of about 48 bytes: 400 would fit, but halving goes 1000, 500, 250.
  // Rows of about 23 000 bytes: none fits, and halving goes down to nothing.
  for (const Case& c : std::vector<Case>{{1000, 30, 250}, {1, 23000, 0}, {3, 9000, 1}}) {
    const std::string text = ResultText(c.rows, c.pad);
    // rowCount stays the original number, and returnedRows gives the kept one. When no row is
    // kept, returnedRows is left out altogether. Dropping rows turns truncated to true, although
    // the input said false.
    const std::string want =
        (c.kept == 0 ? std::string(R"({"rows":[])") : RowsPrefix(c.kept, c.pad)) + R"(,"rowCount":)" +
        std::to_string(c.rows) + (c.kept ? R"(,"returnedRows":)" + std::to_string(c.kept) : "") +
        R"(,"truncated":true,"truncatedNote":"showing )" + std::to_string(c.kept) + " of " +
        std::to_string(c.rows) + R"~( rows (result truncated for LLM context)","success":true})~";
    EXPECT_EQ(truncateQueryResultForLLM(text), want) << c.rows << " rows";
  }
}

TEST(TruncateForLLMTest, Fallbacks) {
  const std::string not_json = std::string(30000, 'z');
  // Text that can not be read as a result is cut after 20000 bytes and then marked, so the output
  // is longer than the limit by the length of the marker.
  EXPECT_EQ(truncateQueryResultForLLM(not_json), std::string(20000, 'z') + "... [truncated: result too large]");

  // A member of the wrong type makes the text unreadable as a result.
  std::string wrong = ResultText(600, 30);
  // The replaced piece "rowCount":600 is 14 characters long. The new value is a string, so the
  // text is still valid JSON and fails on the type of the member alone.
  wrong.replace(wrong.find("\"rowCount\":600"), 14, "\"rowCount\":\"600\"");
  EXPECT_EQ(truncateQueryResultForLLM(wrong), wrong.substr(0, 20000) + "... [truncated: result too large]");

  // A failure with a very long error loses the error.
  const std::string failure = R"({"rows":[],"rowCount":0,"truncated":false,"success":false,"error":")" +
                              std::string(25000, 'e') + "\"}";
  // success false survives, so the model can still tell that the statement failed. With no rows
  // there is no returnedRows, and truncated stays false because no row was dropped.
  EXPECT_EQ(truncateQueryResultForLLM(failure),
            R"({"rows":[],"rowCount":0,"truncated":false,)"
            R"~("truncatedNote":"showing 0 of 0 rows (result truncated for LLM context)","success":false})~");

  // No row list at all stays null.
  const std::string no_rows = R"({"rows":null,"rowCount":0,"success":true,"x":")" + std::string(20001, 'q') + "\"}";
  // The input has no truncated member, which is read as false. The unknown member x, which made
  // the text too long, is not carried over.
  EXPECT_EQ(truncateQueryResultForLLM(no_rows),
            R"({"rows":null,"rowCount":0,"truncated":false,)"
            R"~("truncatedNote":"showing 0 of 0 rows (result truncated for LLM context)","success":true})~");
}

// The statement's columns survive the shrinking, also when no row is kept; a columns member of another form
// is left out.
TEST(TruncateForLLMTest, ColumnsAreKept) {
  struct Case {
    std::string columns, want;
  };
  // `want` is what follows the success member. A list with one element that is not a string is
  // dropped whole, not filtered, while an empty list is kept.
  for (const Case& c : std::vector<Case>{{R"(["pad","i"])", R"(,"columns":["pad","i"]})"},
                                         {R"([])", R"(,"columns":[]})"},
                                         {R"(["pad",3])", "}"},
                                         {R"("i")", "}"}}) {
    for (size_t pad : {30u, 23000u}) {
      // The row count shrinks as the padding grows: pad 30 gives 1000 / 1 = 1000 rows, of which
      // some are kept, and pad 23000 gives 1000 / 766 = 1 row, too large to keep. Both paths must
      // carry the columns.
      std::string text = ResultText(1000 / (pad / 30), pad);
      text.insert(text.size() - 1, R"(,"columns":)" + c.columns);
      const std::string out = truncateQueryResultForLLM(text);
      EXPECT_TRUE(out.ends_with(R"("success":true)" + c.want)) << c.columns << " " << pad << ": " << out.substr(out.size() - 80);
    }
  }
}

// Rows travel as they were written: exact decimals keep their digits, white space outside strings goes and
// markup characters are escaped like every other JSON text of the program.
TEST(TruncateForLLMTest, RowsKeepTheirTextAsWritten) {
  // The first number has more digits than a double can hold, and 1.50 would lose its zero, so
  // parsing and reprinting the numbers would show. The 20000 spaces sit inside a string, where
  // they count towards the size; they vanish because pad is not a known member.
  const std::string text = R"({ "rows" : [ {"d": 12345678901234567890.123456789, "s": "a <b> & \"c\"" } ,)"
                           R"( {"d":1.50} ], "rowCount": 2, "truncated": true, "success": true, "pad": ")" +
                           std::string(20000, ' ') + "\"}";
  // Both rows fit, so truncated is true here because the input said so, not because rows were
  // dropped.
  EXPECT_EQ(truncateQueryResultForLLM(text),
            R"({"rows":[{"d":12345678901234567890.123456789,"s":"a \u003cb\u003e \u0026 \"c\""},{"d":1.50}],)"
            R"("rowCount":2,"returnedRows":2,"truncated":true,)"
            R"~("truncatedNote":"showing 2 of 2 rows (result truncated for LLM context)","success":true})~");
}

}  // namespace
}  // namespace talvin::agent
