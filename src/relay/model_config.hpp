// Which model the relay talks to: the provider, its base URL, the model name and the API key, resolved from
// the environment and from what the Model settings stored.
//
// For each setting the first of these that is set wins: TALVIN_MODEL_PROVIDER, TALVIN_MODEL_BASE_URL,
// TALVIN_MODEL and TALVIN_MODEL_API_KEY; then the provider's own variables (OPENAI_BASE_URL and
// OPENAI_API_KEY, or ANTHROPIC_BASE_URL and ANTHROPIC_API_KEY); then the stored settings (only those stored
// for the same provider); then the provider's defaults. Without TALVIN_MODEL_PROVIDER the provider is the
// stored one, else the one whose variables are set (OpenAI-compatible first; TALVIN_MODEL_BASE_URL alone also
// means OpenAI-compatible). With none of these, an Ollama answering on its default address serves, with
// TALVIN_MODEL or the first model it lists.
//
// Stateless functions; any thread. The API key never appears in a log line or an error text from here.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/result.hpp"

namespace talvin::relay {

enum class Provider { kOpenAI, kAnthropic };

// "openai" or "anthropic".
std::string_view ProviderName(Provider provider);
// The provider named by `text` (letter case ignored); nullopt for anything else.
std::optional<Provider> ParseProvider(std::string_view text);

inline constexpr char kOpenAIBaseURL[] = "https://api.openai.com/v1";
inline constexpr char kAnthropicBaseURL[] = "https://api.anthropic.com";
inline constexpr char kOllamaBaseURL[] = "http://127.0.0.1:11434/v1";
inline constexpr char kDefaultOpenAIModel[] = "gpt-4o-mini";
inline constexpr char kDefaultAnthropicModel[] = "claude-sonnet-4-5";

// The chat's error when no model is configured: one sentence saying how to configure one.
inline constexpr char kNoModelConfigured[] =
    "No AI model is configured: set OPENAI_API_KEY or ANTHROPIC_API_KEY, start Ollama on this computer, or "
    "choose a model in the Model section of Settings.";

struct ModelConfig {
  Provider provider = Provider::kOpenAI;
  std::string base_url;  // without a trailing slash
  // Empty for an OpenAI-compatible server other than OpenAI's when none was given: the relay then uses the
  // first model the server lists.
  std::string model;
  std::string api_key;  // may be empty (local servers)
  std::string source;   // "environment", "settings" or "Ollama": where the provider choice came from
};

// The Model settings as stored, with the API key already decrypted. An empty provider means none stored.
struct StoredModelSettings {
  std::string provider;
  std::string base_url;
  std::string model;
  std::string api_key;
};

// Reads an environment variable; empty when unset.
using Getenv = std::function<std::string(const char* name)>;
std::string ProcessGetenv(const char* name);

// The configuration from the environment and the stored settings alone (no network). nullopt when neither
// names a provider; an error for an unknown provider name.
base::Result<std::optional<ModelConfig>> ResolveConfigured(const Getenv& getenv, const StoredModelSettings& stored);

// Asks an OpenAI-compatible server for its models (GET {base_url}/models) and returns their identifiers in
// the order listed. `api_key` goes as a bearer token when not empty.
base::Result<std::vector<std::string>> ListModels(const base::Context& ctx, const std::string& base_url,
                                                  const std::string& api_key);

// ResolveConfigured, and when that finds nothing, an Ollama at `ollama_base_url` that lists at least one
// model (asked with a short time-out). nullopt when nothing serves.
base::Result<std::optional<ModelConfig>> ResolveModel(const base::Context& ctx, const Getenv& getenv,
                                                      const StoredModelSettings& stored,
                                                      const std::string& ollama_base_url = kOllamaBaseURL);

// The settings names and what they hold, for the Settings dialog: for each of "provider", "baseUrl", "model"
// and "apiKey", the environment variable that overrides the stored value, if one is set.
std::map<std::string, std::string> EnvironmentOverrides(const Getenv& getenv, const StoredModelSettings& stored);

}  // namespace talvin::relay
