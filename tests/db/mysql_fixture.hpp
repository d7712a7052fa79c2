// Shared pieces of the MySQL adapter tests: the adapter configuration for the test MariaDB server
// (scripts/services.sh), a fixture that opens an adapter on it and fails the test when the server is not
// running, a scratch database that no other test run uses, and helpers to run statements and read values.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json_writer.hpp"
#include "base/uuid.hpp"
#include "db/mysql/mysql_adapter.hpp"
#include "support/servers.hpp"

namespace talvin::db::testing {

// The configuration the factory builds from a stored connection's fields: TLS preferred, times parsed.
inline MySQLConfig TestConfig(const std::string& database = "") {
  auto server = talvin::testing::MySQLServer();
  MySQLConfig config;
  config.user = server.user;
  config.password = server.password;
  config.host = server.host;
  config.port = server.port;
  config.database = database.empty() ? server.database : database;
  config.tls = "preferred";
  config.parse_time = true;
  return config;
}

// A name no other test run uses ("talvin_t_" and 32 hex digits).
inline std::string ScratchName() {
  std::string name = "talvin_t_";
  for (char c : base::NewUUID().value_or("00000000-0000-4000-8000-000000000000")) {
    if (c != '-') name += c;
  }
  return name;
}

// The JSON form of one value (or of a missing one).
inline std::string ToJson(const Value* v) {
  if (v == nullptr) return "<no such column>";
  base::JsonWriter w;
  v->WriteJson(w);
  auto text = std::move(w).Finish();
  return text.ok() ? *text : "<error: " + text.error().message() + ">";
}

inline std::string RowsJson(const QueryResult& result) {
  base::JsonWriter w;
  WriteRowsJson(w, result);
  auto text = std::move(w).Finish();
  return text.ok() ? *text : "<error: " + text.error().message() + ">";
}

// An adapter on the test server's Chinook database (`adapter_`), and on request a scratch database of its
// own (`scratch_`, dropped afterwards) for tests that create tables.
class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MYSQL();
    auto adapter = NewMySQLAdapter(TestConfig());
    ASSERT_TRUE(adapter.ok()) << adapter.error().message();
    adapter_ = *adapter;
  }

  void TearDown() override {
    if (scratch_) {
      EXPECT_TRUE(scratch_->Close().ok());
    }
    if (!scratch_db_.empty()) Exec(adapter_, "DROP DATABASE IF EXISTS " + scratch_db_);
    if (adapter_) {
      EXPECT_TRUE(adapter_->Close().ok());
    }
  }

  // Creates the scratch database and opens `scratch_` on it.
  void OpenScratch(MySQLConfig config = TestConfig()) {
    scratch_db_ = ScratchName();
    Exec(adapter_, "CREATE DATABASE " + scratch_db_ + " CHARACTER SET utf8mb4");
    config.database = scratch_db_;
    auto adapter = NewMySQLAdapter(config);
    ASSERT_TRUE(adapter.ok()) << adapter.error().message();
    scratch_ = *adapter;
  }

  static void Exec(const AdapterPtr& adapter, const std::string& sql) {
    auto r = adapter->Exec(base::Context::Background(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }

  static QueryResult Query(const AdapterPtr& adapter, const std::string& sql, const std::vector<Value>& params = {}) {
    auto r = adapter->Query(base::Context::Background(), sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : QueryResult{};
  }

  AdapterPtr adapter_;
  AdapterPtr scratch_;
  std::string scratch_db_;
};

}  // namespace talvin::db::testing
