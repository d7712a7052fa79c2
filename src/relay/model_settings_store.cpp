/*
 * Moves the model settings between the local store's key-value texts and StoredModelSettings. The
 * API key is encrypted on the way in and decrypted on the way out, so both directions need the
 * same crypto_key; the other three texts are stored as given. Asking whether a key exists needs no
 * crypto_key.
 */
#include "relay/model_settings_store.hpp"

#include <map>

#include "crypto/password_cipher.hpp"

namespace talvin::relay {
namespace {

constexpr char kPrefix[] = "model.";
constexpr char kProvider[] = "model.provider";
constexpr char kBaseURL[] = "model.baseUrl";
constexpr char kModel[] = "model.model";
constexpr char kApiKey[] = "model.apiKey";

std::string Get(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

}  // namespace

base::Result<StoredModelSettings> LoadModelSettings(store::LocalDB& db, const std::string& crypto_key) {
  auto stored = db.GetSettings(kPrefix);
  if (!stored) return base::Wrap("read model settings", stored.error());
  StoredModelSettings s;
  s.provider = Get(*stored, kProvider);
  s.base_url = Get(*stored, kBaseURL);
  s.model = Get(*stored, kModel);
  // No stored key is not an error: api_key stays empty and nothing is decrypted.
  if (const std::string sealed = Get(*stored, kApiKey); !sealed.empty()) {
    auto key = crypto::Decrypt(sealed, crypto_key);
    if (!key) return base::Wrap("decrypt the stored API key", key.error());
    s.api_key = std::move(*key);
  }
  return s;
}

base::Result<bool> HasStoredApiKey(store::LocalDB& db) {
  auto stored = db.GetSettings(kApiKey);
  if (!stored) return base::Wrap("read model settings", stored.error());
  return !Get(*stored, kApiKey).empty();
}

base::Status SaveModelSettings(store::LocalDB& db, const std::string& crypto_key, const std::string& provider,
                               const std::string& base_url, const std::string& model,
                               const std::optional<std::string>& api_key) {
  std::map<std::string, std::optional<std::string>> values;
  // An empty text becomes nullopt, which asks the store to remove the setting, so Load later reads
  // it as empty again.
  auto put = [&](const char* key, const std::string& value) {
    values[key] = value.empty() ? std::nullopt : std::optional<std::string>(value);
  };
  put(kProvider, provider);
  put(kBaseURL, base_url);
  put(kModel, model);
  // With nullopt the map gets no entry for the key, which leaves the stored one as it is.
  if (api_key) {
    if (api_key->empty()) {
      values[kApiKey] = std::nullopt;
    } else {
      auto sealed = crypto::Encrypt(*api_key, crypto_key);
      // Encryption comes before the single PutSettings call, so a failure here leaves all the
      // stored settings unchanged.
      if (!sealed) return base::Wrap("encrypt the API key", sealed.error());
      values[kApiKey] = std::move(*sealed);
    }
  }
  if (auto st = db.PutSettings(values); !st) return base::Wrap("save model settings", st.error());
  return base::Ok();
}

}  // namespace talvin::relay
