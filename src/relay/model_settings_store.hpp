// The Model settings as the local store keeps them: four texts in app_settings ("model.provider",
// "model.baseUrl", "model.model", "model.apiKey"), the API key encrypted with the installation key like a
// stored password. Stateless functions; any thread (the store serialises its own statements).
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"
#include "relay/model_config.hpp"
#include "store/local_db.hpp"

namespace talvin::relay {

// What is stored, the key decrypted. A key that cannot be decrypted (another installation's key file) is
// an error naming the setting, never its text.
base::Result<StoredModelSettings> LoadModelSettings(store::LocalDB& db, const std::string& crypto_key);

// Whether an API key is stored (without decrypting it).
base::Result<bool> HasStoredApiKey(store::LocalDB& db);

// Stores the settings in one step. `api_key`: nullopt keeps the stored key, an empty text removes it.
base::Status SaveModelSettings(store::LocalDB& db, const std::string& crypto_key, const std::string& provider,
                               const std::string& base_url, const std::string& model,
                               const std::optional<std::string>& api_key);

}  // namespace talvin::relay
