// The OpenAI-compatible Chat Completions format: POST {base}/chat/completions with "stream": true and usage
// asked for; the answer is "data: {chunk}" lines ended by "data: [DONE]". Tool calls arrive as
// "tool_calls" deltas keyed by "index", the identifier and name in the first, the arguments spread over the
// following ones.
#include <map>

#include <nlohmann/json.hpp>

#include "base/uuid.hpp"
#include "relay/provider_stream.hpp"

namespace talvin::relay {
namespace {

using nlohmann::json;

// Puts the system text first and keeps the order of the rest. One input message can become
// several: a "tool" message with two results and a text gives three.
json Messages(const ChatInput& input) {
  json out = json::array();
  if (!input.system.empty()) out.push_back({{"role", "system"}, {"content", input.system}});
  for (const auto& m : input.messages) {
    if (m.role == "tool") {
      // One message per result, linked to its call by identifier.
      for (const auto& r : m.tool_results) {
        out.push_back({{"role", "tool"}, {"tool_call_id", r.tool_call_id}, {"content", r.content}});
      }
      // Text that came with the results follows them as a user message, because the format wants
      // the tool results directly after the assistant message that made the calls.
      if (!m.text.empty()) out.push_back({{"role", "user"}, {"content", m.text}});
      continue;
    }
    json msg = {{"role", m.role}};
    if (m.role == "assistant" && !m.tool_calls.empty()) {
      msg["content"] = m.text.empty() ? json(nullptr) : json(m.text);
      json calls = json::array();
      for (const auto& c : m.tool_calls) {
        // The format carries the arguments as a text holding JSON, not as an object; an empty
        // input becomes "{}" so that it still parses.
        calls.push_back({{"id", c.id},
                         {"type", "function"},
                         {"function", {{"name", c.name}, {"arguments", c.input.empty() ? "{}" : c.input}}}});
      }
      msg["tool_calls"] = std::move(calls);
    } else {
      msg["content"] = m.text;
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// Text is passed on as it arrives, while tool calls are also gathered in calls_ so that Flush can
// report each one whole. Line is called once per line until finished_ is set, then Flush once.
class OpenAIReader : public ProviderStreamReader {
 public:
  explicit OpenAIReader(std::string model) : ProviderStreamReader(std::move(model)) {}

  base::Status Line(std::string_view line, const EventSink& emit) override {
    const auto data = SseData(line);
    if (!data || data->empty()) return base::Ok();
    // Tested before parsing: "[DONE]" is not valid JSON and would otherwise be skipped as a
    // foreign event, leaving the turn unfinished.
    if (*data == "[DONE]") {
      finished_ = true;
      return base::Ok();
    }
    const json chunk = json::parse(*data, nullptr, false);
    if (!chunk.is_object()) return base::Ok();  // not an event of this format: skipped
    if (auto err = chunk.find("error"); err != chunk.end() && !err->is_null()) {
      return base::Errorf("model provider error: {}", ProviderErrorMessage(chunk.dump()));
    }
    if (auto choices = chunk.find("choices"); choices != chunk.end() && choices->is_array()) {
      for (const json& choice : *choices) {
        if (!choice.is_object()) continue;
        auto delta = choice.find("delta");
        if (delta == choice.end() || !delta->is_object()) continue;
        // A refusal arrives in its own field; it is sent on as ordinary text so that the user sees
        // an answer.
        for (const char* key : {"content", "refusal"}) {
          if (auto t = delta->find(key); t != delta->end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
            agent::StreamEvent e{.type = "text_delta", .text = t->get<std::string>()};
            emit(e);
          }
        }
        if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
          for (size_t i = 0; i < calls->size(); ++i) ToolCallDelta((*calls)[i], i, emit);
        }
      }
    }
    // Read outside the choices loop, because the chunk that carries the usage has an empty
    // "choices" list. The counts are totals, so a later chunk replaces them instead of adding to
    // them.
    if (auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
      input_tokens_ = usage->value("prompt_tokens", int64_t{0});
      output_tokens_ = usage->value("completion_tokens", int64_t{0});
      has_usage_ = true;
    }
    return base::Ok();
  }

  // Closes the calls in the order in which they first appeared, then reports the usage. by_index_
  // keeps its old positions into calls_, so no Line may follow.
  void Flush(const EventSink& emit) override {
    for (Call& call : calls_) {
      // Does nothing for a call already announced; a call whose name never arrived is announced
      // here, so every done event has a start before it.
      Start(call, emit);
      emit(ToolCallDone(call.id, call.name, call.args));
    }
    calls_.clear();
    EmitUsage(emit);
  }

 private:
  struct Call {
    std::string id{};
    std::string name{};
    std::string args{};
    bool started = false;
  };

  // Sends the arguments gathered before the start as one delta, so that a listener joining the
  // deltas gets the same text as call.args.
  void Start(Call& call, const EventSink& emit) {
    if (call.started) return;
    call.started = true;
    emit({.type = "tool_call_start", .tool_call_id = call.id, .tool_name = call.name});
    if (!call.args.empty()) emit({.type = "tool_call_delta", .tool_call_id = call.id, .input_delta = call.args});
  }

  void ToolCallDelta(const json& d, size_t position, const EventSink& emit) {
    if (!d.is_object()) return;
    // Without an "index", the place in this chunk's list is used: the second entry counts as 1.
    const int64_t index = d.contains("index") && d["index"].is_number_integer() ? d["index"].get<int64_t>()
                                                                                 : static_cast<int64_t>(position);
    std::string id = d.contains("id") && d["id"].is_string() ? d["id"].get<std::string>() : "";
    std::string name;
    std::string args;
    if (auto f = d.find("function"); f != d.end() && f->is_object()) {
      if (auto n = f->find("name"); n != f->end() && n->is_string()) name = n->get<std::string>();
      if (auto a = f->find("arguments"); a != f->end()) {
        if (a->is_string()) {
          args = a->get<std::string>();
        } else if (a->is_object()) {
          args = a->dump();  // some servers send the arguments as an object
        }
      }
    }
    // A new identifier at an index already in use is a new call (servers that number every call 0).
    auto slot = by_index_.find(index);
    // For example, id "a" at index 0 and then id "b" at index 0 give two calls, and index 0 now
    // points to "b". A later piece at index 0 without an id continues "b".
    if (slot == by_index_.end() || (!id.empty() && !calls_[slot->second].id.empty() && calls_[slot->second].id != id)) {
      if (id.empty()) {
        auto uuid = base::NewUUID();
        // The tool's result is linked to its call by this id, so one is made up when the server
        // sends none. If no UUID can be had, the count of calls so far serves: the third call
        // becomes "call_2".
        id = "call_" + (uuid ? uuid->substr(0, 8) : std::to_string(calls_.size()));
      }
      calls_.push_back({.id = id});
      by_index_[index] = calls_.size() - 1;
      slot = by_index_.find(index);
    }
    Call& call = calls_[slot->second];
    // The first non-empty name stays; names in later pieces are ignored.
    if (call.name.empty()) call.name = name;
    // Until the name is known, arguments are gathered without an event. Start then sends all of
    // them, this piece included, and the return keeps it from being sent twice.
    if (!call.started) {
      call.args += args;
      if (!call.name.empty()) Start(call, emit);
      return;
    }
    if (!args.empty()) {
      call.args += args;
      emit({.type = "tool_call_delta", .tool_call_id = call.id, .input_delta = args});
    }
  }

  std::vector<Call> calls_;
  // Holds positions in calls_ and not pointers, which would dangle when push_back moves the calls.
  std::map<int64_t, size_t> by_index_;
};

}  // namespace

base::Result<ProviderRequest> BuildOpenAIRequest(const ModelConfig& config, const ChatInput& input,
                                                 std::optional<int> max_tokens) {
  json body = {{"model", config.model},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}},
               {"messages", Messages(input)}};
  if (!input.tools.empty()) {
    json tools = json::array();
    for (const auto& t : input.tools) {
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}}}});
    }
    body["tools"] = std::move(tools);
  }
  if (max_tokens) {
    // OpenAI's own service has renamed the cap; the compatible servers know the old name.
    body[config.base_url == kOpenAIBaseURL ? "max_completion_tokens" : "max_tokens"] = *max_tokens;
  }
  ProviderRequest req;
  // Relies on base_url having no trailing slash, which ResolveConfigured and ResolveModel see to.
  req.url = config.base_url + "/chat/completions";
  req.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
  if (!config.api_key.empty()) req.headers.push_back("Authorization: Bearer " + config.api_key);
  // Invalid UTF-8, for instance in a tool's output, is replaced by U+FFFD; the default handler
  // would throw.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return req;
}

std::unique_ptr<ProviderStreamReader> NewOpenAIReader(const ModelConfig& config) {
  return std::make_unique<OpenAIReader>(config.model);
}

}  // namespace talvin::relay
