// The records of the local store: saved connections, chat sessions, chat messages and saved queries.
//
// Plain structs, one field per column of the store's tables, plus their JSON forms for the UI. Every key is
// always written, in the declared order below; texts the UI owns (`metadata`, `parts_json`) are written as
// text, never parsed. Reading these records from JSON is the bridge's business.
// Plain value types; safe to copy across threads.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_writer.hpp"

namespace talvin::store {

// A saved connection as the table `user_connections` holds it. `password_key` is the encrypted password
// text (empty: no password); the store never decrypts it.
struct Connection {
  int64_t id = 0;
  std::string name;
  std::string type;
  std::string host;
  int64_t port = 0;
  std::string database;  // for SQLite, the file path
  std::string username;
  std::string password_key;
  std::string connection_string;
  std::string metadata;  // opaque JSON text owned by the UI, e.g. {"envLabel":"dev"}
  int64_t created_at = 0;  // Unix milliseconds
  int64_t updated_at = 0;  // Unix milliseconds

  friend bool operator==(const Connection&, const Connection&) = default;
};

// A connection as the user entered it: no id, no password, no timestamps.
struct ConnectionInput {
  std::string name;
  std::string type;
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string username;
  std::string connection_string;
  std::string metadata;

  friend bool operator==(const ConnectionInput&, const ConnectionInput&) = default;
};

struct ChatSession {
  std::string id;  // chosen by the UI
  int64_t connection_id = 0;
  std::string label;
  int64_t created_at = 0;
  int64_t updated_at = 0;  // changes only when the label changes

  friend bool operator==(const ChatSession&, const ChatSession&) = default;
};

struct ChatMessage {
  std::string id;  // chosen by the UI
  std::string session_id;
  std::string role;
  std::string parts_json;  // the UI's message body, opaque JSON text
  std::string model;       // empty when none
  int64_t created_at = 0;  // the caller's clock, stored unchanged

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct SavedQuery {
  std::string id;  // chosen by the UI
  int64_t connection_id = 0;
  std::string label;
  std::string sql;
  int64_t created_at = 0;

  friend bool operator==(const SavedQuery&, const SavedQuery&) = default;
};

// The JSON objects of the records, keys in this order:
//   Connection:      id name type host port database username passwordKey connectionString metadata
//                    createdAt updatedAt
//   ConnectionInput: name type host port database username connectionString metadata
//   ChatSession:     id connectionId label createdAt updatedAt
//   ChatMessage:     id sessionId role partsJson model createdAt
//   SavedQuery:      id connectionId label sql createdAt
void WriteJson(base::JsonWriter& w, const Connection& c);
void WriteJson(base::JsonWriter& w, const ConnectionInput& c);
void WriteJson(base::JsonWriter& w, const ChatSession& s);
void WriteJson(base::JsonWriter& w, const ChatMessage& m);
void WriteJson(base::JsonWriter& w, const SavedQuery& q);

}  // namespace talvin::store
