// Which model the relay uses: the environment, the stored settings, the provider's own variables and an
// Ollama on its default port, in that order of precedence.
#include "relay/model_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/relay_support.hpp"
#include <httplib.h>

#include "support/servers.hpp"

namespace talvin::relay::testing {
namespace {

using Env = std::map<std::string, std::string>;

Getenv From(const Env& env) {
  return [env](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// "provider base model key source", or "none", or the error text.
std::string Resolved(const Env& env, const StoredModelSettings& stored) {
  auto r = ResolveConfigured(From(env), stored);
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  const ModelConfig& c = **r;
  return fmt::format("{} {} {} {} {}", ProviderName(c.provider), c.base_url, c.model.empty() ? "-" : c.model,
                     c.api_key.empty() ? "-" : c.api_key, c.source);
}

TEST(ModelConfigTest, PrecedenceOfEnvironmentProviderVariablesAndStoredSettings) {
  const StoredModelSettings none;
  const StoredModelSettings stored_anthropic{"anthropic", "", "claude-stored", "sk-stored"};
  const StoredModelSettings stored_local{"openai", "http://gpu-box:8000/v1/", "", ""};
  struct Case {
    Env env;
    StoredModelSettings stored;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, none, "none"},
      {{{"OPENAI_API_KEY", "sk-o"}}, none, "openai https://api.openai.com/v1 gpt-4o-mini sk-o environment"},
      {{{"ANTHROPIC_API_KEY", "sk-a"}}, none, "anthropic https://api.anthropic.com claude-sonnet-4-5 sk-a environment"},
      // Both keys set: the OpenAI-compatible one is taken first.
      {{{"ANTHROPIC_API_KEY", "sk-a"}, {"OPENAI_API_KEY", "sk-o"}}, none,
       "openai https://api.openai.com/v1 gpt-4o-mini sk-o environment"},
      // A compatible server named by its own variable: its model is asked from the server.
      {{{"OPENAI_BASE_URL", "http://localhost:1234/v1"}}, none, "openai http://localhost:1234/v1 - - environment"},
      // Talvin's own variables win over the provider's.
      {{{"TALVIN_MODEL_PROVIDER", "Anthropic"}, {"TALVIN_MODEL_API_KEY", "sk-t"}, {"ANTHROPIC_API_KEY", "sk-a"},
        {"TALVIN_MODEL", "claude-x"}, {"TALVIN_MODEL_BASE_URL", "https://gw.example/"}},
       none, "anthropic https://gw.example claude-x sk-t environment"},
      // Stored settings serve where the environment is silent...
      {{}, stored_anthropic, "anthropic https://api.anthropic.com claude-stored sk-stored settings"},
      {{}, stored_local, "openai http://gpu-box:8000/v1 - - settings"},
      // ...and the environment overrides them field by field.
      {{{"ANTHROPIC_API_KEY", "sk-env"}, {"TALVIN_MODEL", "claude-env"}}, stored_anthropic,
       "anthropic https://api.anthropic.com claude-env sk-env settings"},
      // An ambient key of the other provider does not replace the provider the user chose.
      {{{"OPENAI_API_KEY", "sk-o"}}, stored_anthropic,
       "anthropic https://api.anthropic.com claude-stored sk-stored settings"},
      // TALVIN_MODEL_PROVIDER names another provider than the stored one: nothing stored for it is used.
      {{{"TALVIN_MODEL_PROVIDER", "openai"}}, stored_anthropic, "openai https://api.openai.com/v1 gpt-4o-mini - environment"},
      {{{"TALVIN_MODEL_PROVIDER", "gemini"}}, none,
       "error: TALVIN_MODEL_PROVIDER: unknown model provider \"gemini\" (want openai or anthropic)"},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
    EXPECT_EQ(Resolved(c.env, c.stored), c.want) << env;
  }
}

TEST(ModelConfigTest, OllamaOnItsPortServesLastWithTheFirstModelItLists) {
  // A small HTTP server plays Ollama's list of models.
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  server.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"object":"list","data":[{"id":"llama3.2:latest","object":"model"},{"id":"qwen2.5:7b"}]})",
                    "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";

  auto found = ResolveModel(base::Context::Background(), From({}), {}, base);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->base_url, base);
  EXPECT_EQ((*found)->model, "llama3.2:latest");
  EXPECT_EQ((*found)->source, "Ollama");
  auto chosen = ResolveModel(base::Context::Background(), From({{"TALVIN_MODEL", "qwen2.5:7b"}}), {}, base);
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ((*chosen)->model, "qwen2.5:7b");
  // Something configured is never overridden by a running Ollama.
  auto keyed = ResolveModel(base::Context::Background(), From({{"OPENAI_API_KEY", "sk"}}), {}, base);
  ASSERT_TRUE(keyed && *keyed);
  EXPECT_EQ((*keyed)->base_url, kOpenAIBaseURL);
  server.stop();
  serving.join();

  // Nothing listening: nothing configured.
  const std::string closed = "http://127.0.0.1:" + std::to_string(talvin::testing::ClosedLoopbackPort()) + "/v1";
  auto nothing = ResolveModel(base::Context::Background(), From({}), {}, closed);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST(ModelConfigTest, TheSettingsDialogLearnsWhichVariablesOverrideIt) {
  const StoredModelSettings stored{"anthropic", "", "m", "k"};
  const auto overrides = EnvironmentOverrides(From({{"ANTHROPIC_API_KEY", "x"}, {"OPENAI_BASE_URL", "y"}}), stored);
  EXPECT_EQ(overrides, (std::map<std::string, std::string>{{"apiKey", "ANTHROPIC_API_KEY"}}));
  const auto all = EnvironmentOverrides(
      From({{"TALVIN_MODEL_PROVIDER", "openai"}, {"OPENAI_BASE_URL", "y"}, {"TALVIN_MODEL", "z"},
            {"TALVIN_MODEL_API_KEY", "k"}}),
      stored);
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"apiKey", "TALVIN_MODEL_API_KEY"},
                                                      {"baseUrl", "OPENAI_BASE_URL"},
                                                      {"model", "TALVIN_MODEL"},
                                                      {"provider", "TALVIN_MODEL_PROVIDER"}}));
}

}  // namespace
}  // namespace talvin::relay::testing
