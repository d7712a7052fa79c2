// Shared pieces of the PostgreSQL adapter tests: a fixture that opens an adapter on the test server
// (scripts/services.sh) and fails the test when the server is not running, a scratch-table name that no
// other test run uses, and helpers to run statements and read values as JSON.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/context.hpp"
#include "base/json_writer.hpp"
#include "base/uuid.hpp"
#include "db/postgres/postgres_adapter.hpp"
#include "support/servers.hpp"

namespace talvin::db::testing {

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_POSTGRES();
    auto adapter = NewPostgresAdapter(talvin::testing::PostgresConnInfo());
    ASSERT_TRUE(adapter.ok()) << adapter.error().message();
    adapter_ = *adapter;
  }
  void TearDown() override {
    if (adapter_) ASSERT_TRUE(adapter_->Close().ok());
  }

  // Runs a statement that must succeed.
  void MustExec(const std::string& sql) {
    auto r = adapter_->Exec(base::Context::Background(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }

  // A table name no other test run uses ("talvin_t_" and 32 hex digits).
  static std::string ScratchName() {
    auto uuid = base::NewUUID();
    std::string name = "talvin_t_";
    for (char c : uuid.value_or("00000000-0000-4000-8000-000000000000")) {
      if (c != '-') name += c;
    }
    return name;
  }

  AdapterPtr adapter_;
};

// The JSON form of one value.
inline std::string ToJson(const Value& v) {
  base::JsonWriter w;
  v.WriteJson(w);
  auto text = std::move(w).Finish();
  return text.ok() ? *text : "<error: " + text.error().message() + ">";
}

}  // namespace talvin::db::testing
