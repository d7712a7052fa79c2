// The relay protocol seen from the relay's side: the request body that `POST /v1/chat` carries and the
// "data: " lines of the answer.
//
// ParseChatRequest reads {"system", "messages", "tools"} (the form the relay client writes): every member
// optional, unknown members ignored, a value of the wrong kind an error. EventLine writes one event as a
// single "data: " line followed by a blank line, with only the members that event type carries.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/messages.hpp"
#include "base/result.hpp"

namespace talvin::relay {

// One model turn as the relay receives it.
struct ChatInput {
  std::string system;
  std::vector<agent::AgentMessage> messages;
  std::vector<agent::ToolDef> tools;
};

base::Result<ChatInput> ParseChatRequest(std::string_view body);

// "data: {json}\n\n".
std::string EventLine(const agent::StreamEvent& event);

}  // namespace talvin::relay
