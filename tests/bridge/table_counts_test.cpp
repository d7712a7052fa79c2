// The row counts that GetTableData keeps per session, table and sort, on the sample SQLite database and the
// test PostgreSQL and MariaDB servers: reused for the following pages, taken again on request (the optional
// eighth argument), when the sort changes, after a changing statement on the same session and once older
// than a minute. The counts are told apart by rows that another session adds behind the first one's back.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/log.hpp"
#include "bridge/bridge.hpp"
#include "support/servers.hpp"
#include "support/temp_home.hpp"

namespace talvin::bridge {
namespace {

using nlohmann::json;
using Status = CallResult::Status;

class TableCountsTest : public talvin::testing::TempHomeTest {
 protected:
  void SetUp() override { app_.startup(&shell_); }
  void TearDown() override { app_.shutdown(); }

  json Call(std::string_view op, const json& args, Status want = Status::kOk) {
    CallResult r = bridge_.Call(op, args.dump());
    EXPECT_EQ(r.status, want) << op << " " << args.dump() << ": " << r.body;
    if (want != Status::kOk) return r.body;
    return r.status == Status::kOk ? json::parse(r.body) : json();
  }
  // A statement run for its effect through RunQuery; the trailing comment keeps the appended LIMIT off.
  void Run(const std::string& session, const std::string& sql) {
    Call("RunQuery", json::array({session, sql + " -- no limit", 30}));
  }
  int64_t AddConnection(const std::string& type, const talvin::testing::ServerCoordinates& server) {
    json input = {{"name", type}, {"type", type}, {"host", server.host}, {"port", server.port},
                  {"database", server.database}, {"username", server.user}};
    return Call("CreateConnection", json::array({input, server.password})).at("id").get<int64_t>();
  }

  // Walks every rule on one connection.
  void CheckRules(int64_t connection_id) {
    const std::string viewer = Call("CreateSession", json::array({connection_id})).get<std::string>();
    const std::string other = Call("CreateSession", json::array({connection_id})).get<std::string>();
    const std::string table = "bigdata_counts";
    Run(other, "DROP TABLE IF EXISTS " + table);
    Run(other, "CREATE TABLE " + table + " (id INT PRIMARY KEY, v INT)");
    Run(other, "INSERT INTO " + table + " VALUES (1, 1), (2, 2), (3, 3)");

    base::LogCapture log;
    auto page = [&](int64_t n, const std::string& sort, std::optional<bool> recount = std::nullopt) {
      json args = json::array({viewer, table, n, 2, sort, "asc", 30});
      if (recount) args.push_back(*recount);
      return Call("GetTableData", args);
    };
    auto counted = [&] {
      const bool ran = log.Contains("[App] GetTableData: count query: SELECT COUNT(*) AS total FROM ");
      log.Clear();
      return ran;
    };

    json first = page(1, "id");
    EXPECT_EQ(first["totalRows"], 3);
    EXPECT_TRUE(counted());

    // Another session adds a row: the next page reuses the count, but its rows are read fresh.
    Run(other, "INSERT INTO " + table + " VALUES (4, 4)");
    json second = page(2, "id");
    EXPECT_EQ(second["totalRows"], 3) << "the count is kept for the following pages";
    EXPECT_FALSE(counted());
    ASSERT_EQ(second["rowCount"], 2);
    EXPECT_EQ(second["rows"][1]["id"], 4) << "the rows of a page are always read fresh";
    EXPECT_EQ(page(1, "id", false)["totalRows"], 3) << "an explicit false keeps the count too";
    EXPECT_FALSE(counted());

    // Another sort is another view: counted again.
    EXPECT_EQ(page(1, "v")["totalRows"], 4);
    EXPECT_TRUE(counted());

    // The viewer's refresh and Retry.
    Run(other, "INSERT INTO " + table + " VALUES (5, 5)");
    EXPECT_EQ(page(1, "v")["totalRows"], 4);
    EXPECT_FALSE(counted());
    EXPECT_EQ(page(1, "v", true)["totalRows"], 5);
    EXPECT_TRUE(counted());

    // A reading statement on the same session keeps the count; a changing one drops it.
    Run(other, "INSERT INTO " + table + " VALUES (6, 6)");
    Call("RunQuery", json::array({viewer, "SELECT COUNT(*) AS n FROM " + table, 30}));
    EXPECT_EQ(page(1, "v")["totalRows"], 5);
    EXPECT_FALSE(counted());
    Run(viewer, "UPDATE " + table + " SET v = v + 1 WHERE id = 1");
    EXPECT_EQ(page(1, "v")["totalRows"], 6);
    EXPECT_TRUE(counted());
    // A failed changing statement drops it as well: part of it may have happened.
    Run(other, "INSERT INTO " + table + " VALUES (7, 7)");
    Call("RunQuery", json::array({viewer, "INSERT INTO " + table + " VALUES (1, 1) -- no limit", 30}),
         Status::kRejected);
    EXPECT_EQ(page(1, "v")["totalRows"], 7);
    EXPECT_TRUE(counted());

    // Older than a minute.
    Run(other, "INSERT INTO " + table + " VALUES (8, 8)");
    const auto start = std::chrono::steady_clock::now();
    app_.SetCountClockForTesting([start] { return start + std::chrono::seconds(59); });
    EXPECT_EQ(page(1, "v")["totalRows"], 7);
    EXPECT_FALSE(counted());
    app_.SetCountClockForTesting([start] { return start + std::chrono::seconds(61); });
    EXPECT_EQ(page(1, "v")["totalRows"], 8);
    EXPECT_TRUE(counted());
    app_.SetCountClockForTesting([] { return std::chrono::steady_clock::now(); });

    // A failing count or page is not kept, and the error names its statement as before.
    const std::string missing = Call("GetTableData", json::array({viewer, "bigdata_no_such_table", 1, 2, "", "", 30}),
                                     Status::kRejected);
    EXPECT_EQ(missing.rfind("count rows: ", 0), 0u) << missing;
    const std::string bad_sort = Call("GetTableData", json::array({viewer, table, 1, 2, "no_such_col", "asc", 30}),
                                      Status::kRejected);
    EXPECT_EQ(bad_sort.rfind("fetch data: ", 0), 0u) << bad_sort;

    Run(other, "DROP TABLE " + table);
    Call("CloseSession", json::array({viewer}));
    Call("CloseSession", json::array({other}));
  }

  app::HeadlessShell shell_;
  app::App app_;
  Bridge bridge_{app_};
};

TEST_F(TableCountsTest, SQLiteSample) {
  json list = Call("ListConnections", json::array());
  CheckRules(list.at(0).at("id").get<int64_t>());
}

TEST_F(TableCountsTest, Postgres) {
  ASSERT_TRUE(talvin::testing::RequirePostgres());
  CheckRules(AddConnection("postgres", talvin::testing::PostgresServer()));
}

TEST_F(TableCountsTest, MariaDB) {
  ASSERT_TRUE(talvin::testing::RequireMySQL());
  CheckRules(AddConnection("mysql", talvin::testing::MySQLServer()));
}

TEST_F(TableCountsTest, TheRefreshArgumentIsOptionalAndTyped) {
  json list = Call("ListConnections", json::array());
  const std::string session = Call("CreateSession", json::array({list.at(0).at("id")})).get<std::string>();
  EXPECT_EQ(Call("GetTableData", json::array({session, "orders", 1, 5, "id", "asc"}), Status::kRejected),
            "GetTableData takes 7 or 8 arguments, got 6");
  EXPECT_EQ(Call("GetTableData", json::array({session, "orders", 1, 5, "id", "asc", 30, true, 1}), Status::kRejected),
            "GetTableData takes 7 or 8 arguments, got 9");
  EXPECT_EQ(Call("GetTableData", json::array({session, "orders", 1, 5, "id", "asc", 30, "yes"}), Status::kRejected),
            "error parsing arguments: argument 8: expected a boolean, got a string");
  EXPECT_EQ(Call("GetTableData", json::array({session, "orders", 1, 5, "id", "asc", 30, true}))["rowCount"], 5);
}

}  // namespace
}  // namespace talvin::bridge
