/*
 * Builds the backend objects in dependency order and takes them down again at exit. A failure in
 * `startup` is logged and replaced by a fallback (empty key, null store, "unknown" user), so later
 * steps test for those instead of stopping. The relay address is settled before the proxy client
 * is made, and the agent loop comes last because it takes the objects built above it. `started_`
 * then releases the callers blocked in `WaitUntilStarted`, which `shutdown`, `CancelRunningWork`
 * and `Store` go through first.
 */
#include "app/app.hpp"

#include <cstdlib>

#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "crypto/password_cipher.hpp"
#include "services/crash_report.hpp"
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
    LoadAnalyticsOptOut();
  }

  auto id = user::GetOrCreateUserID();
  if (!id) Logf("[App] startup: failed to get/create user ID: {}", id.error());
  userID = id ? *id : "unknown";
  Logf("[App] startup: user ID ready");

  // The relay: TALVIN_PROXY_URL when set; else the relay inside this process when a model is configured or
  // the build names no relay of its own (so Model settings saved later, or an Ollama started later, work
  // without a restart); else the build's relay.
  const char* proxy_env = std::getenv("TALVIN_PROXY_URL");
  // A variable that is set but empty counts as unset, so it still reaches the choice below.
  std::string proxy_url = proxy_env != nullptr && *proxy_env != '\0' ? proxy_env : "";
  std::string proxy_token = relay::ProcessGetenv("TALVIN_PROXY_TOKEN");
  if (proxy_url.empty()) {
    auto stored = StoredModel();
    // Unreadable stored settings count as empty ones. The result only decides whether to start the
    // relay and what to log; the model itself comes from the `resolve` callback.
    auto configured = relay::ResolveConfigured(relay::ProcessGetenv, stored ? *stored : relay::StoredModelSettings{});
    const bool model_configured = configured && *configured;
    if (model_configured || std::string_view(TALVIN_PROXY_BASE_URL).empty()) {
      auto token = relay::NewRelayToken();
      if (token) {
        relay::RelayServerOptions options;
        options.token = *token;
        // Only this app talks to it: a few pool threads, and no rate below what its chats can ask.
        options.limits.streams_total = 8;
        // Equal to the total, so the single installation served here can use every stream. The
        // rate below, 6000 a minute, averages 100 requests a second.
        options.limits.streams_per_installation = 8;
        options.limits.requests_per_minute = 6000;
        options.limits.burst = 1000;
        options.resolve = [this](const base::Context& rctx) { return ResolveModel(rctx); };
        auto server = std::make_unique<relay::RelayServer>(std::move(options));
        // `relay_`, the URL and the token change only once the server has started. After a failed
        // start `proxy_url` is still empty and the build's address is used, with the token from
        // the environment.
        if (auto port = server->Start(); port) {
          relay_ = std::move(server);
          proxy_url = relay_->url();
          proxy_token = *token;
          if (model_configured) {
            Logf("[App] startup: model relay running in-process (provider={} model={} from {})",
                 relay::ProviderName((*configured)->provider),
                 (*configured)->model.empty() ? "(first listed)" : (*configured)->model, (*configured)->source);
          } else {
            Logf("[App] startup: model relay running in-process (no model configured yet)");
          }
        } else {
          Logf("[App] startup: cannot start the in-process model relay: {}", port.error());
        }
      } else {
        Logf("[App] startup: cannot start the in-process model relay: {}", token.error());
      }
    }
    if (proxy_url.empty()) proxy_url = TALVIN_PROXY_BASE_URL;
  }
  proxyClient = std::make_unique<agent::ProxyClient>(proxy_url, userID, proxy_token);
  Logf("[App] startup: proxy client ready (url={})", base::RedactURL(proxy_url));

  sessionMgr = std::make_unique<db::SessionManager>();
  Logf("[App] startup: session manager initialized");

  approvalMgr = std::make_unique<agent::ApprovalManager>();
  Logf("[App] startup: approval manager initialized");

  updater_ = std::make_unique<update::Updater>(update_config_ ? *update_config_ : BuildUpdateConfig());
  if (!updater_->OffReason().empty()) Logf("[App] startup: updates are off: {}", updater_->OffReason());

  if (localDB) {
    auto emit = [this](std::string_view event, std::string payload) { Emit(event, std::move(payload)); };
    agentLoop = std::make_unique<agent::AgentLoop>(*localDB, *sessionMgr, *approvalMgr, cryptoKey, emit, *proxyClient);
    agentLoop->SetFailureReporter([](std::string_view description) {
      services::crash::CaptureCaughtFailure("chat turn failure", description);
    });
    Logf("[App] startup: agent loop initialized — ready");
  }

  {
    // Setting the flag under the mutex keeps a waiter from missing the notification between its
    // test and its sleep, and makes the fields written above visible to it.
    std::lock_guard lock(started_mu_);
    started_ = true;
  }
  started_cv_.notify_all();
}

void App::Emit(std::string_view event, std::string payload) {
  Logf("[App] emit event: {}", event);
  // Without a shell the event is dropped after its name is logged.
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
    // The wait releases `turns_mu_` while it sleeps, so ending turns can lower the count. It has
    // no time limit: a turn that ignores cancellation holds up the exit.
    turns_cv_.wait(lock, [&] { return running_turns_ == 0; });
  }
  // Stopped only after the last turn has ended, since turns may be talking to the model through
  // it. Null when an outside relay is used.
  if (relay_) relay_->Stop();
  updater_->Stop();
  Logf("[App] shutdown: closing all sessions");
  sessionMgr->CloseAll();
  if (localDB) {
    Logf("[App] shutdown: closing local DB");
    if (auto st = localDB->Close(); !st) Logf("[App] shutdown: close local DB: {}", st.error());
  }
  Logf("[App] shutdown: done");
}

// Does not wait for the turns, and leaves the relay and the store open for calls still returning.
// `shutdown` later repeats these steps, so each must tolerate a second run.
void App::CancelRunningWork() {
  WaitUntilStarted();
  {
    std::lock_guard lock(turns_mu_);
    shutting_down_ = true;
  }
  root_.cancel();
  updater_->Stop();
  Logf("[App] shutdown: cancelling running statements");
  sessionMgr->CloseAll();
}

// Must not be reached from `startup` itself: `started_` is still false there, and the thread would
// wait for itself forever. Helpers it calls, such as `StoredModel`, therefore cannot use `Store`.
void App::WaitUntilStarted() {
  std::unique_lock lock(started_mu_);
  started_cv_.wait(lock, [&] { return started_; });
}

// On success the pointer is non-null and still owned by the App. `shutdown` closes the store
// without resetting `localDB`, so a non-null pointer does not prove that it is open.
base::Result<store::LocalDB*> App::Store() {
  WaitUntilStarted();
  if (!localDB) return base::Error(kNoLocalDB);
  return localDB.get();
}

}  // namespace talvin::app
