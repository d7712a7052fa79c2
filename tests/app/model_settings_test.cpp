// The Model settings operations and the relay that runs inside the application: settings stored with the
// key encrypted and never shown back, the one-token test, and whole chat turns reaching a fake provider
// through the in-process relay.
#include <sqlite3.h>

#include <cstdlib>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/app.hpp"
#include "app/recording_shell.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "relay/relay_support.hpp"
#include "support/model_environment.hpp"
#include "support/servers.hpp"
#include "support/temp_home.hpp"
#include "support/threaded_test.hpp"

namespace talvin::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using namespace talvin::relay::testing;
using namespace std::chrono_literals;
using talvin::testing::ModelEnvironment;

std::string Json(const ModelSettingsView& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  return w.text();
}

// Every value of the store's app_settings table, read straight from the file.
std::map<std::string, std::string> StoredRows(const std::string& db_path) {
  std::map<std::string, std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT key, value FROM app_settings", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

class ModelSettingsTest : public talvin::testing::TempHomeTest {
 protected:
  void Start(const std::map<std::string, std::string>& env = {}) {
    env_ = std::make_unique<ModelEnvironment>(env);
    app_.startup(&shell_);
    started_ = true;
    auto connections = app_.ListConnections();
    ASSERT_TRUE(connections && connections->size() == 1u);
    sample_id_ = connections->front().id;
  }
  void TearDown() override {
    if (started_) app_.shutdown();
    env_.reset();
  }

  agent::ChatRequest Request(const std::string& session, const std::string& question) const {
    return {.session_id = session, .connection_id = sample_id_, .messages = {{.role = "user", .text = question}}};
  }

  // The relay address the startup log announced.
  std::string RelayURL() const {
    for (const auto& line : log_.Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex(R"(proxy client ready \(url=(http://127\.0\.0\.1:\d+)\))"))) return m[1];
    }
    return "";
  }

  base::LogCapture log_;
  std::unique_ptr<ModelEnvironment> env_;
  RecordingShell shell_;
  App app_;
  int64_t sample_id_ = 0;
  bool started_ = false;
};

TEST_F(ModelSettingsTest, SavedSettingsComeBackWithoutTheKeyWhichIsStoredEncrypted) {
  Start();
  auto empty = app_.GetModelSettings();
  ASSERT_TRUE(empty);
  EXPECT_EQ(Json(*empty),
            R"({"provider":"","baseUrl":"","model":"","hasApiKey":false,"overrides":{},"active":null,"relay":"embedded"})");

  const std::string secret = "sk-live-0123456789-very-secret";
  ASSERT_TRUE(app_.SaveModelSettings({.provider = "OpenAI", .base_url = " http://gpu-box:8000/v1/ ", .model = "qwen2.5",
                                      .api_key = secret}));
  auto saved = app_.GetModelSettings();
  ASSERT_TRUE(saved);
  EXPECT_EQ(Json(*saved),
            R"({"provider":"openai","baseUrl":"http://gpu-box:8000/v1","model":"qwen2.5","hasApiKey":true,"overrides":{},)"
            R"("active":{"provider":"openai","baseUrl":"http://gpu-box:8000/v1","model":"qwen2.5","source":"settings"},)"
            R"("relay":"embedded"})");
  // On disk the key is sealed like a stored password, and the log never shows it.
  const auto rows = StoredRows(home_.DataDir() + "/talvin.db");
  ASSERT_TRUE(rows.contains("model.apiKey"));
  EXPECT_THAT(rows.at("model.apiKey"), ::testing::MatchesRegex("[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+"));
  for (const auto& [k, v] : rows) EXPECT_THAT(v, Not(HasSubstr("very-secret"))) << k;
  for (const auto& line : log_.Lines()) EXPECT_THAT(line, Not(HasSubstr("very-secret")));

  // Saving without a key keeps the stored one; clearing removes it.
  ASSERT_TRUE(app_.SaveModelSettings({.provider = "openai", .model = "llama3"}));
  EXPECT_TRUE(app_.GetModelSettings()->has_api_key);
  EXPECT_EQ(app_.GetModelSettings()->base_url, "");
  ASSERT_TRUE(app_.SaveModelSettings({.provider = "openai", .clear_api_key = true}));
  EXPECT_FALSE(app_.GetModelSettings()->has_api_key);
  EXPECT_FALSE(StoredRows(home_.DataDir() + "/talvin.db").contains("model.apiKey"));
}

TEST_F(ModelSettingsTest, BadInputIsRefusedAndChangesNothing) {
  Start();
  ASSERT_TRUE(app_.SaveModelSettings({.provider = "anthropic", .model = "claude-x", .api_key = "sk-a"}));
  struct Case {
    ModelSettingsInput input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.provider = "gemini"}, "unknown model provider \"gemini\": choose openai or anthropic"},
      {{.provider = "openai", .base_url = "ftp://x"}, "the base URL must begin with http:// or https://"},
      {{.provider = "openai", .base_url = "localhost:11434"}, "the base URL must begin with http:// or https://"},
      {{.provider = "openai", .api_key = "sk\nInjected: header"}, "the API key must be one line"},
  };
  for (const auto& c : cases) {
    auto st = app_.SaveModelSettings(c.input);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  auto kept = app_.GetModelSettings();
  EXPECT_EQ(kept->provider, "anthropic");
  EXPECT_EQ(kept->model, "claude-x");
  EXPECT_TRUE(kept->has_api_key);
}

TEST_F(ModelSettingsTest, TheEnvironmentOverridesAndTheDialogIsToldWhich) {
  Start({{"ANTHROPIC_API_KEY", "sk-env"}, {"TALVIN_MODEL", "claude-env"}});
  ASSERT_TRUE(app_.SaveModelSettings({.provider = "anthropic", .model = "claude-stored", .api_key = "sk-stored"}));
  auto view = app_.GetModelSettings();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->model, "claude-stored");
  EXPECT_EQ(view->overrides, (std::map<std::string, std::string>{{"apiKey", "ANTHROPIC_API_KEY"}, {"model", "TALVIN_MODEL"}}));
  ASSERT_TRUE(view->active);
  EXPECT_EQ(view->active->model, "claude-env");
}

TEST_F(ModelSettingsTest, TheTestRunsOneTokenAgainstWhatTheDialogHolds) {
  ScriptedRelay fake({OpenAITurn({OpenAIChunk({{"content", "ok"}}), "data: [DONE]"}),
                      RelayTurn::Status(401, R"({"error":{"message":"Incorrect API key provided"}})")});
  PlayProvider(fake, relay::Provider::kOpenAI);
  Start();
  // The typed key is used before it is saved...
  auto answer = app_.TestModelSettings({.provider = "openai", .base_url = fake.url() + "/v1", .model = "m",
                                        .api_key = "sk-typed-123"});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->answer, "ok");
  EXPECT_EQ(answer->model, "m");
  EXPECT_EQ(fake.Requests().at(0).Header("Authorization"), "Bearer sk-typed-123");
  EXPECT_EQ(fake.Requests().at(0).json["max_tokens"], 1);
  // ...and the provider's refusal is the operation's error.
  auto refused = app_.TestModelSettings({.provider = "openai", .base_url = fake.url() + "/v1", .model = "m"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the model provider answered HTTP 401: Incorrect API key provided");
  EXPECT_FALSE(app_.GetModelSettings()->has_api_key) << "testing saves nothing";
}

THREADED_TEST_F(ModelSettingsTest, CredentialsInTheBaseURLStayOutOfTheLogAndTheErrors) {
  Start();
  const std::string port = std::to_string(talvin::testing::ClosedLoopbackPort());
  const std::string typed = "http://alice:pw-in-url-0123@127.0.0.1:" + port + "/v1?key=query-key-4567&api-version=1";
  const std::string shown = "http://alice:xxxxx@127.0.0.1:" + port + "/v1?key=xxxxx&api-version=1";

  ASSERT_TRUE(app_.SaveModelSettings({.provider = "openai", .base_url = typed, .model = "m"}));
  EXPECT_TRUE(log_.Has("[App] SaveModelSettings: provider=openai baseUrl=" + shown + " model=m apiKey=kept"));

  auto tested = app_.TestModelSettings({.provider = "openai", .base_url = typed, .model = "m"});
  ASSERT_FALSE(tested);
  EXPECT_THAT(tested.error().message(), ::testing::StartsWith("cannot reach the model provider at " + shown + ": "));
  EXPECT_TRUE(log_.Has("[App] TestModelSettings: provider=openai baseUrl=" + shown + " model=m"));

  // A chat turn through the relay inside the app: its request line and the chat's error.
  app_.StartChat(Request("s1", "hello?"));
  ASSERT_TRUE(shell_.WaitFor("s1", "chat:error"));
  const std::string chat_error = shell_.Last("s1", "chat:error").payload["message"];
  EXPECT_THAT(chat_error, HasSubstr("cannot reach the model provider at " + shown + ": "));
  EXPECT_TRUE(log_.Contains("provider=openai model=m url=" + shown)) << fmt::format("{}", fmt::join(log_.Lines(), "\n"));

  for (const auto& line : log_.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("pw-in-url")));
    EXPECT_THAT(line, Not(HasSubstr("query-key")));
  }
  EXPECT_THAT(chat_error, Not(HasSubstr("pw-in-url")));
}

THREADED_TEST_F(ModelSettingsTest, WithoutAModelTheChatSaysHowToConfigureOneAndSavedSettingsWorkAtOnce) {
  ScriptedRelay fake({OpenAITurn({OpenAIChunk({{"content", "Hello from the model."}}), OpenAIUsage(30, 4), "data: [DONE]"})});
  PlayProvider(fake, relay::Provider::kOpenAI);
  Start();
  EXPECT_TRUE(log_.Has("[App] startup: model relay running in-process (no model configured yet)"));

  app_.StartChat(Request("s1", "hello?"));
  ASSERT_TRUE(shell_.WaitFor("s1", "chat:error"));
  EXPECT_EQ(shell_.Last("s1", "chat:error").payload["message"], relay::kNoModelConfigured);

  // Saving settings needs no restart: the next turn reaches the model through the relay inside the app.
  ASSERT_TRUE(app_.SaveModelSettings({.provider = "openai", .base_url = fake.url() + "/v1", .model = "local-model",
                                      .api_key = "sk-saved-key"}));
  app_.StartChat(Request("s2", "hello?"));
  ASSERT_TRUE(shell_.WaitFor("s2", "chat:done"));
  EXPECT_EQ(shell_.Names("s2"), (std::vector<std::string>{"chat:text_delta", "chat:usage", "chat:done"}));
  EXPECT_EQ(shell_.Last("s2", "chat:text_delta").payload["text"], "Hello from the model.");
  EXPECT_EQ(fake.Requests().at(0).Header("Authorization"), "Bearer sk-saved-key");
  EXPECT_EQ(fake.Requests().at(0).json["model"], "local-model");
}

THREADED_TEST_F(ModelSettingsTest, TheInProcessRelayListensOnLoopbackAndAnswersOnlyTheApp) {
  ScriptedRelay fake;
  PlayProvider(fake, relay::Provider::kOpenAI);
  Start({{"OPENAI_API_KEY", "sk-env-key"}, {"OPENAI_BASE_URL", fake.url() + "/v1"}, {"TALVIN_MODEL", "m"}});
  EXPECT_TRUE(log_.Has("[App] startup: model relay running in-process (provider=openai model=m from environment)"));
  const std::string url = RelayURL();
  ASSERT_FALSE(url.empty());
  // Another program on this machine cannot spend the user's key through it.
  httplib::Client other(url);
  auto res = other.Post("/v1/chat", R"({"messages":[{"role":"user","text":"hi"}]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(fake.RequestCount(), 0u);
  for (const auto& line : log_.Lines()) EXPECT_THAT(line, Not(HasSubstr("sk-env-key")));
}

}  // namespace
}  // namespace talvin::app
