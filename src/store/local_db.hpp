// LocalDB: the local store, one SQLite file (talvin.db) in the data directory holding the saved
// connections, the chat history, the saved queries and the application settings.
//
// NewLocalDB creates the data directory, opens the file with foreign keys enforced, applies the store's
// pragmas, drops a legacy chat layout and creates the five tables. Each operation returns its result or
// an error; the engine's own messages pass through unchanged. Passwords reach the store already encrypted
// (the `password_key` text) and are never logged.
//
// Threads: every method may be called from any thread at any time. The store has one database connection;
// a mutex held for each whole operation runs the operations one after another. Close (also done by the
// destructor) is idempotent; after it every operation fails with "database is closed".
// Depends on base/ and SQLite only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/records.hpp"

struct sqlite3;

namespace talvin::store {

// The data directory: ".talvin" in the user's home directory, or the relative path ".talvin" when the
// home directory is unknown. Creates nothing.
std::string DataDir();

class LocalDB {
 public:
  // Opens (creating when missing) DataDir()/talvin.db. On failure nothing stays open.
  static base::Result<std::unique_ptr<LocalDB>> NewLocalDB();

  ~LocalDB();
  LocalDB(const LocalDB&) = delete;
  LocalDB& operator=(const LocalDB&) = delete;

  base::Status Close();

  // Saved connections.
  base::Result<std::vector<Connection>> List();                 // ascending id; empty when none
  base::Result<std::optional<Connection>> Get(int64_t id);      // nullopt (no error) when missing
  base::Result<Connection> Create(const ConnectionInput& input, const std::string& password_key);
  // "connection %d not found" when missing; else the row as re-read after the update.
  base::Result<Connection> Update(int64_t id, const ConnectionInput& input, const std::string& password_key);
  base::Status Delete(int64_t id);                              // "connection %d not found" when missing

  // Chat sessions: ids are the caller's; an existing id fails on the primary key.
  base::Result<ChatSession> CreateChatSession(const std::string& id, int64_t connection_id,
                                              const std::string& label);
  base::Result<std::vector<ChatSession>> ListChatSessions(int64_t connection_id);  // newest update first
  base::Status UpdateChatSessionLabel(const std::string& id, const std::string& label);  // missing id: ok
  base::Status DeleteChatSession(const std::string& id);  // with its messages; "chat session %s not found"

  // Chat messages: the first save of an id fixes session, role and time; later saves replace only the
  // body and the model. A message for a missing session fails on the foreign key.
  base::Status UpsertChatMessage(const ChatMessage& message);
  base::Result<std::vector<ChatMessage>> ListChatMessages(const std::string& session_id);  // oldest first

  // Saved queries.
  base::Result<SavedQuery> CreateSavedQuery(const std::string& id, int64_t connection_id,
                                            const std::string& label, const std::string& sql);
  base::Result<std::vector<SavedQuery>> ListSavedQueries(int64_t connection_id);  // newest first
  base::Status DeleteSavedQuery(const std::string& id);  // "saved query %s not found"

  // Application settings: named texts (app_settings.cpp). GetSettings returns every setting whose name begins
  // with `prefix`; PutSettings writes all of `values` in one transaction (all or nothing), and a value of
  // nullopt removes that setting.
  base::Result<std::map<std::string, std::string>> GetSettings(const std::string& prefix);
  base::Status PutSettings(const std::map<std::string, std::optional<std::string>>& values);

  // First launch: when the store holds no connection, (re)makes `data_dir`/sample.db and stores the
  // connection "Sample Store (SQLite)" to it. Returns whether a connection was created.
  base::Result<bool> SeedSampleConnection(const std::string& data_dir);

 private:
  explicit LocalDB(sqlite3* db) : db_(db) {}

  // The bodies of the public operations; the caller holds mu_ and has checked that db_ is open.
  base::Result<std::optional<Connection>> GetLocked(int64_t id);
  base::Result<Connection> CreateLocked(const ConnectionInput& input, const std::string& password_key);

  std::mutex mu_;
  sqlite3* db_ = nullptr;  // guarded by mu_; null once closed
};

}  // namespace talvin::store
