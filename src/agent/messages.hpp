// The conversation as the relay receives it and the events its stream delivers.
//
// AgentMessage is also the form in which the page hands the chat history to StartChat. ToolDef is a tool
// offered to the model (tools.hpp fills them). StreamEvent is one event of the relay's stream, handed to the
// caller of ProxyClient::Stream. Plain value types; every member has a default, so designated initialisers
// may name only the members they need.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvin::agent {

struct ToolCallMsg {
  std::string id{};
  std::string name{};
  std::string input{};  // the call's input as JSON text, carried as a string
  friend bool operator==(const ToolCallMsg&, const ToolCallMsg&) = default;
};

struct ToolResultMsg {
  std::string tool_call_id{};
  std::string content{};
  friend bool operator==(const ToolResultMsg&, const ToolResultMsg&) = default;
};

// JSON: {"role", "text"?, "toolCalls"?, "toolResults"?}; the optional keys are left out when empty.
struct AgentMessage {
  std::string role{};  // "user", "assistant" or "tool", passed through as given
  std::string text{};
  std::vector<ToolCallMsg> tool_calls{};
  std::vector<ToolResultMsg> tool_results{};
  friend bool operator==(const AgentMessage&, const AgentMessage&) = default;
};

// JSON: {"name", "description", "inputSchema"}; the schema's keys in ascending byte order.
struct ToolDef {
  std::string name{};
  std::string description{};
  nlohmann::json input_schema{};
};

struct StreamEvent {
  std::string type{};  // "text_delta", "tool_call_start", "tool_call_delta", "tool_call_done", "usage", "error", "done"
  std::string text{};
  std::string tool_call_id{};
  std::string tool_name{};
  std::string input_delta{};
  std::string tool_input{};
  std::string error_message{};
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t context_window = 0;
};

}  // namespace talvin::agent
