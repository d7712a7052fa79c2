// The Anthropic Messages format: POST {base}/v1/messages with x-api-key and anthropic-version, "stream":
// true; the answer is a stream of typed events (message_start, content_block_start/delta/stop,
// message_delta, message_stop, ping, error). A tool call is a "tool_use" content block whose input arrives
// as "input_json_delta" pieces.
#include <map>

#include <nlohmann/json.hpp>

#include "relay/provider_stream.hpp"

namespace talvin::relay {
namespace {

using nlohmann::json;

// Answers may not be longer than this many tokens (the format requires a cap).
constexpr int kMaxAnswerTokens = 8192;
constexpr char kAnthropicVersion[] = "2023-06-01";

// A tool call's input as the object the format wants; an input that is not an object becomes {}.
json InputObject(const std::string& input) {
  json parsed = json::parse(input, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

// The conversation as alternating user and assistant turns: tool results travel in a user turn, and
// neighbouring messages of one role are joined.
json Messages(const ChatInput& input) {
  json out = json::array();
  for (const auto& m : input.messages) {
    const std::string role = m.role == "assistant" ? "assistant" : "user";
    json blocks = json::array();
    for (const auto& r : m.tool_results) {
      blocks.push_back({{"type", "tool_result"}, {"tool_use_id", r.tool_call_id}, {"content", r.content}});
    }
    if (!m.text.empty()) blocks.push_back({{"type", "text"}, {"text", m.text}});
    for (const auto& c : m.tool_calls) {
      blocks.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", InputObject(c.input)}});
    }
    if (blocks.empty()) continue;
    if (!out.empty() && out.back()["role"] == role) {
      for (auto& b : blocks) out.back()["content"].push_back(std::move(b));
    } else {
      out.push_back({{"role", role}, {"content", std::move(blocks)}});
    }
  }
  return out;
}

class AnthropicReader : public ProviderStreamReader {
 public:
  explicit AnthropicReader(std::string model) : ProviderStreamReader(std::move(model)) {}

  base::Status Line(std::string_view line, const EventSink& emit) override {
    const auto data = SseData(line);
    if (!data || data->empty()) return base::Ok();
    const json event = json::parse(*data, nullptr, false);
    if (!event.is_object()) return base::Ok();
    const std::string type = event.value("type", "");
    if (type == "error") {
      return base::Errorf("model provider error: {}", ProviderErrorMessage(event.dump()));
    }
    if (type == "message_start") {
      if (auto msg = event.find("message"); msg != event.end() && msg->is_object()) ReadUsage(msg->value("usage", json()));
    } else if (type == "content_block_start") {
      const int64_t index = event.value("index", int64_t{0});
      const json block = event.value("content_block", json::object());
      if (block.is_object() && block.value("type", "") == "tool_use") {
        Block b{.id = block.value("id", ""), .name = block.value("name", "")};
        emit({.type = "tool_call_start", .tool_call_id = b.id, .tool_name = b.name});
        blocks_[index] = std::move(b);
      } else if (block.is_object() && block.value("type", "") == "text") {
        if (std::string text = block.value("text", ""); !text.empty()) emit({.type = "text_delta", .text = text});
      }
    } else if (type == "content_block_delta") {
      const int64_t index = event.value("index", int64_t{0});
      const json delta = event.value("delta", json::object());
      if (!delta.is_object()) return base::Ok();
      const std::string kind = delta.value("type", "");
      if (kind == "text_delta") {
        if (std::string text = delta.value("text", ""); !text.empty()) emit({.type = "text_delta", .text = text});
      } else if (kind == "input_json_delta") {
        auto b = blocks_.find(index);
        std::string piece = delta.value("partial_json", "");
        if (b != blocks_.end() && !piece.empty()) {
          b->second.input += piece;
          emit({.type = "tool_call_delta", .tool_call_id = b->second.id, .input_delta = std::move(piece)});
        }
      }
    } else if (type == "content_block_stop") {
      const int64_t index = event.value("index", int64_t{0});
      if (auto b = blocks_.find(index); b != blocks_.end()) {
        emit(ToolCallDone(b->second.id, b->second.name, b->second.input));
        blocks_.erase(b);
      }
    } else if (type == "message_delta") {
      ReadUsage(event.value("usage", json()));
    } else if (type == "message_stop") {
      finished_ = true;
    }
    return base::Ok();
  }

  void Flush(const EventSink& emit) override {
    // A tool block the provider never closed is not a finished call: it is dropped.
    blocks_.clear();
    EmitUsage(emit);
  }

 private:
  struct Block {
    std::string id{};
    std::string name{};
    std::string input{};
  };

  void ReadUsage(const json& usage) {
    if (!usage.is_object()) return;
    auto number = [&](const char* key) -> std::optional<int64_t> {
      auto it = usage.find(key);
      if (it == usage.end() || !it->is_number_integer()) return std::nullopt;
      return it->get<int64_t>();
    };
    // Tokens read from the prompt cache count as read.
    const auto input = number("input_tokens");
    const auto created = number("cache_creation_input_tokens");
    const auto read = number("cache_read_input_tokens");
    if (input || created || read) input_tokens_ = input.value_or(0) + created.value_or(0) + read.value_or(0);
    if (auto output = number("output_tokens")) output_tokens_ = *output;  // a running total
    has_usage_ = true;
  }

  std::map<int64_t, Block> blocks_;
};

}  // namespace

base::Result<ProviderRequest> BuildAnthropicRequest(const ModelConfig& config, const ChatInput& input,
                                                    std::optional<int> max_tokens) {
  json body = {{"model", config.model},
               {"max_tokens", max_tokens.value_or(kMaxAnswerTokens)},
               {"stream", true},
               {"messages", Messages(input)}};
  if (!input.system.empty()) body["system"] = input.system;
  if (!input.tools.empty()) {
    json tools = json::array();
    for (const auto& t : input.tools) {
      tools.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
    }
    body["tools"] = std::move(tools);
  }
  ProviderRequest req;
  req.url = config.base_url + "/v1/messages";
  req.headers = {"Content-Type: application/json", "Accept: text/event-stream",
                 std::string("anthropic-version: ") + kAnthropicVersion};
  if (!config.api_key.empty()) req.headers.push_back("x-api-key: " + config.api_key);
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return req;
}

std::unique_ptr<ProviderStreamReader> NewAnthropicReader(const ModelConfig& config) {
  return std::make_unique<AnthropicReader>(config.model);
}

}  // namespace talvin::relay
