// The records that cross the bridge, under the names the application gives them: what the page hands over
// (connection input, chat messages, a chat request with its conversation) and what it gets back (stored
// connections, chat sessions, saved queries, the workspace records and the update records). The bridge reaches every one of
// them through this header and includes nothing below app/.
#pragma once

#include "agent/agent_loop.hpp"
#include "agent/messages.hpp"
#include "app/workspace_records.hpp"
#include "store/records.hpp"
#include "update/updater.hpp"

namespace talvin::app {

using agent::AgentMessage;
using agent::ChatRequest;
using agent::ToolCallMsg;
using agent::ToolResultMsg;
using store::ChatMessage;
using store::ChatSession;
using store::Connection;
using store::ConnectionInput;
using store::SavedQuery;
using update::UpdateDebugInfo;
using update::UpdateInfo;

}  // namespace talvin::app
