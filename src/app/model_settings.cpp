// The bound operations of the Settings dialog's Model section, and the model resolution the in-process
// relay uses.
#include "app/app.hpp"
#include "base/format.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "relay/model_settings_store.hpp"
#include "relay/model_turn.hpp"

namespace talvin::app {

using base::Logf;

namespace {

// The input cleaned and checked: provider in lower case, base URL without trailing slashes.
base::Result<ModelSettingsInput> Checked(const ModelSettingsInput& in) {
  ModelSettingsInput out = in;
  out.provider = std::string(base::TrimSpace(in.provider));
  out.base_url = std::string(base::TrimSpace(in.base_url));
  out.model = std::string(base::TrimSpace(in.model));
  out.api_key = std::string(base::TrimSpace(in.api_key));
  // An empty provider is accepted and stays empty. Anything else must parse, and ProviderName's
  // spelling replaces the typed one, so one provider is not stored in several spellings.
  if (!out.provider.empty()) {
    auto provider = relay::ParseProvider(out.provider);
    if (!provider) return base::Errorf("unknown model provider {}: choose openai or anthropic", base::Quote(out.provider));
    out.provider = std::string(relay::ProviderName(*provider));
  }
  while (!out.base_url.empty() && out.base_url.back() == '/') out.base_url.pop_back();
  if (!out.base_url.empty() && !out.base_url.starts_with("http://") && !out.base_url.starts_with("https://")) {
    return base::Error("the base URL must begin with http:// or https://");
  }
  // The ends were trimmed above, so this looks for a line break inside the key.
  if (out.api_key.find_first_of("\r\n") != std::string::npos) return base::Error("the API key must be one line");
  return out;
}

}  // namespace

// No database gives empty settings instead of an error, so ResolveModel can still work from the
// environment alone.
base::Result<relay::StoredModelSettings> App::StoredModel() {
  if (!localDB) return relay::StoredModelSettings{};
  return relay::LoadModelSettings(*localDB, cryptoKey);
}

// Has three outcomes that callers must keep apart: an error, an empty optional when no model is
// configured, and a configuration. StartChat words its message by the first two.
base::Result<std::optional<relay::ModelConfig>> App::ResolveModel(const base::Context& ctx) {
  auto stored = StoredModel();
  if (!stored) return stored.error();
  return relay::ResolveModel(ctx, relay::ProcessGetenv, *stored);
}

base::Result<ModelSettingsView> App::GetModelSettings() {
  auto db = Store();
  if (!db) return db.error();
  Logf("[App] GetModelSettings");
  auto stored = StoredModel();
  ModelSettingsView view;
  view.relay = relay_ ? "embedded" : "external";
  if (!stored) {
    // A key that no longer decrypts (another installation's key file) still shows the other settings.
    Logf("[App] GetModelSettings: {}", stored.error());
    relay::StoredModelSettings fallback;
    // Reads the plain rows directly, past the decryption that failed. The fallback's api_key stays
    // empty.
    auto settings = (*db)->GetSettings("model.");
    if (!settings) return settings.error();
    auto get = [&](const char* k) { return settings->contains(k) ? settings->at(k) : std::string(); };
    fallback.provider = get("model.provider");
    fallback.base_url = get("model.baseUrl");
    fallback.model = get("model.model");
    // From here on `stored` holds a value on both paths, which the dereferences below rely on.
    stored = fallback;
  }
  view.provider = stored->provider;
  view.base_url = stored->base_url;
  view.model = stored->model;
  // Asked of the store and not taken from stored->api_key, which is empty on the fallback path
  // even when a key is saved.
  auto has_key = relay::HasStoredApiKey(**db);
  if (!has_key) return has_key.error();
  view.has_api_key = *has_key;
  view.overrides = relay::EnvironmentOverrides(relay::ProcessGetenv, *stored);
  // A failure here is not returned: `active` just stays empty and is written as null, so the
  // dialog still gets the other settings.
  if (auto active = relay::ResolveConfigured(relay::ProcessGetenv, *stored); active && *active) {
    view.active = ActiveModel{std::string(relay::ProviderName((*active)->provider)), (*active)->base_url,
                              (*active)->model, (*active)->source};
  }
  return view;
}

base::Status App::SaveModelSettings(const ModelSettingsInput& input) {
  auto db = Store();
  if (!db) return db.error();
  // Tested only after the log line, so refused input is logged too. The log shows the URL redacted
  // and just one word about the key.
  auto in = Checked(input);
  Logf("[App] SaveModelSettings: provider={} baseUrl={} model={} apiKey={}", input.provider,
       base::RedactURL(input.base_url),
       input.model, input.clear_api_key ? "cleared" : input.api_key.empty() ? "kept" : "replaced");
  if (!in) return in.error();
  // Three states for the store: no value keeps the saved key, "" removes it, and text replaces it.
  // clear_api_key is tested first, so it wins over a typed key.
  std::optional<std::string> key;
  if (in->clear_api_key) {
    key = "";
  } else if (!in->api_key.empty()) {
    key = in->api_key;
  }
  if (auto st = relay::SaveModelSettings(**db, cryptoKey, in->provider, in->base_url, in->model, key); !st) {
    Logf("[App] SaveModelSettings: {}", st.error());
    return st;
  }
  Logf("[App] SaveModelSettings: saved");
  return base::Ok();
}

base::Result<ModelTestResult> App::TestModelSettings(const ModelSettingsInput& input) {
  auto db = Store();
  if (!db) return db.error();
  auto in = Checked(input);
  Logf("[App] TestModelSettings: provider={} baseUrl={} model={}", input.provider, base::RedactURL(input.base_url),
       input.model);
  if (!in) return in.error();
  // The settings as they would be after saving: the typed key, or the stored one.
  relay::StoredModelSettings candidate{in->provider, in->base_url, in->model, in->api_key};
  // The stored key is loaded only when it is needed, so one that no longer decrypts does not stop
  // the test of a newly typed key.
  if (candidate.api_key.empty() && !in->clear_api_key) {
    auto stored = StoredModel();
    if (!stored) return stored.error();
    candidate.api_key = stored->api_key;
  }
  // One limit of 60 seconds covers both finding the model and asking it. It hangs below root_.ctx,
  // so cancelling that ends the test early; the exits below call cancel().
  auto ctx = base::WithTimeout(root_.ctx, std::chrono::seconds(60));
  // The process environment is passed in here as well, so the test can run with an overriding
  // variable instead of the typed value.
  auto config = relay::ResolveModel(ctx.ctx, relay::ProcessGetenv, candidate);
  if (!config) {
    ctx.cancel();
    return config.error();
  }
  if (!*config) {
    ctx.cancel();
    return base::Error(relay::kNoModelConfigured);
  }
  auto answer = relay::TestModel(ctx.ctx, **config);
  ctx.cancel();
  if (!answer) {
    Logf("[App] TestModelSettings: {}", answer.error());
    return answer.error();
  }
  Logf("[App] TestModelSettings: the model answered");
  // The provider comes from the resolved configuration, but the model name from the answer, since
  // the configured name may be empty.
  return ModelTestResult{std::string(relay::ProviderName((*config)->provider)), answer->model, answer->text};
}

// Writes one whole value and no key of its own, so the writer must stand where a value may come.
void WriteJson(base::JsonWriter& w, const ModelSettingsView& v) {
  w.BeginObject()
      .Member("provider", v.provider)
      .Member("baseUrl", v.base_url)
      .Member("model", v.model)
      .Member("hasApiKey", v.has_api_key);
  w.Key("overrides").BeginObject();
  for (const auto& [field, var] : v.overrides) w.Member(field, var);
  w.EndObject();
  // The key is written before the choice, so "active" is present in both cases, as an object or as
  // null.
  w.Key("active");
  if (v.active) {
    w.BeginObject()
        .Member("provider", v.active->provider)
        .Member("baseUrl", v.active->base_url)
        .Member("model", v.active->model)
        .Member("source", v.active->source)
        .EndObject();
  } else {
    w.Null();
  }
  w.Member("relay", v.relay);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ModelTestResult& r) {
  w.BeginObject().Member("provider", r.provider).Member("model", r.model).Member("answer", r.answer).EndObject();
}

}  // namespace talvin::app
