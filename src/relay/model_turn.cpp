/*
 * Runs one turn against a model provider: it fills in a missing model name, sends the request, and
 * turns the streamed answer into events. Open must succeed before Pump, since it hands over a turn
 * only after a 200 answer. In Pump, pieces from the upstream go through a line scanner to the
 * provider's reader, whose events reach the caller's sink; a false result travels back the same
 * way and stops the read. The one state shared between turns is the table of discovered models,
 * under its own mutex.
 */
#include "relay/model_turn.hpp"

#include <map>
#include <mutex>

#include "agent/line_scanner.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"

namespace talvin::relay {
namespace {

constexpr size_t kMaxErrorBody = 64 << 10;
// A line of a provider's event stream may be this long (a long tool input arrives in one line).
constexpr size_t kMaxProviderLine = 4 << 20;

// Removes every copy of the key from a text that is about to be shown or logged.
std::string Redact(std::string text, const std::string& key) {
  if (key.size() < 4) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[redacted]");
  }
  return text;
}

// These kinds are handed back unchanged so that the caller can tell a cancelled or timed-out turn
// from a provider failure; the other errors are rebuilt as texts.
bool IsContextError(const base::Error& e) {
  return e.kind() == base::ErrorKind::kCanceled || e.kind() == base::ErrorKind::kDeadlineExceeded;
}

// Models found by asking a server, per base URL, for the life of the process.
std::mutex discovered_mu;
std::map<std::string, std::string> discovered;  // guarded by discovered_mu

// Fills config.model in place. A name already set is taken as it is, without asking the server
// whether it has it.
base::Status FindModel(const base::Context& ctx, ModelConfig& config) {
  if (!config.model.empty()) return base::Ok();
  {
    // Held for the lookup alone and not during the request below, so a slow server does not block
    // turns to others. Two threads may therefore both ask, and the later one's answer is kept.
    std::lock_guard lock(discovered_mu);
    if (auto it = discovered.find(config.base_url); it != discovered.end()) {
      config.model = it->second;
      return base::Ok();
    }
  }
  auto models = ListModels(ctx, config.base_url, config.api_key);
  if (!models) {
    if (IsContextError(models.error())) return models.error();
    return base::Errorf("no model is set and {}/models cannot be read: {}", base::RedactURL(config.base_url),
                        Redact(models.error().message(), config.api_key));
  }
  if (models->empty()) {
    return base::Errorf("no model is set and {} lists none: set TALVIN_MODEL or choose one in the Model section of Settings",
                        base::RedactURL(config.base_url));
  }
  config.model = models->front();
  base::Logf("[Relay] no model set: using {}, the first one {} lists", config.model, base::RedactURL(config.base_url));
  std::lock_guard lock(discovered_mu);
  // Reached on success alone, so a server that failed or listed nothing is asked again next time.
  discovered[config.base_url] = config.model;
  return base::Ok();
}

}  // namespace

// reader_ is built from the member config_, as the parameter has been moved from by then. This
// relies on config_ being declared before reader_.
ModelTurn::ModelTurn(ModelConfig config, std::unique_ptr<Upstream> upstream)
    : config_(std::move(config)), upstream_(std::move(upstream)), reader_(NewStreamReader(config_)) {}

base::Result<std::unique_ptr<ModelTurn>> ModelTurn::Open(const base::Context& ctx, ModelConfig config,
                                                         const ChatInput& input, std::optional<int> max_tokens,
                                                         StopHook stop) {
  // Has to come before BuildProviderRequest, which writes the model name into the body.
  if (auto st = FindModel(ctx, config); !st) return st.error();
  auto request = BuildProviderRequest(config, input, max_tokens);
  if (!request) return request.error();
  HttpRequest http;
  http.url = request->url;
  http.headers = std::move(request->headers);
  http.body = std::move(request->body);
  auto up = Upstream::Open(ctx, http, std::move(stop));
  if (!up) {
    if (IsContextError(up.error())) return up.error();
    return base::Errorf("cannot reach the model provider at {}: {}", base::RedactURL(config.base_url),
                        Redact(up.error().message(), config.api_key));
  }
  if ((*up)->status() != 200) {
    const long status = (*up)->status();
    auto body = (*up)->ReadAll(kMaxErrorBody);
    if (!body && IsContextError(body.error())) return body.error();
    // When the error body cannot be read, the read error takes its place, so the HTTP status is
    // still reported.
    const std::string message = body ? ProviderErrorMessage(*body) : body.error().message();
    return base::Errorf("the model provider answered HTTP {}: {}", status, Redact(message, config.api_key));
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<ModelTurn>(new ModelTurn(std::move(config), std::move(*up)));
}

base::Status ModelTurn::Pump(const EventSink& emit) {
  agent::LineScanner scanner(kMaxProviderLine);
  std::optional<base::Error> failure;
  bool listener_gone = false;
  // Remembers a refusal. A reader may emit several events for one line without looking at the
  // result, as OpenAIReader does, and the caller must not be called again after it has said no.
  const EventSink guarded = [&](const agent::StreamEvent& e) {
    if (listener_gone) return false;
    if (!emit(e)) listener_gone = true;
    return !listener_gone;
  };
  auto on_line = [&](std::string_view line) {
    if (auto st = reader_->Line(line, guarded); !st) {
      failure = base::Error(Redact(st.error().message(), config_.api_key));
      return false;
    }
    return !reader_->Finished() && !listener_gone;
  };
  auto read = upstream_->Read([&](std::string_view piece) {
    const auto state = scanner.Push(piece, on_line);
    if (state == agent::LineScanner::State::kTooLong) {
      failure = base::Error("the model provider sent a line longer than 4 MiB");
      return false;
    }
    return state == agent::LineScanner::State::kReading;
  });
  // Both flags are checked before the read's own result, so a stop requested by the callbacks is
  // not reported as a broken connection.
  if (listener_gone) return base::Ok();
  if (failure) return *failure;
  if (!read) {
    if (IsContextError(read.error())) return read.error();
    return base::Errorf("the connection to the model provider broke: {}",
                        Redact(read.error().message(), config_.api_key));
  }
  if (!reader_->Finished()) {
    // The body may end without a newline, for example right after "data: [DONE]"; this hands on
    // what the scanner still holds.
    scanner.Finish(on_line);
    if (failure) return *failure;
  }
  if (!reader_->Finished()) return base::Error("the model provider's answer ended early");
  // An answer cut short has already returned, so its half-received tool calls are not passed on as
  // complete.
  reader_->Flush(guarded);
  return base::Ok();
}

// Takes the same path as a chat turn, so it also exercises model discovery, the key and the stream
// format.
base::Result<TestAnswer> TestModel(const base::Context& ctx, const ModelConfig& config) {
  ChatInput input;
  input.messages.push_back({.role = "user", .text = "Reply with the single word: ok"});
  auto turn = ModelTurn::Open(ctx, config, input, /*max_tokens=*/1);
  if (!turn) return turn.error();
  std::string answer;
  auto st = (*turn)->Pump([&](const agent::StreamEvent& e) {
    if (e.type == "text_delta") answer += e.text;
    return true;
  });
  if (!st) return st.error();
  // Taken from the turn and not from the parameter, because Open fills in a discovered model on
  // its own copy.
  return TestAnswer{(*turn)->config().model, answer};
}

}  // namespace talvin::relay
