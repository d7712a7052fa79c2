#include "app/app.hpp"

#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "support/temp_home.hpp"

namespace talvin::app {
namespace {

using namespace std::chrono_literals;
using talvin::testing::FileMode;

class AppStartupTest : public talvin::testing::TempHomeTest {};

TEST_F(AppStartupTest, FirstStartMakesTheDataDirectoryAndASecondStartChangesNothing) {
  {
    base::LogCapture log;
    App app;
    HeadlessShell shell;
    app.startup(&shell);
    EXPECT_TRUE(app.HasLocalDB());
    EXPECT_TRUE(std::regex_match(app.CryptoKey(), std::regex("[0-9a-f]{64}")));
    EXPECT_TRUE(std::regex_match(app.UserID(), std::regex("[0-9a-f-]{36}")));
    for (const char* line : {"[App] startup: initializing", "[App] startup: encryption key ready",
                             "[App] startup: local SQLite DB opened",
                             "[App] startup: first launch — sample connection created",
                             "[App] startup: user ID ready"}) {
      EXPECT_TRUE(log.Has(line)) << line;
    }
    app.shutdown();
    EXPECT_TRUE(log.Has("[App] shutdown: closing local DB"));
    EXPECT_TRUE(log.Has("[App] shutdown: done"));
  }
  const std::string dir = home_.DataDir();
  EXPECT_EQ(FileMode(dir), 0700);
  EXPECT_EQ(FileMode(dir + "/encryption-key.txt"), 0600);
  EXPECT_EQ(FileMode(dir + "/user-id"), 0600);
  const std::string key = *base::ReadFile(dir + "/encryption-key.txt");
  const std::string id = *base::ReadFile(dir + "/user-id");

  base::LogCapture log;
  App again;
  HeadlessShell shell;
  again.startup(&shell);
  EXPECT_TRUE(log.Has("[LocalDB] SeedSampleConnection: connections exist, skipping seed"));
  EXPECT_FALSE(log.Contains("first launch"));
  EXPECT_EQ(again.CryptoKey(), key);
  EXPECT_EQ(again.UserID(), id);
  again.shutdown();
}

TEST_F(AppStartupTest, WithoutAUsableHomeStartUpGoesOnAndStoreOperationsFailClearly) {
  ::setenv("HOME", "/proc/talvin-no-such-home", 1);
  base::LogCapture log;
  App app;
  HeadlessShell shell;
  app.startup(&shell);
  EXPECT_FALSE(app.HasLocalDB());
  EXPECT_EQ(app.CryptoKey(), "");
  EXPECT_EQ(app.UserID(), "unknown");
  EXPECT_TRUE(log.Contains("[App] startup: failed to get/create encryption key: create key dir: "));
  EXPECT_TRUE(log.Contains("[App] startup: failed to open local DB: create data dir: "));
  EXPECT_TRUE(log.Contains("[App] startup: failed to get/create user ID: create dir: "));
  EXPECT_TRUE(log.Has("[App] startup: user ID ready"));
  EXPECT_FALSE(log.Contains("SeedSampleConnection"));

  auto sessions = app.ListChatSessions(1);
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error().message(), "local database is not available");
  auto saved = app.SaveChatMessage({.id = "m", .session_id = "s", .role = "user"});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(log.Has("[App] SaveChatMessage: error: local database is not available"));
  app.shutdown();
  EXPECT_FALSE(log.Has("[App] shutdown: closing local DB"));
}

TEST_F(AppStartupTest, AStoreFileThatIsNotADatabaseIsReportedAndLeftUntouched) {
  ASSERT_TRUE(base::MakeDirs(home_.DataDir(), 0700));
  const std::string path = home_.DataDir() + "/talvin.db";
  const std::string garbage(5000, 'x');
  ASSERT_TRUE(base::WriteFile(path, garbage, 0600));

  base::LogCapture log;
  App app;
  HeadlessShell shell;
  app.startup(&shell);
  EXPECT_FALSE(app.HasLocalDB());
  EXPECT_TRUE(log.Contains("[App] startup: failed to open local DB: "));
  EXPECT_EQ(app.ListSavedQueries(1).error().message(), "local database is not available");
  app.shutdown();
  EXPECT_EQ(*base::ReadFile(path), garbage) << "the user's file must never be overwritten";
}

TEST_F(AppStartupTest, CallsThatArriveBeforeStartUpFinishedWaitForIt) {
  App app;
  HeadlessShell shell;
  auto early = std::async(std::launch::async, [&] { return app.ListChatSessions(1); });
  EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout) << "the call must wait for start-up";
  std::thread starter([&] { app.startup(&shell); });
  auto sessions = early.get();
  starter.join();
  ASSERT_TRUE(sessions) << sessions.error().message();
  EXPECT_TRUE(sessions->empty());
  app.shutdown();
}

TEST_F(AppStartupTest, ChatHistoryAndSavedQueryOperationsLogAndReachTheStore) {
  App app;
  HeadlessShell shell;
  app.startup(&shell);
  base::LogCapture log;

  auto session = app.CreateChatSession("s1", 7, "Top \"customers\"");
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_TRUE(log.Has(R"([App] CreateChatSession: id=s1 connectionId=7 label="Top \"customers\"")"));
  EXPECT_FALSE(app.CreateChatSession("s1", 7, "again")) << "an existing id fails on the primary key";

  ASSERT_TRUE(app.SaveChatMessage({.id = "m1", .session_id = "s1", .role = "user", .parts_json = "[]",
                                   .created_at = 5}));
  EXPECT_TRUE(log.Has("[App] SaveChatMessage: id=m1 sessionId=s1 role=user"));
  auto orphan = app.SaveChatMessage({.id = "m2", .session_id = "missing", .role = "user", .parts_json = "[]"});
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(log.Has("[App] SaveChatMessage: error: " + orphan.error().message()));

  auto messages = app.ListChatMessages("s1");
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].id, "m1");
  EXPECT_TRUE(log.Has("[App] ListChatMessages: sessionId=s1"));

  ASSERT_TRUE(app.UpdateChatSessionLabel("s1", "Renamed"));
  EXPECT_TRUE(log.Has(R"([App] UpdateChatSessionLabel: id=s1 label="Renamed")"));
  EXPECT_EQ((*app.ListChatSessions(7))[0].label, "Renamed");

  ASSERT_TRUE(app.SaveQuery("q1", 7, "All orders", "SELECT * FROM orders"));
  EXPECT_TRUE(log.Has(R"([App] SaveQuery: id=q1 connectionId=7 label="All orders")"));
  EXPECT_EQ(app.ListSavedQueries(7)->size(), 1u);
  EXPECT_TRUE(log.Has("[App] ListSavedQueries: connectionId=7"));
  ASSERT_TRUE(app.DeleteSavedQuery("q1"));
  EXPECT_EQ(app.DeleteSavedQuery("q1").error().message(), "saved query q1 not found");
  EXPECT_TRUE(log.Has("[App] DeleteSavedQuery: id=q1"));

  ASSERT_TRUE(app.DeleteChatSession("s1"));
  EXPECT_TRUE(app.ListChatMessages("s1")->empty()) << "messages go with their session";
  EXPECT_EQ(app.DeleteChatSession("s1").error().message(), "chat session s1 not found");
  EXPECT_TRUE(log.Has("[App] DeleteChatSession: id=s1"));
  app.shutdown();
}

}  // namespace
}  // namespace talvin::app
