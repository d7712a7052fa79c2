#include "app/app.hpp"

#include <cstdlib>

#include "base/format.hpp"
#include "base/log.hpp"
#include "crypto/password_cipher.hpp"
#include "user/identity.hpp"

namespace talvin::app {

#ifndef TALVIN_VERSION
#define TALVIN_VERSION "dev"
#endif
const char* const Version = TALVIN_VERSION;

using base::Logf;

App::App() = default;
App::~App() = default;

void App::startup(Shell* shell_ctx) {
  Logf("[App] startup: initializing");
  ctx = shell_ctx;

  auto key = crypto::GetOrCreateKey();
  if (!key) Logf("[App] startup: failed to get/create encryption key: {}", key.error());
  cryptoKey = key ? *key : std::string();
  Logf("[App] startup: encryption key ready");

  auto db = store::LocalDB::NewLocalDB();
  if (!db) {
    Logf("[App] startup: failed to open local DB: {}", db.error());
  } else {
    localDB = std::move(*db);
    Logf("[App] startup: local SQLite DB opened");
    auto seeded = localDB->SeedSampleConnection(store::DataDir());
    if (!seeded) {
      Logf("[App] startup: sample DB seed failed: {}", seeded.error());
    } else if (*seeded) {
      Logf("[App] startup: first launch — sample connection created");
    }
  }

  auto id = user::GetOrCreateUserID();
  if (!id) Logf("[App] startup: failed to get/create user ID: {}", id.error());
  userID = id ? *id : "unknown";
  Logf("[App] startup: user ID ready");

  {
    std::lock_guard lock(started_mu_);
    started_ = true;
  }
  started_cv_.notify_all();
}

void App::shutdown() {
  WaitUntilStarted();
  if (localDB) {
    Logf("[App] shutdown: closing local DB");
    if (auto st = localDB->Close(); !st) Logf("[App] shutdown: close local DB: {}", st.error());
  }
  Logf("[App] shutdown: done");
}

void App::WaitUntilStarted() {
  std::unique_lock lock(started_mu_);
  started_cv_.wait(lock, [&] { return started_; });
}

base::Result<store::LocalDB*> App::Store() {
  WaitUntilStarted();
  if (!localDB) return base::Error(kNoLocalDB);
  return localDB.get();
}

base::Result<store::ChatSession> App::CreateChatSession(const std::string& id, int64_t connection_id,
                                                        const std::string& label) {
  Logf("[App] CreateChatSession: id={} connectionId={} label={}", id, connection_id, base::Quote(label));
  auto db = Store();
  if (!db) return db.error();
  return (*db)->CreateChatSession(id, connection_id, label);
}

base::Result<std::vector<store::ChatSession>> App::ListChatSessions(int64_t connection_id) {
  Logf("[App] ListChatSessions: connectionId={}", connection_id);
  auto db = Store();
  if (!db) return db.error();
  return (*db)->ListChatSessions(connection_id);
}

base::Status App::UpdateChatSessionLabel(const std::string& id, const std::string& label) {
  Logf("[App] UpdateChatSessionLabel: id={} label={}", id, base::Quote(label));
  auto db = Store();
  if (!db) return db.error();
  return (*db)->UpdateChatSessionLabel(id, label);
}

base::Status App::DeleteChatSession(const std::string& id) {
  Logf("[App] DeleteChatSession: id={}", id);
  auto db = Store();
  if (!db) return db.error();
  return (*db)->DeleteChatSession(id);
}

base::Status App::SaveChatMessage(const store::ChatMessage& msg) {
  Logf("[App] SaveChatMessage: id={} sessionId={} role={}", msg.id, msg.session_id, msg.role);
  auto db = Store();
  base::Status st = db ? (*db)->UpsertChatMessage(msg) : base::Status(db.error());
  if (!st) Logf("[App] SaveChatMessage: error: {}", st.error());
  return st;
}

base::Result<std::vector<store::ChatMessage>> App::ListChatMessages(const std::string& session_id) {
  Logf("[App] ListChatMessages: sessionId={}", session_id);
  auto db = Store();
  if (!db) return db.error();
  return (*db)->ListChatMessages(session_id);
}

base::Result<store::SavedQuery> App::SaveQuery(const std::string& id, int64_t connection_id,
                                               const std::string& label, const std::string& sql) {
  Logf("[App] SaveQuery: id={} connectionId={} label={}", id, connection_id, base::Quote(label));
  auto db = Store();
  if (!db) return db.error();
  return (*db)->CreateSavedQuery(id, connection_id, label, sql);
}

base::Result<std::vector<store::SavedQuery>> App::ListSavedQueries(int64_t connection_id) {
  Logf("[App] ListSavedQueries: connectionId={}", connection_id);
  auto db = Store();
  if (!db) return db.error();
  return (*db)->ListSavedQueries(connection_id);
}

base::Status App::DeleteSavedQuery(const std::string& id) {
  Logf("[App] DeleteSavedQuery: id={}", id);
  auto db = Store();
  if (!db) return db.error();
  return (*db)->DeleteSavedQuery(id);
}

}  // namespace talvin::app
