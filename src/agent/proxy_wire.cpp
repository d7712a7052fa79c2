/*
 * Turns a conversation into the JSON body posted to the relay, and the JSON of one answering event
 * back into a StreamEvent. Writing is a single forward pass over messages and tools with a
 * JsonWriter, whose Finish gives the text or an error. Reading lets the parser drive EventReader,
 * so no JSON tree is built: a key picks the member, the value callback after it fills that member,
 * and the first mismatch stops the parse. ParseStreamEvent makes a second attempt, on repaired
 * text, only when the first one failed.
 */
#include "agent/proxy_wire.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace talvin::agent {
namespace {

void WriteMessage(base::JsonWriter& w, const AgentMessage& m) {
  w.BeginObject();
  w.Member("role", m.role);
  if (!m.text.empty()) w.Member("text", m.text);
  if (!m.tool_calls.empty()) {
    w.Key("toolCalls").BeginArray();
    for (const auto& call : m.tool_calls) {
      w.BeginObject().Member("id", call.id).Member("name", call.name).Member("input", call.input).EndObject();
    }
    w.EndArray();
  }
  if (!m.tool_results.empty()) {
    w.Key("toolResults").BeginArray();
    for (const auto& result : m.tool_results) {
      w.BeginObject().Member("toolCallId", result.tool_call_id).Member("content", result.content).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Reads one event straight from the parser's callbacks: members are assigned in document order (a later key
// that names the same member wins), unknown members are skipped whatever their value.
class EventReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The order matters: IsText takes every enumerator between kNone and kInputTokens for a text
  // member. A new text field therefore goes before kInputTokens and a new integer field after it,
  // and each needs its row in kFields and its case in TextField or IntField.
  enum class Field { kNone, kType, kText, kToolCallId, kToolName, kInputDelta, kToolInput, kErrorMessage,
                     kInputTokens, kOutputTokens, kContextWindow };

  StreamEvent event;
  // Set when a callback refuses a value or the parser meets bad syntax; ParseOnce then drops
  // whatever `event` holds by that time.
  std::optional<std::string> error;

  bool null() override {
    if (depth_ == 0) return true;  // a bare null reads as an empty event
    return Scalar(nullptr, "null");
  }
  bool boolean(bool) override { return Scalar(nullptr, "a boolean"); }
  bool number_integer(number_integer_t v) override { return Integer(v, "a number"); }
  bool number_unsigned(number_unsigned_t v) override {
    // The parser reports integers without a minus sign here. 9223372036854775807 still fits
    // int64_t; 9223372036854775808 goes to Scalar, which fails it under a known member and lets it
    // pass under an unknown key.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Scalar(nullptr, "a number out of range");
    return Integer(static_cast<int64_t>(v), "a number");
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(nullptr, "a number with a fraction"); }
  bool string(string_t& v) override { return Scalar(&v, "a text"); }
  bool binary(binary_t&) override { return Scalar(nullptr, "binary data"); }

  bool start_object(std::size_t) override { return Open("an object"); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return Open("an array"); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Only the keys of the event object itself choose a member. A "text" key inside an unknown
    // member's object must not touch field_, or the message of a later mismatch.
    if (depth_ == 1) {
      key_ = k;
      field_ = Lookup(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  static Field Lookup(std::string_view k) {
    static constexpr std::pair<std::string_view, Field> kFields[] = {
        {"type", Field::kType},
        {"text", Field::kText},
        {"toolCallId", Field::kToolCallId},
        {"toolName", Field::kToolName},
        {"inputDelta", Field::kInputDelta},
        {"toolInput", Field::kToolInput},
        {"errorMessage", Field::kErrorMessage},
        {"inputTokens", Field::kInputTokens},
        {"outputTokens", Field::kOutputTokens},
        {"contextWindow", Field::kContextWindow},
    };
    for (const auto& [name, field] : kFields) {
      if (base::EqualsIgnoringAsciiCase(name, k)) return field;
    }
    return Field::kNone;
  }

  static bool IsText(Field f) { return f != Field::kNone && f < Field::kInputTokens; }

  std::string* TextField(Field f) {
    switch (f) {
      case Field::kType: return &event.type;
      case Field::kText: return &event.text;
      case Field::kToolCallId: return &event.tool_call_id;
      case Field::kToolName: return &event.tool_name;
      case Field::kInputDelta: return &event.input_delta;
      case Field::kToolInput: return &event.tool_input;
      case Field::kErrorMessage: return &event.error_message;
      default: return nullptr;
    }
  }

  int64_t* IntField(Field f) {
    switch (f) {
      case Field::kInputTokens: return &event.input_tokens;
      case Field::kOutputTokens: return &event.output_tokens;
      case Field::kContextWindow: return &event.context_window;
      default: return nullptr;
    }
  }

  bool Mismatch(std::string_view what) {
    // For {"inputTokens":"5"} the message reads: member "inputTokens" is a text, not an integer.
    // The name is spelled as the sender wrote it.
    error = fmt::format("member \"{}\" is {}, not {}", key_, what, IsText(field_) ? "a text" : "an integer");
    return false;
  }

  // A value that is not an object or array. `text` is set for strings.
  bool Scalar(string_t* text, std::string_view what) {
    if (depth_ == 0) {
      error = fmt::format("an event must be a JSON object, not {}", what);
      return false;
    }
    // Depth 2 and more is the inside of an unknown member's value, since Open refuses containers
    // under known members.
    if (depth_ > 1 || field_ == Field::kNone) return true;
    if (what == "null") return true;  // null leaves the member as it is
    if (text && IsText(field_)) {
      *TextField(field_) = std::move(*text);
      return true;
    }
    return Mismatch(what);
  }

  bool Integer(int64_t v, std::string_view what) {
    if (depth_ == 0) return Scalar(nullptr, what);
    if (depth_ > 1 || field_ == Field::kNone) return true;
    // IntField gives a null pointer for the text members, so {"text":5} ends as a mismatch and is
    // not converted to "5".
    if (auto* target = IntField(field_)) {
      *target = v;
      return true;
    }
    return Mismatch(what);
  }

  bool Open(std::string_view what) {
    if (depth_ == 0 && what != "an object") {
      error = fmt::format("an event must be a JSON object, not {}", what);
      return false;
    }
    // An object or array under a known member is an error even when it is empty. Under an unknown
    // one it is entered, and depth_ brings the reader back when it closes.
    if (depth_ == 1 && field_ != Field::kNone) return Mismatch(what);
    ++depth_;
    return true;
  }

  // The number of open containers: 0 before the event object, 1 among its members, more inside a
  // skipped value.
  int depth_ = 0;
  std::string key_;
  Field field_ = Field::kNone;
};

base::Result<StreamEvent> ParseOnce(std::string_view data) {
  EventReader reader;
  const bool ok = nlohmann::json::sax_parse(data.begin(), data.end(), &reader);
  // The parser also demands the end of the input after the event, so two objects back to back fail
  // here.
  if (!ok || reader.error) {
    return base::Error(reader.error.value_or("the event could not be read"));
  }
  return std::move(reader.event);
}

}  // namespace

base::Result<std::string> MarshalProxyRequest(const std::string& system, const std::vector<AgentMessage>& messages,
                                              const std::vector<ToolDef>& tools) {
  base::JsonWriter w;
  w.BeginObject();
  w.Member("system", system);
  w.Key("messages").BeginArray();
  // An empty conversation or tool list is still written, as an empty array, unlike the optional
  // keys inside a message.
  for (const auto& m : messages) WriteMessage(w, m);
  w.EndArray();
  w.Key("tools").BeginArray();
  for (const auto& t : tools) {
    w.BeginObject().Member("name", t.name).Member("description", t.description);
    w.Key("inputSchema").Json(t.input_schema);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::move(w).Finish();
}

base::Result<StreamEvent> ParseStreamEvent(std::string_view data) {
  auto event = ParseOnce(data);
  // The reader rejects malformed UTF-8; a relay that sends some still gets its event through, with each bad
  // byte read as U+FFFD.
  if (!event && !base::IsValidUtf8(data)) return ParseOnce(base::ToValidUtf8(data));
  return event;
}

}  // namespace talvin::agent
