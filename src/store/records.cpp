/*
 * Turns store records into JSON objects by chained calls on the writer it is given: BeginObject,
 * one Member per key, EndObject. The overloads share a name and differ in the record type they
 * take, so the argument's type picks the key list. They keep no state and return nothing; the
 * output builds up in the caller's writer.
 */
#include "store/records.hpp"

namespace talvin::store {

void WriteJson(base::JsonWriter& w, const Connection& c) {
  w.BeginObject()
      .Member("id", c.id)
      .Member("name", c.name)
      .Member("type", c.type)
      .Member("host", c.host)
      .Member("port", c.port)
      .Member("database", c.database)
      .Member("username", c.username)
      .Member("passwordKey", c.password_key)
      .Member("connectionString", c.connection_string)
      .Member("metadata", c.metadata)
      .Member("createdAt", c.created_at)
      .Member("updatedAt", c.updated_at)
      .EndObject();
}

// A field added to the struct reaches the JSON only once a Member line is added here as well.
void WriteJson(base::JsonWriter& w, const ConnectionInput& c) {
  w.BeginObject()
      .Member("name", c.name)
      .Member("type", c.type)
      .Member("host", c.host)
      .Member("port", c.port)
      .Member("database", c.database)
      .Member("username", c.username)
      .Member("connectionString", c.connection_string)
      .Member("metadata", c.metadata)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const ChatSession& s) {
  w.BeginObject()
      .Member("id", s.id)
      .Member("connectionId", s.connection_id)
      .Member("label", s.label)
      .Member("createdAt", s.created_at)
      .Member("updatedAt", s.updated_at)
      .EndObject();
}

// `partsJson` holds JSON inside a JSON string: a body of [] goes out as "[]", so a reader has to
// parse that member a second time.
void WriteJson(base::JsonWriter& w, const ChatMessage& m) {
  w.BeginObject()
      .Member("id", m.id)
      .Member("sessionId", m.session_id)
      .Member("role", m.role)
      .Member("partsJson", m.parts_json)
      .Member("model", m.model)
      .Member("createdAt", m.created_at)
      .EndObject();
}

void WriteJson(base::JsonWriter& w, const SavedQuery& q) {
  w.BeginObject()
      .Member("id", q.id)
      .Member("connectionId", q.connection_id)
      .Member("label", q.label)
      .Member("sql", q.sql)
      .Member("createdAt", q.created_at)
      .EndObject();
}

}  // namespace talvin::store
