// The bound operations on saved connections: list, create, edit, delete and test them, pick a SQLite file,
// and the program's name, version and platform.
#include "app/app.hpp"
#include "app/connection_params.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "crypto/connection_string_cipher.hpp"
#include "crypto/password_cipher.hpp"
#include "db/factory.hpp"

namespace talvin::app {

using base::Logf;

namespace {

// Opens an adapter for a test, runs the ping query and closes the adapter again, whatever happened.
base::Status Probe(std::string_view op, const db::ConnectionParams& params, const std::string& password) {
  // When this fails there is no adapter, so nothing has to be closed on that path.
  auto adapter = db::CreateAdapter(params, password);
  if (!adapter) {
    Logf("[App] {}: connect error: {}", op, adapter.error());
    return base::Wrap("connect", adapter.error());
  }
  // The result is held and looked at only after Close(), so that a failed ping closes the adapter
  // as well.
  auto ping = (*adapter)->Query(base::Context::Background(), "SELECT 1");
  (*adapter)->Close();
  if (!ping) {
    Logf("[App] {}: ping query failed: {}", op, ping.error());
    // Goes back without a prefix, while a failure to open is marked "connect": the caller can tell
    // the two stages apart.
    return ping.error();
  }
  Logf("[App] {}: connection OK", op);
  return base::Ok();
}

// `input` as the store receives it: its connection string sealed when it may carry a password. A failure is
// logged under `op` and returned as "encrypt connection string: %w".
base::Result<store::ConnectionInput> SealedInput(std::string_view op, const store::ConnectionInput& input,
                                                 const std::string& key) {
  auto sealed = crypto::SealConnectionString(input.connection_string, key);
  if (!sealed) {
    Logf("[App] {}: connection string encrypt error: {}", op, sealed.error());
    return base::Wrap("encrypt connection string", sealed.error());
  }
  // Works on a copy: CreateConnection and UpdateConnection still need the plain text in `input` to
  // put it back into the record they return.
  store::ConnectionInput out = input;
  out.connection_string = std::move(*sealed);
  return out;
}

}  // namespace

// Works in place because the callers go on with the same record: ListConnections returns it,
// TestConnection and CreateSession build the adapter's parameters from it. The assignment comes
// after the check, which is what keeps `c` unchanged on failure.
base::Status OpenConnectionStringOf(std::string_view op, store::Connection& c, const std::string& key) {
  auto plain = crypto::OpenConnectionString(c.connection_string, key);
  if (!plain) {
    Logf("[App] {}: connection string decrypt error (id={}): {}", op, c.id, plain.error());
    return base::Wrap("decrypt connection string", plain.error());
  }
  c.connection_string = std::move(*plain);
  return base::Ok();
}

base::Result<std::vector<store::Connection>> App::ListConnections() {
  Logf("[App] ListConnections");
  auto db = Store();
  if (!db) return db.error();
  auto list = (*db)->List();
  if (!list) {
    Logf("[App] ListConnections: error: {}", list.error());
    return list.error();
  }
  // A record whose connection string cannot be opened (the key changed, the text was altered) still lists,
  // with an empty connection string, so the user can see it and enter the string again; the store keeps
  // the sealed text untouched.
  for (store::Connection& c : *list) {
    // The failed call leaves the sealed text in `c`; without the clear() it would go out to the
    // page as if it were a connection string.
    if (!OpenConnectionStringOf("ListConnections", c, cryptoKey)) c.connection_string.clear();
  }
  Logf("[App] ListConnections: returned {} connections", list->size());
  return list;
}

// Both secrets, the password and the connection string, are encrypted before the store is asked to
// write, so a failure of either leaves no half-made row behind.
base::Result<store::Connection> App::CreateConnection(const store::ConnectionInput& input,
                                                      const std::string& password) {
  Logf("[App] CreateConnection: name={} type={} host={} db={}", base::Quote(input.name), base::Quote(input.type),
       base::Quote(input.host), base::Quote(input.database));
  auto db = Store();
  if (!db) return db.error();
  // `key` is the encrypted password, not a key. CreateSession decrypts the record's password_key
  // with the same cryptoKey, so the two calls must stay a pair.
  auto key = crypto::Encrypt(password, cryptoKey);
  if (!key) {
    Logf("[App] CreateConnection: encrypt error: {}", key.error());
    return base::Wrap("encrypt password", key.error());
  }
  auto sealed = SealedInput("CreateConnection", input, cryptoKey);
  if (!sealed) return sealed.error();
  auto created = (*db)->Create(*sealed, *key);
  if (!created) {
    Logf("[App] CreateConnection: DB error: {}", created.error());
    return created.error();
  }
  // The store was given the sealed text; the caller gets back the string it typed.
  created->connection_string = input.connection_string;
  Logf("[App] CreateConnection: created id={}", created->id);
  return created;
}

base::Result<store::Connection> App::UpdateConnection(int64_t id, const store::ConnectionInput& input,
                                                      const std::string& password) {
  Logf("[App] UpdateConnection: id={} name={}", id, base::Quote(input.name));
  auto db = Store();
  if (!db) return db.error();
  // There is no branch for an empty password: whatever Encrypt makes of it is handed to Update,
  // just as for a typed one.
  auto key = crypto::Encrypt(password, cryptoKey);
  if (!key) {
    Logf("[App] UpdateConnection: encrypt error: {}", key.error());
    return base::Wrap("encrypt password", key.error());
  }
  auto sealed = SealedInput("UpdateConnection", input, cryptoKey);
  if (!sealed) return sealed.error();
  auto updated = (*db)->Update(id, *sealed, *key);
  if (!updated) {
    Logf("[App] UpdateConnection: DB error: {}", updated.error());
    return updated.error();
  }
  updated->connection_string = input.connection_string;  // the re-read row holds what SealedInput made of it
  Logf("[App] UpdateConnection: updated id={}", id);
  return updated;
}

// Deals with the saved record only. Sessions already opened from it stay in sessionMgr until
// CloseSession ends them.
base::Status App::DeleteConnection(int64_t id) {
  Logf("[App] DeleteConnection: id={}", id);
  auto db = Store();
  if (!db) return db.error();
  if (auto st = (*db)->Delete(id); !st) {
    Logf("[App] DeleteConnection: error: {}", st.error());
    return st;
  }
  Logf("[App] DeleteConnection: deleted id={}", id);
  return base::Ok();
}

// Combines the saved record with the password given by the caller; the record's own password_key
// is not decrypted here, unlike in CreateSession.
base::Status App::TestConnection(int64_t id, const std::string& password) {
  Logf("[App] TestConnection: id={}", id);
  auto db = Store();
  if (!db) return db.error();
  auto conn = (*db)->Get(id);
  if (!conn) {
    Logf("[App] TestConnection: get error: {}", conn.error());
    return base::Wrap("get connection", conn.error());
  }
  // Two layers are checked: the Result above fails when the read failed, while the empty value
  // here means that the read worked and no record has this id.
  if (!*conn) {
    Logf("[App] TestConnection: connection {} not found", id);
    return base::Errorf("connection {} not found", id);
  }
  store::Connection& c = **conn;
  if (auto st = OpenConnectionStringOf("TestConnection", c, cryptoKey); !st) return st;
  // The connection string is left out of this line because it may carry a password.
  Logf("[App] TestConnection: connecting to {}://{}:{}/{}", c.type, c.host, c.port, c.database);
  return Probe("TestConnection", ConnectionParamsOf(c), password);
}

// Tests values that need not be saved: nothing is read from or written to the store, and the
// connection string is used as typed, so there is no sealing or opening step.
base::Status App::TestConnectionInput(const store::ConnectionInput& input, const std::string& password) {
  Logf("[App] TestConnectionInput: type={} host={}:{} db={}", base::Quote(input.type), base::Quote(input.host),
       input.port, base::Quote(input.database));
  WaitUntilStarted();
  return Probe("TestConnectionInput", ConnectionParamsOf(input), password);
}

base::Result<std::string> App::BrowseForSQLiteFile() {
  WaitUntilStarted();
  FileDialogOptions options{
      .title = "Select SQLite Database File",
      .filters = {{"SQLite Databases (*.db, *.sqlite, *.sqlite3)", "*.db;*.sqlite;*.sqlite3"},
                  {"All Files (*.*)", "*.*"}},
  };
  // Without a window there is nothing to show the dialog on, so this is an error, while GetAppInfo
  // falls back to the headless shell.
  if (ctx == nullptr) return base::Error("file dialog error: no window");
  auto path = ctx->OpenFileDialog(options);
  if (!path) return base::Wrap("file dialog error", path.error());
  return path;
}

std::map<std::string, std::string> App::GetAppInfo() {
  WaitUntilStarted();
  // ctx is null when there is no window; a temporary HeadlessShell then names the platform, so the
  // answer always has its three entries.
  const std::string platform = ctx != nullptr ? ctx->Platform() : HeadlessShell().Platform();
  return {{"name", "Talvin"}, {"version", Version}, {"platform", platform}};
}

}  // namespace talvin::app
