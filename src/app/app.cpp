#include "app/app.hpp"

#include <cstdlib>

#include "base/format.hpp"
#include "base/log.hpp"
#include "crypto/password_cipher.hpp"
#include "user/identity.hpp"

namespace talvin::app {

#ifndef TALVIN_PROXY_BASE_URL
#define TALVIN_PROXY_BASE_URL ""
#endif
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

  const char* proxy_env = std::getenv("TALVIN_PROXY_URL");
  const std::string proxy_url = proxy_env != nullptr && *proxy_env != '\0' ? proxy_env : TALVIN_PROXY_BASE_URL;
  proxyClient = std::make_unique<agent::ProxyClient>(proxy_url, userID);
  Logf("[App] startup: proxy client ready (url={})", proxy_url);

  sessionMgr = std::make_unique<db::SessionManager>();
  Logf("[App] startup: session manager initialized");

  approvalMgr = std::make_unique<agent::ApprovalManager>();
  Logf("[App] startup: approval manager initialized");

  if (localDB) {
    auto emit = [this](std::string_view event, std::string payload) { Emit(event, std::move(payload)); };
    agentLoop = std::make_unique<agent::AgentLoop>(*localDB, *sessionMgr, *approvalMgr, cryptoKey, emit, *proxyClient);
    Logf("[App] startup: agent loop initialized — ready");
  }

  {
    std::lock_guard lock(started_mu_);
    started_ = true;
  }
  started_cv_.notify_all();
}

void App::Emit(std::string_view event, std::string payload) {
  Logf("[App] emit event: {}", event);
  if (ctx != nullptr) ctx->EmitEvent(event, std::move(payload));
}

void App::shutdown() {
  WaitUntilStarted();
  // Running chat turns use the store and the approval manager: end them before those go away.
  {
    std::lock_guard lock(turns_mu_);
    shutting_down_ = true;
  }
  root_.cancel();
  {
    std::unique_lock lock(turns_mu_);
    turns_cv_.wait(lock, [&] { return running_turns_ == 0; });
  }
  Logf("[App] shutdown: closing all sessions");
  sessionMgr->CloseAll();
  if (localDB) {
    Logf("[App] shutdown: closing local DB");
    if (auto st = localDB->Close(); !st) Logf("[App] shutdown: close local DB: {}", st.error());
  }
  Logf("[App] shutdown: done");
}

void App::CancelRunningWork() {
  WaitUntilStarted();
  {
    std::lock_guard lock(turns_mu_);
    shutting_down_ = true;
  }
  root_.cancel();
  Logf("[App] shutdown: cancelling running statements");
  sessionMgr->CloseAll();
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

}  // namespace talvin::app
