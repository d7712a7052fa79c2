/*
 * Translates between the relay protocol's JSON and the relay's own types, in both directions.
 * ParseChatRequest walks the body once and stops at the first value of the wrong kind, naming the
 * message or tool it sits in. The two member helpers give it one rule for optional members:
 * missing and null both count as empty. EventLine goes the other way and picks the members to
 * write from the event's type.
 */
#include "relay/relay_wire.hpp"

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"

namespace talvin::relay {
namespace {

using nlohmann::json;

// Callers cannot tell a missing member from an empty text; a number or an object is an error, not
// converted.
base::Result<std::string> TextMember(const json& object, const char* key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Errorf("{}: \"{}\" must be a text", where, key);
  return it->get<std::string>();
}

// The pointer leads into the caller's document, or to a shared empty list when the member is
// missing, so nothing is copied. It is valid only while that document lives.
base::Result<const json*> ArrayMember(const json& object, const char* key, std::string_view where) {
  static const json kEmpty = json::array();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return base::Errorf("{}: \"{}\" must be a list", where, key);
  return &*it;
}

}  // namespace

base::Result<ChatInput> ParseChatRequest(std::string_view body) {
  // Must outlive the loops below, which iterate through pointers into it.
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error("the request body is not JSON");
  if (!doc.is_object()) return base::Error("the request body must be a JSON object");
  ChatInput in;
  auto system = TextMember(doc, "system", "request");
  if (!system) return system.error();
  in.system = std::move(*system);

  auto messages = ArrayMember(doc, "messages", "request");
  if (!messages) return messages.error();
  for (const json& m : **messages) {
    // Counts the messages already stored, so positions start at 1: a fault in the third message is
    // reported as "message 3".
    const std::string where = "message " + std::to_string(in.messages.size() + 1);
    if (!m.is_object()) return base::Errorf("{}: must be an object", where);
    agent::AgentMessage msg;
    auto role = TextMember(m, "role", where);
    if (!role) return role.error();
    auto text = TextMember(m, "text", where);
    if (!text) return text.error();
    // The role is taken as it comes; any text passes here, even an empty one.
    msg.role = std::move(*role);
    msg.text = std::move(*text);
    auto calls = ArrayMember(m, "toolCalls", where);
    if (!calls) return calls.error();
    for (const json& c : **calls) {
      if (!c.is_object()) return base::Errorf("{}: a tool call must be an object", where);
      auto id = TextMember(c, "id", where);
      auto name = TextMember(c, "name", where);
      // The arguments travel as JSON inside a text and are not parsed here: "input": "{}" is
      // accepted, "input": {} is an error.
      auto input = TextMember(c, "input", where);
      if (!id) return id.error();
      if (!name) return name.error();
      if (!input) return input.error();
      msg.tool_calls.push_back({std::move(*id), std::move(*name), std::move(*input)});
    }
    auto results = ArrayMember(m, "toolResults", where);
    if (!results) return results.error();
    // Each result names the call it answers by ID, but nothing here checks that such a call
    // exists.
    for (const json& r : **results) {
      if (!r.is_object()) return base::Errorf("{}: a tool result must be an object", where);
      auto id = TextMember(r, "toolCallId", where);
      auto content = TextMember(r, "content", where);
      if (!id) return id.error();
      if (!content) return content.error();
      msg.tool_results.push_back({std::move(*id), std::move(*content)});
    }
    in.messages.push_back(std::move(msg));
  }

  auto tools = ArrayMember(doc, "tools", "request");
  if (!tools) return tools.error();
  for (const json& t : **tools) {
    const std::string where = "tool " + std::to_string(in.tools.size() + 1);
    if (!t.is_object()) return base::Errorf("{}: must be an object", where);
    agent::ToolDef def;
    auto name = TextMember(t, "name", where);
    auto description = TextMember(t, "description", where);
    if (!name) return name.error();
    if (!description) return description.error();
    def.name = std::move(*name);
    def.description = std::move(*description);
    // A tool without a schema gets one for an object with no declared properties, so later code
    // finds an object in either case.
    if (auto it = t.find("inputSchema"); it != t.end() && !it->is_null()) {
      if (!it->is_object()) return base::Errorf("{}: \"inputSchema\" must be an object", where);
      def.input_schema = *it;
    } else {
      def.input_schema = json{{"type", "object"}, {"properties", json::object()}};
    }
    in.tools.push_back(std::move(def));
  }
  return in;
}

// An event type without a branch is written with its type alone, which is how "done" comes out:
// data: {"type":"done"}.
std::string EventLine(const agent::StreamEvent& e) {
  base::JsonWriter w;
  w.BeginObject().Member("type", e.type);
  if (e.type == "text_delta") {
    w.Member("text", e.text);
  } else if (e.type == "tool_call_start") {
    w.Member("toolCallId", e.tool_call_id).Member("toolName", e.tool_name);
  } else if (e.type == "tool_call_delta") {
    w.Member("toolCallId", e.tool_call_id).Member("inputDelta", e.input_delta);
  } else if (e.type == "tool_call_done") {
    w.Member("toolCallId", e.tool_call_id).Member("toolName", e.tool_name).Member("toolInput", e.tool_input);
  } else if (e.type == "usage") {
    w.Member("inputTokens", e.input_tokens)
        .Member("outputTokens", e.output_tokens)
        .Member("contextWindow", e.context_window);
  } else if (e.type == "error") {
    w.Member("errorMessage", e.error_message);
  }
  w.EndObject();
  // The blank line ends the event; an SSE reader holds the data back until it sees one.
  return "data: " + w.text() + "\n\n";
}

}  // namespace talvin::relay
