/*
 * Works out which provider, address, model and key to use from environment variables and stored
 * settings, and can ask a server over HTTP which models it has. ResolveConfigured settles the
 * provider first, because the provider decides which variable names, stored values and defaults
 * count for the other fields. ResolveModel goes to the network when that finds nothing, and
 * EnvironmentOverrides runs ResolveConfigured again to learn whose variables to report. Variables
 * are read through the Getenv passed in, and an empty one counts as unset. Nothing is kept between
 * calls.
 */
#include "relay/model_config.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/strings.hpp"
#include "relay/upstream.hpp"

namespace talvin::relay {
namespace {

// How long an Ollama that is not there may take to say so. A local server answers in milliseconds.
constexpr std::chrono::milliseconds kOllamaProbeTimeout{1500};

// Changes ASCII letters alone, so the result does not depend on the process locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TrimSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

struct ProviderVars {
  const char* base_url;
  const char* api_key;
};

ProviderVars VarsOf(Provider p) {
  return p == Provider::kOpenAI ? ProviderVars{"OPENAI_BASE_URL", "OPENAI_API_KEY"}
                                : ProviderVars{"ANTHROPIC_BASE_URL", "ANTHROPIC_API_KEY"};
}

// The first non-empty of the candidates.
std::string FirstSet(std::initializer_list<std::string> candidates) {
  for (const auto& c : candidates) {
    if (!c.empty()) return c;
  }
  return "";
}

}  // namespace

std::string_view ProviderName(Provider provider) {
  return provider == Provider::kOpenAI ? "openai" : "anthropic";
}

std::optional<Provider> ParseProvider(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower == "openai") return Provider::kOpenAI;
  if (lower == "anthropic") return Provider::kAnthropic;
  return std::nullopt;
}

std::string ProcessGetenv(const char* name) {
  const char* value = std::getenv(name);
  // A null pointer must not reach std::string's constructor, so an unset variable is turned into
  // an empty text here.
  return value ? value : "";
}

base::Result<std::optional<ModelConfig>> ResolveConfigured(const Getenv& getenv, const StoredModelSettings& stored) {
  std::optional<Provider> provider;
  std::string source;
  if (const std::string named = getenv("TALVIN_MODEL_PROVIDER"); !named.empty()) {
    provider = ParseProvider(named);
    // An unknown name ends the search with an error; falling through would let a misspelt name
    // silently pick another provider.
    if (!provider) {
      return base::Errorf("TALVIN_MODEL_PROVIDER: unknown model provider {} (want openai or anthropic)",
                          base::Quote(named));
    }
    source = "environment";
  } else if (!stored.provider.empty()) {
    // Looked at before the providers' own variables: with "anthropic" stored and OPENAI_API_KEY
    // set, the provider is Anthropic and VarsOf then leaves the OpenAI key unread.
    provider = ParseProvider(stored.provider);
    if (!provider) {
      return base::Errorf("stored model settings: unknown model provider {} (want openai or anthropic)",
                          base::Quote(stored.provider));
    }
    source = "settings";
  } else if (!getenv("TALVIN_MODEL_BASE_URL").empty() || !getenv("OPENAI_API_KEY").empty() ||
             !getenv("OPENAI_BASE_URL").empty()) {
    provider = Provider::kOpenAI;
    source = "environment";
  } else if (!getenv("ANTHROPIC_API_KEY").empty() || !getenv("ANTHROPIC_BASE_URL").empty()) {
    provider = Provider::kAnthropic;
    source = "environment";
  } else {
    // TALVIN_MODEL or TALVIN_MODEL_API_KEY alone names no provider, so such an environment ends up
    // here too.
    return std::optional<ModelConfig>();
  }

  // False when the stored provider is empty or unknown, as nullopt differs from the provider
  // chosen above. This keeps a key or address stored for one provider from being used with the
  // other.
  const bool stored_here = ParseProvider(stored.provider) == provider;
  const ProviderVars vars = VarsOf(*provider);
  ModelConfig config;
  config.provider = *provider;
  config.source = source;
  const std::string default_base = *provider == Provider::kOpenAI ? kOpenAIBaseURL : kAnthropicBaseURL;
  config.base_url = TrimSlashes(FirstSet({getenv("TALVIN_MODEL_BASE_URL"), getenv(vars.base_url),
                                          stored_here ? stored.base_url : "", default_base}));
  config.api_key = FirstSet({getenv("TALVIN_MODEL_API_KEY"), getenv(vars.api_key), stored_here ? stored.api_key : ""});
  config.model = FirstSet({getenv("TALVIN_MODEL"), stored_here ? stored.model : ""});
  if (config.model.empty()) {
    // OpenAI's own service and Anthropic get a default; another OpenAI-compatible server is asked which
    // models it has.
    if (*provider == Provider::kAnthropic) {
      config.model = kDefaultAnthropicModel;
    } else if (config.base_url == kOpenAIBaseURL) {
      config.model = kDefaultOpenAIModel;
    }
  }
  return std::optional<ModelConfig>(std::move(config));
}

base::Result<std::vector<std::string>> ListModels(const base::Context& ctx, const std::string& base_url,
                                                  const std::string& api_key) {
  HttpRequest req;
  req.method = "GET";
  req.url = TrimSlashes(base_url) + "/models";
  if (!api_key.empty()) req.headers.push_back("Authorization: Bearer " + api_key);
  // The short limit is for connecting; the request as a whole has its own, longer one. Both also
  // hold for the servers FindModel asks, not just for Ollama.
  req.connect_timeout = kOllamaProbeTimeout;
  req.timeout = std::chrono::seconds(15);
  auto up = Upstream::Open(ctx, req);
  if (!up) return up.error();
  auto body = (*up)->ReadAll(4 << 20);
  if (!body) return body.error();
  if ((*up)->status() != 200) return base::Errorf("{} answered HTTP {}", base::RedactURL(req.url), (*up)->status());
  // With exceptions off, malformed JSON gives a discarded value that is not an object, so it ends
  // in the error below. The contains check has to come before json["data"], because reading a
  // missing key of a const object is undefined.
  const auto json = nlohmann::json::parse(*body, nullptr, false);
  if (!json.is_object() || !json.contains("data") || !json["data"].is_array()) {
    return base::Errorf("{} did not answer a list of models", base::RedactURL(req.url));
  }
  std::vector<std::string> ids;
  for (const auto& m : json["data"]) {
    // Entries without a text "id" are skipped, so an empty list is a possible success that callers
    // must check for.
    if (m.is_object() && m.contains("id") && m["id"].is_string()) ids.push_back(m["id"].get<std::string>());
  }
  return ids;
}

base::Result<std::optional<ModelConfig>> ResolveModel(const base::Context& ctx, const Getenv& getenv,
                                                      const StoredModelSettings& stored,
                                                      const std::string& ollama_base_url) {
  auto configured = ResolveConfigured(getenv, stored);
  // Returns on an error as well as on a configuration found, so a misspelt provider name is
  // reported instead of being hidden by a running Ollama.
  if (!configured || *configured) return configured;
  auto models = ListModels(ctx, ollama_base_url, "");
  // A failed request is no error here: a computer without Ollama is an ordinary case and means
  // that nothing serves.
  if (!models || models->empty()) return std::optional<ModelConfig>();
  ModelConfig config;
  config.provider = Provider::kOpenAI;
  config.base_url = TrimSlashes(ollama_base_url);
  config.model = FirstSet({getenv("TALVIN_MODEL"), models->front()});
  config.source = "Ollama";
  return std::optional<ModelConfig>(std::move(config));
}

std::map<std::string, std::string> EnvironmentOverrides(const Getenv& getenv, const StoredModelSettings& stored) {
  std::map<std::string, std::string> out;
  // Records the first variable that is set, so the names must be listed in the order in which
  // ResolveConfigured prefers them. A field with none set gets no entry.
  auto note = [&](const std::string& field, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (!getenv(name).empty()) {
        out[field] = name;
        return;
      }
    }
  };
  note("provider", {"TALVIN_MODEL_PROVIDER"});
  // The provider's own variables count for the provider that will be used.
  Provider provider = Provider::kOpenAI;
  // An error or an empty result leaves the OpenAI names in place. With
  // TALVIN_MODEL_PROVIDER=anthropic and ANTHROPIC_API_KEY set, "apiKey" maps to
  // "ANTHROPIC_API_KEY".
  if (auto resolved = ResolveConfigured(getenv, stored); resolved && *resolved) provider = (*resolved)->provider;
  const ProviderVars vars = VarsOf(provider);
  note("baseUrl", {"TALVIN_MODEL_BASE_URL", vars.base_url});
  note("model", {"TALVIN_MODEL"});
  note("apiKey", {"TALVIN_MODEL_API_KEY", vars.api_key});
  return out;
}

}  // namespace talvin::relay
