/*
 * Pins the exact JSON text that WriteJson produces for the store's record types. Each test fills a
 * record, passes it through ToJson and compares the whole string, so key names, key order, number
 * formatting and escaping are checked together. Reordering two keys fails a test here even though
 * the JSON would still hold the same data.
 */
#include "store/records.hpp"

#include <gtest/gtest.h>

#include "base/json_writer.hpp"

namespace talvin::store {
namespace {

// Finish is called on an rvalue, so the writer is given up at that point. A failed result is
// recorded as a non-fatal failure and becomes "", which keeps the caller from dereferencing an
// error.
template <typename Record>
std::string ToJson(const Record& record) {
  base::JsonWriter w;
  WriteJson(w, record);
  auto out = std::move(w).Finish();
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : "";
}

TEST(RecordsJson, ConnectionKeepsEveryKeyInDeclaredOrderAndMetadataAsText) {
  Connection c{.id = 7,
               .name = "Prod <main> & co",
               .type = "postgres",
               .host = "db.internal",
               .port = 5432,
               .database = "shop",
               .username = "app",
               .password_key = "v1:abc==",
               .connection_string = "",
               .metadata = R"({"envLabel":"production"})",
               .created_at = 1727774100000,
               .updated_at = 1727774100123};
  EXPECT_EQ(ToJson(c),
            R"({"id":7,"name":"Prod \u003cmain\u003e \u0026 co","type":"postgres","host":"db.internal",)"
            R"("port":5432,"database":"shop","username":"app","passwordKey":"v1:abc==","connectionString":"",)"
            R"("metadata":"{\"envLabel\":\"production\"}","createdAt":1727774100000,"updatedAt":1727774100123})");
}

TEST(RecordsJson, EmptyRecordsStillWriteEveryKey) {
  EXPECT_EQ(ToJson(Connection{}),
            R"({"id":0,"name":"","type":"","host":"","port":0,"database":"","username":"","passwordKey":"",)"
            R"("connectionString":"","metadata":"","createdAt":0,"updatedAt":0})");
  // An input record carries no id, password key or timestamps, and its unset metadata is written
  // as "" and not as {}.
  EXPECT_EQ(ToJson(ConnectionInput{}),
            R"({"name":"","type":"","host":"","port":0,"database":"","username":"","connectionString":"",)"
            R"("metadata":""})");
  EXPECT_EQ(ToJson(ChatMessage{}), R"({"id":"","sessionId":"","role":"","partsJson":"","model":"","createdAt":0})");
}

TEST(RecordsJson, ChatAndSavedQueryRecords) {
  ConnectionInput in{.name = "local",
                     .type = "sqlite",
                     .host = "",
                     .port = 0,
                     .database = "/tmp/a.db",
                     .username = "",
                     .connection_string = "file:/tmp/a.db",
                     .metadata = "{}"};
  EXPECT_EQ(ToJson(in),
            R"({"name":"local","type":"sqlite","host":"","port":0,"database":"/tmp/a.db","username":"",)"
            R"("connectionString":"file:/tmp/a.db","metadata":"{}"})");

  ChatSession s{.id = "s-1", .connection_id = 3, .label = "New Chat", .created_at = 10, .updated_at = 20};
  EXPECT_EQ(ToJson(s), R"({"id":"s-1","connectionId":3,"label":"New Chat","createdAt":10,"updatedAt":20})");

  // Inside the raw literal, a\nb holds a backslash and an n, not a line break. The writer must
  // escape that backslash again, giving a\\nb.
  ChatMessage m{.id = "m-1",
                .session_id = "s-1",
                .role = "assistant",
                .parts_json = R"([{"type":"text","text":"a\nb"}])",
                .model = "gpt",
                .created_at = 1739350000000};
  EXPECT_EQ(ToJson(m), R"({"id":"m-1","sessionId":"s-1","role":"assistant",)"
                       R"("partsJson":"[{\"type\":\"text\",\"text\":\"a\\nb\"}]","model":"gpt",)"
                       R"("createdAt":1739350000000})");

  SavedQuery q{.id = "q-1", .connection_id = 3, .label = "Top", .sql = "SELECT * FROM t WHERE a < 3", .created_at = 5};
  EXPECT_EQ(ToJson(q),
            R"({"id":"q-1","connectionId":3,"label":"Top","sql":"SELECT * FROM t WHERE a \u003c 3","createdAt":5})");
}

}  // namespace
}  // namespace talvin::store
