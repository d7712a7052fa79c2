// The connection, session, browsing and ad-hoc query operations, called through the bridge as the page
// calls them, against the sample SQLite database and the test PostgreSQL and MariaDB servers.
#include <unistd.h>

#include <atomic>
#include <limits>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/log.hpp"
#include "bridge/bridge.hpp"
#include "support/servers.hpp"
#include "support/temp_home.hpp"
#include "support/threaded_test.hpp"

namespace talvin::bridge {
namespace {

using nlohmann::json;
using Status = CallResult::Status;

class WorkspaceTest : public talvin::testing::TempHomeTest {
 protected:
  static json Array(std::initializer_list<json> list) {
    json args = json::array();
    for (const json& v : list) args.push_back(v);
    return args;
  }
  void SetUp() override { app_.startup(&shell_); }
  void TearDown() override { app_.shutdown(); }

  // The result of a call that must succeed.
  json Ok(std::string_view op, std::initializer_list<json> list = {}) {
    const json args = Array(list);
    CallResult r = bridge_.Call(op, args.dump());
    EXPECT_EQ(r.status, Status::kOk) << op << " " << args.dump() << ": " << r.body;
    return r.status == Status::kOk ? json::parse(r.body) : json();
  }
  // The error text of a call that must be rejected.
  std::string Rejected(std::string_view op, std::initializer_list<json> list = {}) {
    return Rejected(op, Array(list));
  }
  std::string Rejected(std::string_view op, const json& args) {
    CallResult r = bridge_.Call(op, args.dump());
    EXPECT_EQ(r.status, Status::kRejected) << op << " " << args.dump() << ": " << r.body;
    return r.body;
  }
  std::string SampleSession() {
    json list = Ok("ListConnections");
    return Ok("CreateSession", {list.at(0).at("id")}).get<std::string>();
  }
  int64_t AddConnection(const json& input, const std::string& password) {
    return Ok("CreateConnection", {input, password}).at("id").get<int64_t>();
  }

  app::HeadlessShell shell_;
  app::App app_;
  Bridge bridge_{app_};
};

TEST_F(WorkspaceTest, ConnectionRecordsAndTheirPasswords) {
  json list = Ok("ListConnections");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Sample Store (SQLite)");
  Ok("DeleteConnection", {list[0]["id"]});
  EXPECT_TRUE(Ok("ListConnections").is_null()) << "no connections travel as null";

  // The password is its own argument; members of the input that carry one are ignored.
  json input = {{"name", "Shop"}, {"type", "sqlite"}, {"database", home_.path() + "/shop.db"},
                {"password", "leaked?"}, {"passwordKey", "forged"}, {"metadata", R"({"envLabel":"local"})"}};
  json created = Ok("CreateConnection", {input, ""});
  const std::string empty_key = created["passwordKey"];
  EXPECT_EQ(empty_key.size(), 42u) << "an empty password is stored as its encryption";
  EXPECT_EQ(created["metadata"], R"({"envLabel":"local"})");
  const int64_t id = created["id"];

  json updated = Ok("UpdateConnection", {id, input, "s3cret"});
  EXPECT_EQ(updated["createdAt"], created["createdAt"]);
  EXPECT_GE(updated["updatedAt"].get<int64_t>(), created["updatedAt"].get<int64_t>());
  EXPECT_NE(updated["passwordKey"], empty_key);
  EXPECT_EQ(std::string(updated["passwordKey"]).find("s3cret"), std::string::npos);

  EXPECT_EQ(Rejected("UpdateConnection", {999, input, ""}), "connection 999 not found");
  EXPECT_EQ(Rejected("DeleteConnection", {999}), "connection 999 not found");
  EXPECT_EQ(Rejected("TestConnection", {999, ""}), "connection 999 not found");
  Ok("TestConnection", {id, ""});

  json info = Ok("GetAppInfo");
  EXPECT_EQ(bridge_.Call("GetAppInfo", "[]").body,
            R"({"name":"Talvin","platform":"linux","version":")" + std::string(app::Version) + "\"}");
  EXPECT_EQ(info.size(), 3u);
  EXPECT_EQ(Rejected("BrowseForSQLiteFile"), "file dialog error: no file dialog without a window");
}

TEST_F(WorkspaceTest, TestingUnsavedInput) {
  const std::string path = home_.path() + "/new.db";
  Ok("TestConnectionInput", {{{"type", "sqlite"}, {"database", path}}, ""});
  EXPECT_EQ(talvin::testing::FileMode(path) >= 0, true) << "a missing SQLite file is created";
  EXPECT_EQ(Rejected("TestConnectionInput", {{{"type", "Oracle"}}, ""}),
            R"(connect: unsupported database type "Oracle": only postgres, mysql, and sqlite are supported)");
  EXPECT_EQ(Rejected("TestConnectionInput", {{{"type", "sqlite"}}, ""}),
            "connect: sqlite connection requires a file path (database field)");
  EXPECT_TRUE(std::regex_match(
      Rejected("TestConnectionInput", {{{"type", "sqlite"}, {"database", home_.path() + "/no/such/dir/x.db"}}, ""}),
      std::regex("connect: failed to ping sqlite: .+")));
}

TEST_F(WorkspaceTest, BrowsingTheSampleShop) {
  const std::string session = SampleSession();
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(Ok("ListTables", {session}), json({"categories", "customers", "order_items", "orders", "products"}));

  json columns = Ok("GetTableSchema", {session, "orders"});
  ASSERT_EQ(columns.size(), 6u);
  EXPECT_EQ(columns[0], json({{"name", "id"}, {"type", "INTEGER"}, {"nullable", true}, {"defaultValue", nullptr},
                              {"isPrimaryKey", true}}));
  EXPECT_EQ(columns[2]["name"], "status");
  EXPECT_EQ(columns[2]["nullable"], false);
  EXPECT_EQ(columns[2]["defaultValue"], "'pending'");
  EXPECT_EQ(Ok("GetTableSchema", {session, "no_such_table"}), json::array());

  struct Page {
    int64_t page, page_size;
    std::string sort_col, sort_dir;
    int64_t want_rows, want_page, want_size;
  } pages[] = {
      {0, 0, "", "", 50, 1, 50},     // corrected to page 1 of 50
      {3, 40, "", "", 20, 3, 40},    // OFFSET 80 of 100
      {4, 40, "", "", 0, 4, 40},     // past the end: no rows
      {1, 5, "total_amount", " DESC ", 5, 1, 5},
  };
  for (const auto& p : pages) {
    json data = Ok("GetTableData", {session, "orders", p.page, p.page_size, p.sort_col, p.sort_dir, 0});
    EXPECT_EQ(data["totalRows"], 100);
    EXPECT_EQ(data["page"], p.want_page);
    EXPECT_EQ(data["pageSize"], p.want_size);
    EXPECT_EQ(data["rowCount"], p.want_rows);
    if (p.want_rows == 0) EXPECT_TRUE(data["rows"].is_null());
  }
  json top = Ok("GetTableData", {session, "orders", 1, 5, "total_amount", " DESC ", 30});
  for (size_t i = 1; i < top["rows"].size(); ++i) {
    EXPECT_GE(top["rows"][i - 1]["total_amount"].get<double>(), top["rows"][i]["total_amount"].get<double>());
  }
  EXPECT_EQ(top["rows"][0]["total_amount"], 204.97);
  // Row objects carry their keys in ascending byte order.
  CallResult raw = bridge_.Call("GetTableData", json::array({session, "orders", 1, 1, "id", "asc", 30}).dump());
  EXPECT_NE(raw.body.find(R"({"created_at":"2024-10-01 09:15:00","customer_id":1,"id":1,"shipped_at":)"),
            std::string::npos)
      << raw.body;

  json asc = Ok("GetTableData", {session, "orders", 1, 3, "id", "descending", 30});
  EXPECT_EQ(asc["rows"][0]["id"], 1) << "an unknown direction sorts ascending";
  EXPECT_TRUE(std::regex_match(Rejected("GetTableData", {session, "orders", 1, 5, "no_such_col", "asc", 30}),
                               std::regex("fetch data: query failed: .*no_such_col.*")));
}

// A page's rows are written into the answer as they are read: the whole answer keeps the text it had when
// the rows were held first and written afterwards (a null after values, escapes, an empty page).
TEST_F(WorkspaceTest, APageAnswerKeepsItsExactText) {
  const std::string session = SampleSession();
  auto body = [&](const json& args) {
    CallResult r = bridge_.Call("GetTableData", args.dump());
    EXPECT_EQ(r.status, Status::kOk) << r.body;
    return r.body;
  };
  EXPECT_EQ(body(json::array({session, "orders", 6, 3, "id", "asc", 30})),
            R"({"rows":[{"created_at":"2024-08-29 17:40:00","customer_id":36,"id":16,"shipped_at":"2024-08-30 09:45:00","status":"delivered","total_amount":77.98},{"created_at":"2024-08-30 21:15:00","customer_id":11,"id":17,"shipped_at":null,"status":"cancelled","total_amount":49.99},{"created_at":"2024-09-04 08:50:00","customer_id":28,"id":18,"shipped_at":"2024-09-06 13:30:00","status":"delivered","total_amount":64.98}],"rowCount":3,"totalRows":100,"page":6,"pageSize":3})");
  EXPECT_EQ(body(json::array({session, "categories", 1, 2, "id", "desc", 30})),
            R"({"rows":[{"description":"Fitness gear and outdoor equipment","id":5,"name":"Sports"},{"description":"Furniture, decor, and gardening supplies","id":4,"name":"Home \u0026 Garden"}],"rowCount":2,"totalRows":5,"page":1,"pageSize":2})");
  EXPECT_EQ(body(json::array({session, "orders", 99, 5, "", "", 30})),
            R"({"rows":null,"rowCount":0,"totalRows":100,"page":99,"pageSize":5})");
}

// Page numbers, page sizes and time-outs come from the page unchecked: values whose arithmetic would overflow
// are refused with a clear error, and the largest sensible ones still work.
TEST_F(WorkspaceTest, HugePagesAndTimeOutsAreRefusedNotOverflowed) {
  const std::string session = SampleSession();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(Rejected("GetTableData", {session, "orders", kMax, 2, "", "", 30}),
            fmt::format("page {} of 2 rows is out of range", kMax));
  EXPECT_EQ(Rejected("GetTableData", {session, "orders", int64_t{1} << 40, int64_t{1} << 40, "", "", 30}),
            fmt::format("page {} of {} rows is out of range", int64_t{1} << 40, int64_t{1} << 40));
  EXPECT_EQ(Rejected("GetTableData", {session, "orders", 1, 5, "", "", kMax}),
            fmt::format("time-out of {} seconds is too long", kMax));
  EXPECT_EQ(Rejected("RunQuery", {session, "SELECT 1", kMax}), fmt::format("time-out of {} seconds is too long", kMax));

  json all = Ok("GetTableData", {session, "orders", 1, kMax, "", "", 30});
  EXPECT_EQ(all["rowCount"], 100);
  EXPECT_EQ(all["pageSize"], kMax);
  json far = Ok("GetTableData", {session, "orders", kMax, 1, "", "", 30});
  EXPECT_EQ(far["rowCount"], 0);
  constexpr int64_t kCentury = int64_t{100} * 365 * 24 * 3600;
  EXPECT_EQ(Ok("GetTableData", {session, "orders", 2, 10, "", "", kCentury})["rowCount"], 10);
  EXPECT_EQ(Ok("RunQuery", {session, "SELECT 1 AS one", kCentury})["rowCount"], 1);
}

TEST_F(WorkspaceTest, AdHocQueriesAreCappedAtAThousandRows) {
  const std::string session = SampleSession();
  json items = Ok("RunQuery", {session, "SELECT * FROM order_items", 30});
  EXPECT_EQ(items["rowCount"], 145);
  EXPECT_EQ(items["truncated"], false);
  EXPECT_TRUE(items["executionTimeMs"].is_number_integer());

  const std::string series = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) SELECT i FROM n";
  struct Case {
    std::string sql;
    int64_t rows;
    bool truncated;
  } cases[] = {
      {fmt::format(fmt::runtime(series), 1000), 1000, false},
      {fmt::format(fmt::runtime(series), 5000) + ";;\n", 1000, true},
      {fmt::format(fmt::runtime(series), 6000) + " LIMIT 5000", 1000, true},
      {"SELECT * FROM orders WHERE id < 0", 0, false},
  };
  for (const auto& c : cases) {
    json r = Ok("RunQuery", {session, c.sql, 0});
    EXPECT_EQ(r["rowCount"], c.rows) << c.sql;
    EXPECT_EQ(r["truncated"], c.truncated) << c.sql;
    if (c.rows == 0) EXPECT_TRUE(r["rows"].is_null()) << c.sql;
  }
  EXPECT_TRUE(std::regex_match(Rejected("RunQuery", {session, "SELEC 1", 30}), std::regex("query failed: .*syntax error.*")));
}

// Row objects come with sorted keys; `columns` gives the statement's order, also without rows, and repeats a
// name the statement repeats. The other members stay as they were.
TEST_F(WorkspaceTest, AdHocResultsNameTheirColumnsInTheStatementsOrder) {
  const std::string session = SampleSession();
  struct Case {
    std::string sql;
    json columns;
    int64_t rows;
  } cases[] = {
      {"SELECT total_amount, id, status FROM orders ORDER BY id LIMIT 3", json::array({"total_amount", "id", "status"}), 3},
      {"SELECT * FROM (SELECT 2 AS b, 1 AS a) AS t", json::array({"b", "a"}), 1},
      {"SELECT id, status, id FROM orders WHERE id < 0", json::array({"id", "status", "id"}), 0},
  };
  for (const auto& c : cases) {
    CallResult call = bridge_.Call("RunQuery", Array({session, c.sql, 30}).dump());
    ASSERT_EQ(call.status, Status::kOk) << c.sql << ": " << call.body;
    const auto r = nlohmann::ordered_json::parse(call.body);
    EXPECT_EQ(json(r["columns"]), c.columns) << c.sql;
    EXPECT_EQ(r["rowCount"], c.rows) << c.sql;
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"rows", "rowCount", "truncated", "executionTimeMs", "columns"})) << c.sql;
  }
  json star = Ok("RunQuery", {session, "SELECT * FROM orders LIMIT 1", 30});
  ASSERT_EQ(star["rows"].size(), 1u);
  EXPECT_EQ(star["columns"].size(), star["rows"][0].size());
}

TEST_F(WorkspaceTest, UnknownSessionsAndClosing) {
  const std::string ghost = "00000000-0000-4000-8000-000000000000";
  for (const auto& [op, args] : std::vector<std::pair<std::string, json>>{
           {"ListTables", json::array({ghost})},
           {"GetTableSchema", json::array({ghost, "t"})},
           {"GetTableData", json::array({ghost, "t", 1, 10, "", "", 5})},
           {"RunQuery", json::array({ghost, "SELECT 1", 5})},
           {"CloseSession", json::array({ghost})},
       }) {
    EXPECT_EQ(Rejected(op, args), "session " + ghost + " not found") << op;
  }
  const std::string a = SampleSession();
  const std::string b = SampleSession();
  EXPECT_NE(a, b);
  Ok("CloseSession", {a});
  EXPECT_EQ(Rejected("CloseSession", {a}), "session " + a + " not found");
  EXPECT_EQ(Ok("RunQuery", {b, "SELECT 1 AS one", 5})["rows"], json::parse(R"([{"one":1}])"));
  EXPECT_EQ(Rejected("CreateSession", {4242}), "connection 4242 not found");
}

THREADED_TEST_F(WorkspaceTest, FiftyOverlappingCallsWithACloseInTheMiddle) {
  const std::string session = SampleSession();
  std::atomic<int> done{0}, ok{0}, failed{0};
  for (int i = 0; i < 50; ++i) {
    if (i == 25) {
      bridge_.CallAsync("CloseSession", json::array({session}).dump(), [&](CallResult) { ++done; });
    }
    bridge_.CallAsync("RunQuery",
                      json::array({session, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
                                     "SELECT count(*) AS c FROM n", 30}).dump(),
                      [&](CallResult r) {
                        (r.status == Status::kOk ? ok : failed)++;
                        ++done;
                      });
  }
  for (int spin = 0; spin < 3000 && done < 51; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, 51);
  EXPECT_EQ(ok + failed, 50);
  EXPECT_EQ(Rejected("ListTables", {session}), "session " + session + " not found");
  // Other sessions are unaffected.
  EXPECT_EQ(Ok("ListTables", {SampleSession()}).size(), 5u);
}

// The same operations on the server engines, with stored passwords.
class ServerWorkspaceTest : public WorkspaceTest {};

TEST_F(ServerWorkspaceTest, PostgresAndMariaDB) {
  struct Engine {
    std::string type;
    talvin::testing::ServerCoordinates server;
    std::string table, sleep_sql;
  };
  ASSERT_TRUE(talvin::testing::RequirePostgres());
  ASSERT_TRUE(talvin::testing::RequireMySQL());
  for (const Engine& e : {Engine{"postgres", talvin::testing::PostgresServer(), "artist", "SELECT pg_sleep(10)"},
                          Engine{"mysql", talvin::testing::MySQLServer(), "Artist", "SELECT SLEEP(10)"}}) {
    SCOPED_TRACE(e.type);
    json input = {{"name", e.type}, {"type", e.type}, {"host", e.server.host}, {"port", e.server.port},
                  {"database", e.server.database}, {"username", e.server.user}};
    const int64_t id = AddConnection(input, e.server.password);
    Ok("TestConnection", {id, e.server.password});
    EXPECT_NE(Rejected("TestConnection", {id, "wrong"}).find("connect: failed to ping "), std::string::npos);

    const std::string session = Ok("CreateSession", {id}).get<std::string>();
    // Other test programs may add scratch tables to the same database meanwhile: look for Chinook's own.
    json tables = Ok("ListTables", {session});
    for (std::string chinook : {"Album", "Artist", "Customer", "Employee", "Genre", "Invoice", "InvoiceLine",
                                "MediaType", "Playlist", "PlaylistTrack", "Track"}) {
      if (e.type == "postgres") {  // the PostgreSQL script names them in snake case
        std::string snake;
        for (char c : chinook) {
          if (std::isupper(static_cast<unsigned char>(c)) && !snake.empty()) snake += '_';
          snake += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        chinook = snake;
      }
      EXPECT_NE(std::find(tables.begin(), tables.end(), chinook), tables.end()) << chinook << " in " << tables.dump();
    }
    json columns = Ok("GetTableSchema", {session, e.table});
    ASSERT_EQ(columns.size(), 2u) << columns.dump();
    EXPECT_EQ(columns[0]["isPrimaryKey"], true);
    EXPECT_EQ(columns[0]["nullable"], false);
    EXPECT_EQ(columns[1]["nullable"], true);

    json page = Ok("GetTableData", {session, e.table, 2, 100, columns[1]["name"], "desc", 30});
    EXPECT_EQ(page["totalRows"], 275);
    EXPECT_EQ(page["rowCount"], 100);

    const auto start = std::chrono::steady_clock::now();
    std::string timed_out = Rejected("RunQuery", {session, e.sleep_sql, 1});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(timed_out.find("context deadline exceeded"), std::string::npos) << timed_out;
    EXPECT_EQ(Ok("RunQuery", {session, "SELECT 1 AS one", 5})["rowCount"], 1) << "the session survives a time-out";

    Ok("UpdateConnection", {id, input, "wrong"});
    EXPECT_NE(Rejected("CreateSession", {id}).find("create adapter: failed to ping "), std::string::npos);
    Ok("CloseSession", {session});
  }
}

// A page whose rows were partly written into the answer when a value without a JSON form came (a NaN
// float) is refused whole with the writer's error, as before; a NaN decimal travels as a string.
TEST_F(ServerWorkspaceTest, APageWithAValueWithoutJsonFormIsRefusedWhole) {
  ASSERT_TRUE(talvin::testing::RequirePostgres());
  const auto server = talvin::testing::PostgresServer();
  const int64_t id = AddConnection({{"name", "pg"}, {"type", "postgres"}, {"host", server.host},
                                    {"port", server.port}, {"database", server.database}, {"username", server.user}},
                                   server.password);
  const std::string session = Ok("CreateSession", {id}).get<std::string>();
  const std::string table = "rowsink_nan_" + std::to_string(::getpid());
  Ok("RunQuery", {session, "DROP TABLE IF EXISTS " + table + " -- no limit", 30});
  Ok("RunQuery", {session, "CREATE TABLE " + table + " (id int, f float8, n numeric) -- no limit", 30});
  Ok("RunQuery",
     {session, "INSERT INTO " + table + " VALUES (1, 1.5, 'NaN'), (2, 'NaN', 2), (3, 3, 3) -- no limit", 30});
  EXPECT_EQ(Rejected("GetTableData", {session, table, 1, 10, "id", "asc", 30}), "json: unsupported value: NaN");
  CallResult first = bridge_.Call("GetTableData", json::array({session, table, 1, 1, "id", "asc", 30}).dump());
  EXPECT_EQ(first.body, R"({"rows":[{"f":1.5,"id":1,"n":"NaN"}],"rowCount":1,"totalRows":3,"page":1,"pageSize":1})");
  EXPECT_EQ(Ok("GetTableData", {session, table, 3, 1, "id", "asc", 30})["rows"],
            json::parse(R"([{"f":3,"id":3,"n":3}])"));
  Ok("RunQuery", {session, "DROP TABLE " + table + " -- no limit", 30});
  Ok("CloseSession", {session});
}

}  // namespace
}  // namespace talvin::bridge
