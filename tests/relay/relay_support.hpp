// Shared pieces of the relay tests: fake model providers (the scripted server answering a provider's path
// with that provider's documented streaming format), a relay in front of one, and Talvin's own relay
// client reading the relay's answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/proxy_client.hpp"
#include "relay/relay_server.hpp"
#include "support/scripted_relay.hpp"

namespace talvin::relay::testing {

using json = nlohmann::json;
using talvin::testing::RelayTurn;
using talvin::testing::ScriptedRelay;

// Builds the streamed text of two model APIs as strings, so that a test can script a provider's
// answer event by event. The chunk and event builders each return one server-sent event without
// its closing blank line; the turn builders collect those strings and set the blank line as the
// ending. A test points a relay at the fake with the config builder, sets the matching path on the
// fake, and compares what comes out as one-line descriptions. No builder adds a final marker, so
// the caller lists each event of the stream, the last one included.
inline constexpr char kApiKey[] = "sk-test-4f1c9e2a7b";

// ---- OpenAI-compatible chunks ----

inline std::string OpenAIChunk(const json& delta, const json& finish = nullptr) {
  // choices is an array holding one object. With the default argument, finish_reason is written as
  // null, which marks a chunk that does not end the answer.
  const json chunk = {{"id", "chatcmpl-1"},
                      {"object", "chat.completion.chunk"},
                      {"created", 1700000000},
                      {"model", "test-model"},
                      {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
  return "data: " + chunk.dump();
}
inline std::string OpenAIUsage(int in, int out) {
  // Usage comes in a chunk of its own with an empty choices array, so a reader must not take the
  // first choice unchecked. The total is derived: 12 in and 5 out give 17.
  const json chunk = {{"id", "chatcmpl-1"},
                      {"object", "chat.completion.chunk"},
                      {"choices", json::array()},
                      {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}, {"total_tokens", in + out}}}};
  return "data: " + chunk.dump();
}
// A tool_calls delta; the identifier and name only where given.
inline std::string OpenAIToolDelta(int index, const std::string& id, const std::string& name, const std::string& args) {
  json call = {{"index", index}};
  // An empty id also leaves out the type. The first delta of a call carries both and later ones
  // only more arguments, joined to it by index.
  if (!id.empty()) {
    call["id"] = id;
    call["type"] = "function";
  }
  json function = json::object();
  if (!name.empty()) function["name"] = name;
  function["arguments"] = args;
  call["function"] = function;
  return OpenAIChunk({{"tool_calls", json::array({call})}});
}
inline RelayTurn OpenAITurn(std::vector<std::string> lines) {
  RelayTurn t;
  t.lines = std::move(lines);
  t.line_end = "\n\n";
  return t;
}

// ---- Anthropic events ----

inline std::string AnthropicEvent(const json& data) {
  // The event name is taken from the data's own type, so the two can't disagree; data without a
  // type throws. Both lines stay in one string, because a blank line between them would split the
  // event.
  return "event: " + data.at("type").get<std::string>() + "\ndata: " + data.dump();
}
inline std::string MessageStart(int input_tokens) {
  return AnthropicEvent({{"type", "message_start"},
                         {"message",
                          {{"id", "msg_1"},
                           {"type", "message"},
                           {"role", "assistant"},
                           {"model", "claude-test"},
                           {"content", json::array()},
                           {"stop_reason", nullptr},
                           {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}});
}
inline std::string TextBlockStart(int index) {
  return AnthropicEvent({{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
}
inline std::string ToolBlockStart(int index, const std::string& id, const std::string& name) {
  return AnthropicEvent({{"type", "content_block_start"},
                         {"index", index},
                         {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}});
}
inline std::string TextDelta(int index, const std::string& text) {
  return AnthropicEvent({{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}
inline std::string InputDelta(int index, const std::string& piece) {
  // The piece is sent as a JSON string, so it may be an incomplete fragment such as {"a": and
  // still give a valid event. It must not cut a UTF-8 character in two, since dump() throws on
  // invalid UTF-8.
  return AnthropicEvent(
      {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
}
inline std::string BlockStop(int index) { return AnthropicEvent({{"type", "content_block_stop"}, {"index", index}}); }
inline std::string MessageDelta(const std::string& stop_reason, int output_tokens) {
  return AnthropicEvent({{"type", "message_delta"},
                         {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                         {"usage", {{"output_tokens", output_tokens}}}});
}
inline std::string MessageStop() { return AnthropicEvent({{"type", "message_stop"}}); }
inline std::string Ping() { return AnthropicEvent({{"type", "ping"}}); }
inline RelayTurn AnthropicTurn(std::vector<std::string> lines) { return OpenAITurn(std::move(lines)); }

// ---- a relay in front of a fake provider ----

// The configuration that points at a fake provider of either kind.
inline ModelConfig FakeProviderConfig(Provider provider, const ScriptedRelay& fake, const std::string& model) {
  ModelConfig c;
  c.provider = provider;
  // The OpenAI base URL already includes /v1 and the Anthropic one does not. PlayProvider must be
  // called with the same provider, or the fake answers on the other path.
  c.base_url = provider == Provider::kOpenAI ? fake.url() + "/v1" : fake.url();
  c.model = model;
  c.api_key = kApiKey;
  c.source = "environment";
  return c;
}

inline void PlayProvider(ScriptedRelay& fake, Provider provider) {
  fake.SetChatPath(provider == Provider::kOpenAI ? "/v1/chat/completions" : "/v1/messages");
}

// One event in a compact form: the type, then each member that is set.
inline std::string Describe(const agent::StreamEvent& e) {
  std::string out = e.type;
  // Empty members are skipped, so an event with an empty text reads the same as one with none.
  // Usage counts are printed even when zero: "usage in=3 out=0 window=0".
  auto add = [&out](std::string_view key, const std::string& value) {
    if (!value.empty()) out += fmt::format(" {}={}", key, value);
  };
  add("text", e.text);
  add("id", e.tool_call_id);
  add("name", e.tool_name);
  add("delta", e.input_delta);
  add("input", e.tool_input);
  add("error", e.error_message);
  if (e.type == "usage") out += fmt::format(" in={} out={} window={}", e.input_tokens, e.output_tokens, e.context_window);
  return out;
}

}  // namespace talvin::relay::testing
