// The bridge's argument decoding: the JSON array a page sends with a call, read into typed parameters.
//
// The first byte picks the parameter list (one of the shapes the bound operations have); the rest is the
// argument text. Whatever it holds:
// - nothing is thrown, and a rejection is "error parsing arguments: ..." or "<operation> takes N
//   argument(s), got M";
// - every text read is valid UTF-8, and an integer read is the number that was sent;
// - a record that decodes, written back as JSON with its declared keys, decodes to the same record.
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "agent/agent_loop.hpp"
#include "base/utf8.hpp"
#include "bridge/decode.hpp"
#include "fuzz/check.hpp"
#include "store/records.hpp"

namespace {

using nlohmann::json;
namespace bridge = talvin::bridge;
using talvin::agent::AgentMessage;
using talvin::agent::ChatRequest;
using talvin::store::ChatMessage;
using talvin::store::ConnectionInput;

json ToJson(const ConnectionInput& c) {
  return {{"name", c.name},         {"type", c.type},         {"host", c.host},
          {"port", c.port},         {"database", c.database}, {"username", c.username},
          {"connectionString", c.connection_string},          {"metadata", c.metadata}};
}

json ToJson(const ChatMessage& m) {
  return {{"id", m.id},       {"sessionId", m.session_id}, {"role", m.role},
          {"partsJson", m.parts_json}, {"model", m.model},  {"createdAt", m.created_at}};
}

json ToJson(const ChatRequest& r) {
  json messages = json::array();
  for (const AgentMessage& m : r.messages) {
    json calls = json::array(), results = json::array();
    for (const auto& c : m.tool_calls) calls.push_back({{"id", c.id}, {"name", c.name}, {"input", c.input}});
    for (const auto& t : m.tool_results) results.push_back({{"toolCallId", t.tool_call_id}, {"content", t.content}});
    messages.push_back({{"role", m.role}, {"text", m.text}, {"toolCalls", calls}, {"toolResults", results}});
  }
  return {{"SessionId", r.session_id}, {"ConnectionId", r.connection_id}, {"Messages", messages},
          {"ContextTables", r.context_tables}, {"ReadOnly", r.read_only}};
}

bool SameRequest(const ChatRequest& a, const ChatRequest& b) {
  return a.session_id == b.session_id && a.connection_id == b.connection_id && a.messages == b.messages &&
         a.context_tables == b.context_tables && a.read_only == b.read_only;
}

void CheckTexts(const ChatRequest& r) {
  FUZZ_CHECK(talvin::base::IsValidUtf8(r.session_id), "session id");
  for (const AgentMessage& m : r.messages) {
    FUZZ_CHECK(talvin::base::IsValidUtf8(m.role) && talvin::base::IsValidUtf8(m.text), "message text");
    for (const auto& c : m.tool_calls) FUZZ_CHECK(talvin::base::IsValidUtf8(c.input), "tool input");
  }
}

// One argument of type T: decoded, checked, and for records decoded again from its written form.
template <typename T>
void CheckArgument(const json& arg, size_t index) {
  auto got = bridge::DecodeArgument<T>(arg, index);
  if (!got) {
    FUZZ_CHECK(got.error().message().starts_with(bridge::kParseErrorPrefix), got.error().message());
    return;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    FUZZ_CHECK(talvin::base::IsValidUtf8(*got), "text is not UTF-8");
    FUZZ_CHECK(arg.is_null() ? got->empty() : *got == arg.get<std::string>(), "text differs");
  } else if constexpr (std::is_same_v<T, int64_t>) {
    FUZZ_CHECK(arg.is_null() ? *got == 0 : arg.is_number_integer() && arg.get<int64_t>() == *got, "integer");
    if (arg.is_number_unsigned()) FUZZ_CHECK(*got >= 0, "negative from an unsigned number");
  } else if constexpr (std::is_same_v<T, bool>) {
    FUZZ_CHECK(arg.is_null() ? !*got : arg.get<bool>() == *got, "boolean");
  } else {
    auto again = bridge::DecodeArgument<T>(ToJson(*got), index);
    FUZZ_CHECK(again.ok(), "the written record does not decode:", again.error().message());
    if constexpr (std::is_same_v<T, ChatRequest>) {
      CheckTexts(*got);
      FUZZ_CHECK(SameRequest(*again, *got), "request differs after a round trip");
    } else {
      FUZZ_CHECK(*again == *got, "record differs after a round trip");
    }
  }
}

template <typename... Args>
void CheckCall(std::string_view text) {
  static constexpr size_t kCount = sizeof...(Args);
  auto args = bridge::ParseArguments("Op", text, kCount);
  if (!args) {
    const std::string& e = args.error().message();
    FUZZ_CHECK(e.starts_with(bridge::kParseErrorPrefix) || e.starts_with("Op takes "), e);
    return;
  }
  FUZZ_CHECK(args->is_array() && args->size() == kCount, "wrong argument count accepted");
  size_t index = 0;
  ((CheckArgument<Args>((*args)[index], index), ++index), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 6) {
      case 0: CheckCall<ConnectionInput, std::string>(text); break;
      case 1: CheckCall<int64_t, ConnectionInput, std::string>(text); break;
      case 2: CheckCall<ChatRequest>(text); break;
      case 3: CheckCall<ChatMessage>(text); break;
      case 4: CheckCall<std::string, std::string, int64_t, int64_t, std::string, std::string, int64_t>(text); break;
      default: CheckCall<std::string, bool>(text); break;
    }
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, "exception:", e.what());
  }
  return 0;
}
