/*
 * Passes the page's chat sessions, chat messages and saved queries on to the local store. Each
 * operation logs what it was asked, gets the database from Store() and returns that error
 * unchanged when there is none; otherwise the store's own answer goes back as it came. Nothing is
 * kept here between calls, so the operations need no order among themselves beyond what the store
 * asks for.
 */
#include "app/app.hpp"
#include "base/format.hpp"
#include "base/log.hpp"

namespace talvin::app {

using base::Logf;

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

// Only the stored record is dealt with: a turn still running under this id is not cancelled here,
// that is StopChat's work.
base::Status App::DeleteChatSession(const std::string& id) {
  Logf("[App] DeleteChatSession: id={}", id);
  auto db = Store();
  if (!db) return db.error();
  return (*db)->DeleteChatSession(id);
}

base::Status App::SaveChatMessage(const store::ChatMessage& msg) {
  // The log gets the identifiers and the role, not the rest of the message.
  Logf("[App] SaveChatMessage: id={} sessionId={} role={}", msg.id, msg.session_id, msg.role);
  auto db = Store();
  // A missing store becomes a Status too, so both kinds of failure reach the one log line below.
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
  // The label is logged but the SQL text is not.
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
