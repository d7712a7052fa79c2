// ProxyClient: the client of the model relay service. One Stream call is one model turn: it posts the system
// prompt, the conversation and the tool definitions to "<serverURL>/v1/chat" and hands every server-sent
// event of the answer to the callback as it arrives.
//
// Immutable after construction and shared by every chat run; Stream may run on many threads at once (the
// HTTP connections come from one process-wide pool). The callback runs on the caller's thread, in stream
// order, never after Stream has returned. Cancelling the context aborts the exchange at once.
//
// Stream returns success when a "done" event arrives (later lines are not read) or the body ends without one.
// Its failures: "marshal request: ...", "create request: ..." (an unusable base URL), "proxy request: ..."
// (connection or transport failure, or the context ending before the relay answered), "proxy returned HTTP
// %d: <body lines joined>", "proxy stream error: <errorMessage>" (an "error" event, which the callback has
// seen), "SSE scanner: ..." (a broken stream, a line over 1 MiB, or the context ending mid-stream). An error
// caused by the context keeps its kind (canceled / deadline exceeded). Lines that are not "data: " lines are
// ignored; a data line that is not an event is logged and skipped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/messages.hpp"
#include "base/context.hpp"
#include "base/result.hpp"

namespace talvin::agent {

class ProxyClient {
 public:
  // `bearerToken`, when not empty, goes with every request as "Authorization: Bearer ..." (a relay off
  // loopback, or the one running inside this process, asks for it).
  ProxyClient(std::string serverURL, std::string userID, std::string bearerToken = "");

  base::Status Stream(const base::Context& ctx, const std::string& system, const std::vector<AgentMessage>& messages,
                      const std::vector<ToolDef>& tools,
                      const std::function<void(const StreamEvent&)>& on_event) const;

  const std::string& server_url() const { return serverURL; }
  const std::string& user_id() const { return userID; }

 private:
  std::string serverURL;
  std::string userID;
  std::string bearerToken;
};

// The JSON objects found back to back in `text`, or the trimmed text as the only element.
std::vector<std::string> splitConcatenatedJSON(std::string_view text);

}  // namespace talvin::agent
