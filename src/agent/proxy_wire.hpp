// The relay's wire format: the request body the client posts and the JSON of one server-sent event.
//
// MarshalProxyRequest writes {"system", "messages", "tools"} with base::JsonWriter: records in their declared
// key order, optional message keys left out when empty, a tool's input schema with its keys sorted, and
// "<" ">" "&" escaped. ParseStreamEvent reads the JSON after "data: " into a StreamEvent, matching keys
// without regard to letter case and ignoring unknown ones. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/messages.hpp"
#include "base/result.hpp"

namespace talvin::agent {

// The request body; fails only when a value has no JSON form (a NaN in a tool's input schema).
base::Result<std::string> MarshalProxyRequest(const std::string& system, const std::vector<AgentMessage>& messages,
                                              const std::vector<ToolDef>& tools);

// One event from the data of a "data: " line. Absent keys and null values leave empty texts and zeros; a value
// of the wrong type, or text that is not a JSON object, is an error.
base::Result<StreamEvent> ParseStreamEvent(std::string_view data);

}  // namespace talvin::agent
