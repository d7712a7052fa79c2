// The records of the Model settings operations (model_settings.cpp): what the Settings dialog sends and
// what it gets back. The API key goes in only; nothing here ever carries it out.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json_writer.hpp"

namespace talvin::app {

// SaveModelSettings and TestModelSettings take this. An empty `apiKey` keeps the stored key unless
// `clearApiKey` is set, which removes it.
struct ModelSettingsInput {
  std::string provider;  // "", "openai" or "anthropic"
  std::string base_url;  // "" for the provider's default
  std::string model;     // "" for the default
  std::string api_key;
  bool clear_api_key = false;
};

// The model the relay would use now, and where its provider choice came from.
struct ActiveModel {
  std::string provider;
  std::string base_url;
  std::string model;  // empty: the first model the server lists
  std::string source;  // "environment", "settings" or "Ollama"
};

// GetModelSettings answers this. JSON: {"provider", "baseUrl", "model", "hasApiKey", "overrides",
// "active", "relay"}; `overrides` maps a field name ("provider", "baseUrl", "model", "apiKey") to the
// environment variable that overrides the stored value; `active` is null when no model is configured
// (Ollama is not asked here); `relay` is "embedded" when the app runs its own relay, else "external".
struct ModelSettingsView {
  std::string provider;
  std::string base_url;
  std::string model;
  bool has_api_key = false;
  std::map<std::string, std::string> overrides;
  std::optional<ActiveModel> active;
  std::string relay;
};

// TestModelSettings answers this: the model that answered and its (one-token) answer.
struct ModelTestResult {
  std::string provider;
  std::string model;
  std::string answer;
};

void WriteJson(base::JsonWriter& w, const ModelSettingsView& v);
void WriteJson(base::JsonWriter& w, const ModelTestResult& r);

}  // namespace talvin::app
