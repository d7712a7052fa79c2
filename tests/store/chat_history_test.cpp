/*
 * Exercises chat sessions, their messages and saved queries through LocalDB, on a real store file
 * in a temporary home. Each test starts with a newly opened store in db_, calls LocalDB, and
 * compares the answers with what the listings give back. A second handle on the same file is used
 * where LocalDB cannot show or produce something, such as a NULL column or rows left without a
 * session. Listings sorted by time rest on millisecond stamps, so tests that check such an order
 * wait between writes.
 */
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "store/local_db.hpp"
#include "store/sqlite_file.hpp"
#include "support/temp_home.hpp"

// Records are written with designated initializers naming only the fields a case cares about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace talvin::store {
namespace {

using talvin::testing::SqliteFile;

class ChatHistoryTest : public talvin::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto opened = LocalDB::NewLocalDB();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use db_
    // without checking it for null.
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    db_ = std::move(*opened);
  }
  // Must name the same file that NewLocalDB opens, or the raw handles would look at a different
  // database.
  std::string StorePath() const { return home_.DataDir() + "/talvin.db"; }
  // The store stamps whole milliseconds; waiting a little makes the next stamp strictly later.
  static void NextMillisecond() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

  // Keeps the order of the listing, because several tests check that order. A failed listing
  // records a test failure and gives an empty vector, so it cannot pass for a connection without
  // sessions.
  std::vector<std::string> SessionIds(int64_t connection_id) {
    std::vector<std::string> ids;
    auto list = db_->ListChatSessions(connection_id);
    EXPECT_TRUE(list.ok());
    if (list.ok()) {
      for (const auto& s : *list) ids.push_back(s.id);
    }
    return ids;
  }

  std::unique_ptr<LocalDB> db_;
};

TEST_F(ChatHistoryTest, CreateSessionStampsBothTimesAndListsByConnection) {
  // The clock is not faked, so the stamp is checked by bracketing it between a reading before the
  // call and one after it.
  const int64_t before = base::NowMillis();
  auto s = db_->CreateChatSession("a1b2", 3, "Revenue questions");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->id, "a1b2");
  EXPECT_EQ(s->connection_id, 3);
  EXPECT_EQ(s->label, "Revenue questions");
  EXPECT_EQ(s->created_at, s->updated_at);
  EXPECT_GE(s->created_at, before);
  EXPECT_LE(s->created_at, base::NowMillis());

  // A session under connection 4 shows that listing connection 3 filters by connection and does
  // not just return the whole table.
  ASSERT_TRUE(db_->CreateChatSession("other", 4, "elsewhere").ok());
  auto list = db_->ListChatSessions(3);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // Comparing whole records shows that the value returned by the create call is what was stored,
  // both stamps included.
  EXPECT_EQ((*list)[0], *s);
}

TEST_F(ChatHistoryTest, ListingsWithoutRowsAreEmptyNotErrors) {
  auto sessions = db_->ListChatSessions(99);
  auto messages = db_->ListChatMessages("none");
  auto queries = db_->ListSavedQueries(99);
  ASSERT_TRUE(sessions.ok());
  ASSERT_TRUE(messages.ok());
  ASSERT_TRUE(queries.ok());
  EXPECT_TRUE(sessions->empty());
  EXPECT_TRUE(messages->empty());
  EXPECT_TRUE(queries->empty());
}

TEST_F(ChatHistoryTest, DuplicateIdsFailOnThePrimaryKeyAndKeepTheOldRow) {
  ASSERT_TRUE(db_->CreateChatSession("s", 1, "original").ok());
  // The duplicate uses another connection on purpose: the id alone is the key, so "s" under
  // connection 2 still clashes with "s" under connection 1.
  auto dup = db_->CreateChatSession("s", 2, "impostor");
  ASSERT_FALSE(dup.ok());
  // This is SQLite's own text, so the store must pass engine errors on without a prefix.
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: chat_sessions.id");
  EXPECT_EQ(SessionIds(2), std::vector<std::string>{});
  EXPECT_EQ((*db_->ListChatSessions(1))[0].label, "original");

  ASSERT_TRUE(db_->CreateSavedQuery("q", 1, "first", "SELECT 1").ok());
  auto dup_query = db_->CreateSavedQuery("q", 1, "second", "SELECT 2");
  ASSERT_FALSE(dup_query.ok());
  EXPECT_EQ(dup_query.error().message(), "UNIQUE constraint failed: saved_queries.id");
  auto queries = db_->ListSavedQueries(1);
  ASSERT_EQ(queries->size(), 1u);
  EXPECT_EQ((*queries)[0].sql, "SELECT 1");
}

TEST_F(ChatHistoryTest, EmptyLabelIsStoredEmpty) {
  // The label column has a default, which applies only when an insert leaves the column out. An
  // explicit empty label must not turn into that default.
  ASSERT_TRUE(db_->CreateChatSession("s", 1, "").ok());
  EXPECT_EQ((*db_->ListChatSessions(1))[0].label, "");
}

TEST_F(ChatHistoryTest, RelabellingMovesASessionToTheTopButMessagesDoNot) {
  ASSERT_TRUE(db_->CreateChatSession("old", 1, "old").ok());
  // Without the wait two sessions could share a stamp, and their order in the listing would not be
  // decided by time.
  NextMillisecond();
  ASSERT_TRUE(db_->CreateChatSession("mid", 1, "mid").ok());
  NextMillisecond();
  ASSERT_TRUE(db_->CreateChatSession("new", 1, "new").ok());
  EXPECT_EQ(SessionIds(1), (std::vector<std::string>{"new", "mid", "old"}));

  // The wait makes sure that, if saving a message did touch the session's stamp, "mid" would
  // visibly move to the top.
  NextMillisecond();
  ASSERT_TRUE(db_->UpsertChatMessage({.id = "m", .session_id = "mid", .role = "user", .parts_json = "[]",
                                      .created_at = base::NowMillis()})
                  .ok());
  EXPECT_EQ(SessionIds(1), (std::vector<std::string>{"new", "mid", "old"}));

  // Index 2 is "old", the last of new, mid, old. The record is copied now so that its stamps can
  // be compared after the relabel.
  const auto before = (*db_->ListChatSessions(1))[2];
  NextMillisecond();
  ASSERT_TRUE(db_->UpdateChatSessionLabel("old", "renamed").ok());
  // Only "old" moves, from last to first; "new" and "mid" keep their order relative to each other.
  EXPECT_EQ(SessionIds(1), (std::vector<std::string>{"old", "new", "mid"}));
  const auto after = (*db_->ListChatSessions(1))[0];
  EXPECT_EQ(after.label, "renamed");
  EXPECT_EQ(after.created_at, before.created_at);
  EXPECT_GT(after.updated_at, before.updated_at);
}

TEST_F(ChatHistoryTest, MissingSessionIdsRelabelQuietlyButFailToDelete) {
  // An update that matches no row counts as success here, and the next check looks for a session
  // left behind under connection 0. Deleting is stricter and reports the missing id.
  EXPECT_TRUE(db_->UpdateChatSessionLabel("nope", "x").ok());
  EXPECT_TRUE(SessionIds(0).empty());
  auto st = db_->DeleteChatSession("nope");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "chat session nope not found");
}

TEST_F(ChatHistoryTest, SavingAMessageAgainReplacesOnlyBodyAndModel) {
  ASSERT_TRUE(db_->CreateChatSession("s1", 1, "one").ok());
  // The second session has to exist so that the later save names a valid session and the final
  // check can show that the message did not move there.
  ASSERT_TRUE(db_->CreateChatSession("s2", 1, "two").ok());
  ASSERT_TRUE(db_->UpsertChatMessage({.id = "m", .session_id = "s1", .role = "assistant",
                                      .parts_json = R"([{"type":"text","text":"draft"}])", .model = "model-a",
                                      .created_at = 1000})
                  .ok());
  // Same id, but every other field differs from the first save, so any column that is wrongly
  // overwritten shows up.
  ASSERT_TRUE(db_->UpsertChatMessage({.id = "m", .session_id = "s2", .role = "user",
                                      .parts_json = R"([{"type":"text","text":"final"}])", .model = "",
                                      .created_at = 2000})
                  .ok());
  auto in_s1 = db_->ListChatMessages("s1");
  ASSERT_TRUE(in_s1.ok());
  ASSERT_EQ(in_s1->size(), 1u);
  // Session s1, role assistant and time 1000 come from the first save; the "final" body and the
  // empty model come from the second. An empty model is therefore a value that replaces "model-a",
  // not a sign to keep it.
  EXPECT_EQ((*in_s1)[0], (ChatMessage{.id = "m", .session_id = "s1", .role = "assistant",
                                      .parts_json = R"([{"type":"text","text":"final"}])", .model = "",
                                      .created_at = 1000}));
  EXPECT_TRUE(db_->ListChatMessages("s2")->empty());
}

TEST_F(ChatHistoryTest, MessageForAMissingSessionFailsOnTheForeignKey) {
  auto st = db_->UpsertChatMessage({.id = "m", .session_id = "ghost", .role = "user", .parts_json = "[]"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "FOREIGN KEY constraint failed");
  // Counts the whole table through a separate handle, so a row stored under any session id would
  // be noticed.
  SqliteFile raw(StorePath());
  EXPECT_EQ(raw.Int("SELECT COUNT(*) FROM chat_messages"), 0);
}

TEST_F(ChatHistoryTest, MessagesListOldestFirstWithTheirModel) {
  ASSERT_TRUE(db_->CreateChatSession("s", 1, "chat").ok());
  // The newest message is saved first, so insertion order (300, 100, 200) differs from time order
  // and the listing has to sort.
  ASSERT_TRUE(db_->UpsertChatMessage({.id = "late", .session_id = "s", .role = "assistant", .parts_json = "[2]",
                                      .model = "model-b", .created_at = 300})
                  .ok());
  ASSERT_TRUE(db_->UpsertChatMessage({.id = "early", .session_id = "s", .role = "user", .parts_json = "[1]",
                                      .model = "", .created_at = 100})
                  .ok());
  {
    // A NULL model (a row written by other means) reads as empty text.
    SqliteFile raw(StorePath());
    // Time 200 puts this row between the two saved through LocalDB, so it is expected at index 1.
    raw.Exec("INSERT INTO chat_messages (id, session_id, role, parts_json, model, created_at) "
             "VALUES ('middle', 's', 'user', '[1.5]', NULL, 200)");
  }
  auto list = db_->ListChatMessages("s");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "early");
  EXPECT_EQ((*list)[0].model, "");
  EXPECT_EQ((*list)[1].id, "middle");
  EXPECT_EQ((*list)[1].model, "");
  EXPECT_EQ((*list)[2].id, "late");
  EXPECT_EQ((*list)[2].model, "model-b");
}

TEST_F(ChatHistoryTest, DeletingASessionDeletesItsMessagesOnly) {
  ASSERT_TRUE(db_->CreateChatSession("gone", 1, "a").ok());
  ASSERT_TRUE(db_->CreateChatSession("kept", 1, "b").ok());
  // Two messages show that the delete removes all of a session's messages; "k1" in the other
  // session shows that it removes no more than that.
  for (const char* id : {"g1", "g2"}) {
    ASSERT_TRUE(db_->UpsertChatMessage({.id = id, .session_id = "gone", .role = "user", .parts_json = "[]"}).ok());
  }
  ASSERT_TRUE(db_->UpsertChatMessage({.id = "k1", .session_id = "kept", .role = "user", .parts_json = "[]"}).ok());

  ASSERT_TRUE(db_->DeleteChatSession("gone").ok());
  EXPECT_EQ(SessionIds(1), std::vector<std::string>{"kept"});
  SqliteFile raw(StorePath());
  // Reads ids from the whole table, because orphaned messages would not show in a listing of
  // sessions. A leftover "g1" would make the text differ from "k1".
  EXPECT_EQ(raw.Text("SELECT group_concat(id) FROM chat_messages"), "k1");
}

TEST_F(ChatHistoryTest, SavedQueriesListNewestFirstAndDeleteById) {
  const int64_t before = base::NowMillis();
  auto first = db_->CreateSavedQuery("q1", 5, "Top customers", "SELECT * FROM customers LIMIT 10");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The expected record borrows created_at from the result, since the exact time is unknown; the
  // next check bounds it separately.
  EXPECT_EQ(*first, (SavedQuery{.id = "q1", .connection_id = 5, .label = "Top customers",
                                .sql = "SELECT * FROM customers LIMIT 10", .created_at = first->created_at}));
  EXPECT_GE(first->created_at, before);
  // Makes q2 strictly later than q1, which the newest-first check below depends on.
  NextMillisecond();
  ASSERT_TRUE(db_->CreateSavedQuery("q2", 5, "Orders", "SELECT * FROM orders").ok());
  ASSERT_TRUE(db_->CreateSavedQuery("q3", 6, "Elsewhere", "SELECT 1").ok());

  auto list = db_->ListSavedQueries(5);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "q2");
  EXPECT_EQ((*list)[1], *first);

  ASSERT_TRUE(db_->DeleteSavedQuery("q2").ok());
  EXPECT_EQ(db_->ListSavedQueries(5)->size(), 1u);
  // Deleting the same id twice is an error the second time, unlike relabelling a missing session.
  auto missing = db_->DeleteSavedQuery("q2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "saved query q2 not found");
}

}  // namespace
}  // namespace talvin::store
