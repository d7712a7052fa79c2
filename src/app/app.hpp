// App: the one application object. The shell creates it, calls `startup` on a thread of its own while the
// page loads, binds its exported operations to the page, and calls `shutdown` when the program quits.
//
// `startup` builds every long-lived backend object (key, store, sample connection, installation identifier,
// ...); no failure stops it. The fields are written only there. Bound operations may arrive while
// `startup` still runs: each one first waits until start-up has finished, so none sees a half-built App.
// An operation that needs the store fails with "local database is not available" when the store could not
// be opened.
//
// Threads: every bound operation may run on its own thread at the same time as any other.
// Depends on agent/ (the assistant's loop, relay client and approvals), relay/ (the model relay it runs
// itself), update/ (self-update), store/, db/, crypto/, user/ and base/. The operations live in one file per area: connections.cpp,
// sessions.cpp (sessions, browsing and ad-hoc queries, with the row counts of table_counts.hpp),
// chat_control.cpp, chat_history.cpp, model_settings.cpp, updates.cpp, outside_services.cpp (feedback,
// analytics opt-out).
//
// Without TALVIN_PROXY_URL the App runs the model relay itself, on a random loopback port that only its own
// relay client (which holds the relay's random token) may use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_loop.hpp"
#include "agent/approval.hpp"
#include "agent/proxy_client.hpp"
#include "app/model_settings.hpp"
#include "app/shell.hpp"
#include "app/table_counts.hpp"
#include "app/workspace_records.hpp"
#include "base/context.hpp"
#include "base/result.hpp"
#include "db/session_manager.hpp"
#include "relay/model_config.hpp"
#include "relay/relay_server.hpp"
#include "store/local_db.hpp"
#include "update/updater.hpp"

namespace talvin::app {

// The program's version text, set at build time ("v0.2.1"; "dev" marks a development build).
extern const char* const Version;

inline constexpr char kNoLocalDB[] = "local database is not available";

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Life cycle; the shell calls each exactly once.
  void startup(Shell* ctx);
  void shutdown();
  // The first step of shutting down, for a shell that must wait for its running calls before `shutdown`:
  // cancels the statements running in every session (by closing the sessions) and every chat turn, so
  // those calls end now rather than at their own time-outs. Calls that arrive afterwards fail.
  void CancelRunningWork();

  // Blocks until `startup` has finished. Every bound operation calls it first.
  void WaitUntilStarted();

  // Saved connections (connections.cpp).
  base::Result<std::vector<store::Connection>> ListConnections();
  base::Result<store::Connection> CreateConnection(const store::ConnectionInput& input, const std::string& password);
  base::Result<store::Connection> UpdateConnection(int64_t id, const store::ConnectionInput& input,
                                                   const std::string& password);
  base::Status DeleteConnection(int64_t id);
  base::Status TestConnection(int64_t id, const std::string& password);
  base::Status TestConnectionInput(const store::ConnectionInput& input, const std::string& password);
  base::Result<std::string> BrowseForSQLiteFile();
  // name, platform, version
  std::map<std::string, std::string> GetAppInfo();

  // Sessions, table browsing and ad-hoc queries (sessions.cpp).
  base::Result<std::string> CreateSession(int64_t connection_id);
  base::Status CloseSession(const std::string& session_id);
  base::Result<std::vector<std::string>> ListTables(const std::string& session_id);
  base::Result<std::vector<ColumnMeta>> GetTableSchema(const std::string& session_id, const std::string& table);
  // The table's row count is kept per session, table and sort and reused for the following pages (see
  // TableCounts); `recount` counts it again, for the viewer's refresh and Retry.
  base::Result<TableDataResult> GetTableData(const std::string& session_id, const std::string& table, int64_t page,
                                             int64_t page_size, const std::string& sort_col,
                                             const std::string& sort_dir, int64_t timeout_seconds,
                                             bool recount = false);
  base::Result<RunQueryResult> RunQuery(const std::string& session_id, const std::string& sql,
                                        int64_t timeout_seconds);

  // Chat control (chat_control.cpp): one running turn per chat session.
  void StartChat(const agent::ChatRequest& req);
  void StopChat(const std::string& session_id);
  base::Status SubmitApproval(const std::string& call_id, bool approved);

  // Chat history and saved queries (chat_history.cpp).
  base::Result<store::ChatSession> CreateChatSession(const std::string& id, int64_t connection_id,
                                                     const std::string& label);
  base::Result<std::vector<store::ChatSession>> ListChatSessions(int64_t connection_id);
  base::Status UpdateChatSessionLabel(const std::string& id, const std::string& label);
  base::Status DeleteChatSession(const std::string& id);
  base::Status SaveChatMessage(const store::ChatMessage& msg);
  base::Result<std::vector<store::ChatMessage>> ListChatMessages(const std::string& session_id);
  base::Result<store::SavedQuery> SaveQuery(const std::string& id, int64_t connection_id, const std::string& label,
                                            const std::string& sql);
  base::Result<std::vector<store::SavedQuery>> ListSavedQueries(int64_t connection_id);
  base::Status DeleteSavedQuery(const std::string& id);

  // For tests: the clock that ages the kept row counts.
  void SetCountClockForTesting(std::function<TableCounts::Clock::time_point()> now) {
    tableCounts.SetClock(std::move(now));
  }

  // Feedback and the analytics opt-out (outside_services.cpp). SubmitFeedback posts the user's message to the
  // vendor's feedback endpoint. SetAnalyticsOptOut records the user's analytics choice (kept in the store,
  // so it holds from the next start on); while opted out the analytics relay forwards nothing.
  base::Status SubmitFeedback(const std::string& message, const std::string& category);
  base::Status SetAnalyticsOptOut(bool opted_out);
  // Waits for start-up (which reads the stored choice).
  bool AnalyticsOptedOut();

  // Model settings (model_settings.cpp): read without the key, save with the key encrypted, and a
  // one-token test of the model those settings reach.
  base::Result<ModelSettingsView> GetModelSettings();
  base::Status SaveModelSettings(const ModelSettingsInput& input);
  base::Result<ModelTestResult> TestModelSettings(const ModelSettingsInput& input);

  // Self-update (updates.cpp). CheckForUpdates and GetUpdateDebugInfo never fail; ApplyUpdate quits the
  // program half a second after starting the updater, and refuses when no verified update is prepared.
  update::UpdateInfo CheckForUpdates();
  base::Status PrepareUpdate();
  base::Status ApplyUpdate();
  update::UpdateDebugInfo GetUpdateDebugInfo();
  // For tests: the update settings `startup` uses instead of the build's (set before `startup`).
  void SetUpdateConfigForTesting(update::UpdaterConfig config) { update_config_ = std::move(config); }

  // What start-up found; for the entry point's report and for tests.
  bool HasLocalDB() const { return localDB != nullptr; }
  const std::string& CryptoKey() const { return cryptoKey; }
  const std::string& UserID() const { return userID; }

 private:
  // The store, after start-up; an error when it could not be opened.
  base::Result<store::LocalDB*> Store();
  // The emit function: logs the event's name and hands it with its payload to the shell. Any thread.
  void Emit(std::string_view event, std::string payload);
  // The stored Model settings, the key decrypted; empty settings without a store.
  base::Result<relay::StoredModelSettings> StoredModel();
  // The model the in-process relay uses for the next turn (the environment, then the stored settings, then
  // an Ollama on its default address).
  base::Result<std::optional<relay::ModelConfig>> ResolveModel(const base::Context& ctx);
  // Starts the in-process relay on a random loopback port; its URL and token, or an error.
  base::Status StartEmbeddedRelay();
  // Reads the stored analytics choice (start-up, with the store open).
  void LoadAnalyticsOptOut();
  // Ends a chat that cannot run with "chat:error" and `message`.
  void EmitChatError(const std::string& session_id, const std::string& run_id, std::string_view message);
  // The update settings of this build (updates.cpp).
  static update::UpdaterConfig BuildUpdateConfig();

  Shell* ctx = nullptr;
  std::unique_ptr<store::LocalDB> localDB;  // absent when it could not be opened
  std::unique_ptr<db::SessionManager> sessionMgr;
  TableCounts tableCounts;  // the row counts of GetTableData, per session and table
  std::unique_ptr<relay::RelayServer> relay_;  // the in-process relay; absent with TALVIN_PROXY_URL
  std::unique_ptr<agent::ProxyClient> proxyClient;
  std::unique_ptr<agent::ApprovalManager> approvalMgr;
  std::unique_ptr<agent::AgentLoop> agentLoop;  // absent without a store
  std::optional<update::UpdaterConfig> update_config_;  // tests only; else the build's settings
  std::unique_ptr<update::Updater> updater_;
  std::string cryptoKey;                    // 64 hexadecimal digits; empty when neither read nor made
  std::string userID;                       // "unknown" when neither read nor made
  std::atomic<bool> analytics_opted_out_{false};

  std::mutex chatCancelsMu;
  std::map<std::string, std::function<void()>> chatCancels;  // guarded by chatCancelsMu
  std::map<std::string, std::shared_ptr<int>> chat_tokens_;   // which turn filed each entry; chatCancelsMu

  // The parent of every chat turn's context; shutdown cancels it and waits for the turns to end, so no
  // turn outlives the objects it uses.
  base::CancelableContext root_ = base::WithCancel(base::Context::Background());
  std::mutex turns_mu_;
  std::condition_variable turns_cv_;
  int running_turns_ = 0;       // turns_mu_
  bool shutting_down_ = false;  // turns_mu_

  std::mutex started_mu_;
  std::condition_variable started_cv_;
  bool started_ = false;
};

}  // namespace talvin::app
