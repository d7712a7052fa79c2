/*
 * Routes a turn to one of two wire formats and holds helpers for reading provider answers. The
 * request builder and the stream reader are both picked from the config's provider, with
 * everything but kAnthropic taking the OpenAI form. Build both from the same config, or the reader
 * would parse a format the request did not ask for.
 */
#include "relay/provider_stream.hpp"

#include <nlohmann/json.hpp>

namespace talvin::relay {

base::Result<ProviderRequest> BuildProviderRequest(const ModelConfig& config, const ChatInput& input,
                                                   std::optional<int> max_tokens) {
  if (config.provider == Provider::kAnthropic) return BuildAnthropicRequest(config, input, max_tokens);
  return BuildOpenAIRequest(config, input, max_tokens);
}

std::unique_ptr<ProviderStreamReader> NewStreamReader(const ModelConfig& config) {
  if (config.provider == Provider::kAnthropic) return NewAnthropicReader(config);
  return NewOpenAIReader(config);
}

void ProviderStreamReader::EmitUsage(const EventSink& emit) const {
  // Zero counts would look like a real report, so the flag decides, not the numbers.
  if (!has_usage_) return;
  emit({.type = "usage",
        .input_tokens = input_tokens_,
        .output_tokens = output_tokens_,
        .context_window = ContextWindowOf(model_)});
}

agent::StreamEvent ProviderStreamReader::ToolCallDone(const std::string& id, const std::string& name,
                                                      const std::string& input) {
  return {.type = "tool_call_done", .tool_call_id = id, .tool_name = name, .tool_input = input.empty() ? "{}" : input};
}

std::string ProviderErrorMessage(std::string_view body) {
  constexpr size_t kMax = 300;
  // With exceptions off, a malformed body becomes a discarded value, which is not an object and so
  // falls through to the plain-text path.
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    const auto err = doc.find("error");
    if (err != doc.end() && err->is_object()) {
      if (auto m = err->find("message"); m != err->end() && m->is_string()) {
        std::string text = m->get<std::string>();
        if (text.size() > kMax) text = text.substr(0, kMax) + "...";
        return text;
      }
    }
    if (err != doc.end() && err->is_string()) return err->get<std::string>().substr(0, kMax);
  }
  // Not a known error body: the text itself, on one line.
  std::string text;
  for (char c : body) {
    // Checked before each byte is added: a 300-byte body stays unmarked, a 301-byte one gets the
    // dots.
    if (text.size() >= kMax) {
      text += "...";
      break;
    }
    text.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text.empty() ? "(no message)" : text;
}

int64_t ContextWindowOf(std::string_view model) {
  struct Known {
    std::string_view prefix;
    int64_t tokens;
  };
  // Longest prefixes first.
  static constexpr Known kKnown[] = {
      {"gpt-4.1", 1'047'576}, {"gpt-4o", 128'000}, {"gpt-4-turbo", 128'000}, {"gpt-5", 400'000},
      {"o1", 200'000},        {"o3", 200'000},     {"o4", 200'000},          {"claude-", 200'000},
  };
  // The first match wins: "gpt-4.1-mini" gives 1,047,576, while plain "gpt-4" matches no entry and
  // gives 0.
  for (const auto& k : kKnown) {
    if (model.starts_with(k.prefix)) return k.tokens;
  }
  return 0;
}

std::optional<std::string_view> SseData(std::string_view line) {
  if (!line.starts_with("data:")) return std::nullopt;
  line.remove_prefix(5);
  // Only one blank belongs to the framing; a second one is payload.
  if (line.starts_with(' ')) line.remove_prefix(1);
  return line;
}

}  // namespace talvin::relay
