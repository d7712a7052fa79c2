// What a model provider's wire format must offer the relay: the request body and headers for one streamed
// turn, and a reader that turns the provider's event stream, line by line, into the relay's events
// ("text_delta", "tool_call_start", "tool_call_delta", "tool_call_done", "usage"; never "done" or "error",
// which the relay writes itself).
//
// A reader belongs to one turn on one thread. Its errors are the provider's own (a mid-stream error event)
// or an answer that ended before the provider's end mark.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/messages.hpp"
#include "base/result.hpp"
#include "relay/model_config.hpp"
#include "relay/relay_wire.hpp"

namespace talvin::relay {

// Hands one event on; false when nobody listens any more (the relay's client went away).
using EventSink = std::function<bool(const agent::StreamEvent&)>;

class ProviderStreamReader {
 public:
  virtual ~ProviderStreamReader() = default;
  // One line of the provider's stream, without its line end. An error ends the turn.
  virtual base::Status Line(std::string_view line, const EventSink& emit) = 0;
  // After the end mark: hands on what was held back to the end (completed tool calls, usage).
  virtual void Flush(const EventSink& emit) = 0;
  // The provider's end mark has been read.
  bool Finished() const { return finished_; }

 protected:
  explicit ProviderStreamReader(std::string model) : model_(std::move(model)) {}
  // The "usage" event, when the provider reported any.
  void EmitUsage(const EventSink& emit) const;
  // A finished call; an empty input is an empty object.
  static agent::StreamEvent ToolCallDone(const std::string& id, const std::string& name, const std::string& input);

  std::string model_;
  int64_t input_tokens_ = 0;
  int64_t output_tokens_ = 0;
  bool has_usage_ = false;
  bool finished_ = false;
};

struct ProviderRequest {
  std::string url;
  std::vector<std::string> headers;
  std::string body;
};

// The request for one streamed turn. `max_tokens` caps the answer (the Settings test asks for one token).
base::Result<ProviderRequest> BuildProviderRequest(const ModelConfig& config, const ChatInput& input,
                                                   std::optional<int> max_tokens = std::nullopt);
std::unique_ptr<ProviderStreamReader> NewStreamReader(const ModelConfig& config);

// The message inside a provider's error body ({"error": {"message": ...}} for both formats), or the body
// itself on one line, at most 300 bytes.
std::string ProviderErrorMessage(std::string_view body);

// The context window of a model in tokens, for the names this relay knows; 0 when unknown.
int64_t ContextWindowOf(std::string_view model);

// The payload of an SSE "data:" line (one optional blank after the colon), or nullopt for any other line.
std::optional<std::string_view> SseData(std::string_view line);

// The two wire formats.
base::Result<ProviderRequest> BuildOpenAIRequest(const ModelConfig& config, const ChatInput& input,
                                                 std::optional<int> max_tokens);
std::unique_ptr<ProviderStreamReader> NewOpenAIReader(const ModelConfig& config);
base::Result<ProviderRequest> BuildAnthropicRequest(const ModelConfig& config, const ChatInput& input,
                                                    std::optional<int> max_tokens);
std::unique_ptr<ProviderStreamReader> NewAnthropicReader(const ModelConfig& config);

}  // namespace talvin::relay
