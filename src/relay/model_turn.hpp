// ModelTurn: one streamed turn of the configured model provider, from the relay's request to the relay's
// events.
//
// Open finds the model when none is set (the first one an OpenAI-compatible server lists, remembered per
// server), sends the provider's request and waits for its answer to begin. Pump then reads the answer,
// handing each translated event on as it arrives, and returns once the provider has ended its turn.
//
// Error texts (the API key never appears in them):
//   "cannot reach the model provider at BASE: CAUSE"      connection, DNS or TLS failure
//   "the model provider answered HTTP N: MESSAGE"          any status but 200 (MESSAGE from its error body)
//   "model provider error: MESSAGE"                        an error event in the middle of the answer
//   "the connection to the model provider broke: CAUSE"    the answer stopped with a transport failure
//   "the model provider's answer ended early"              the body ended before the provider's end mark
//   "no model is set and BASE lists none: ..."             model discovery failed
// A cancelled context or a stop hook's error is returned as it is (its kind kept).
// One ModelTurn belongs to one thread.
#pragma once

#include <memory>
#include <optional>

#include "base/context.hpp"
#include "base/result.hpp"
#include "relay/model_config.hpp"
#include "relay/provider_stream.hpp"
#include "relay/upstream.hpp"

namespace talvin::relay {

class ModelTurn {
 public:
  static base::Result<std::unique_ptr<ModelTurn>> Open(const base::Context& ctx, ModelConfig config,
                                                       const ChatInput& input,
                                                       std::optional<int> max_tokens = std::nullopt,
                                                       StopHook stop = {});

  // Streams the answer; Ok once the provider ended its turn. `emit` returning false stops the turn (Ok).
  base::Status Pump(const EventSink& emit);

  const ModelConfig& config() const { return config_; }

 private:
  ModelTurn(ModelConfig config, std::unique_ptr<Upstream> upstream);

  ModelConfig config_;
  std::unique_ptr<Upstream> upstream_;
  std::unique_ptr<ProviderStreamReader> reader_;
};

// A one-token request to the configured model: the model that answered and its text (possibly empty), or
// the error.
struct TestAnswer {
  std::string model;
  std::string text;
};
base::Result<TestAnswer> TestModel(const base::Context& ctx, const ModelConfig& config);

}  // namespace talvin::relay
