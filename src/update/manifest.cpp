/*
 * Fetches the update manifest and turns it into a checked structure. The HTTP sink first refuses a
 * wrong status, then gathers the body in memory up to a limit, and parsing starts once the
 * transfer has succeeded. Faults come back as results, and a half-filled structure is dropped on
 * failure.
 */
#include "update/manifest.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "update/http_get.hpp"

namespace talvin::update {

namespace {

// 1 << 20 is 1,048,576 bytes; a body of exactly that size still passes.
constexpr size_t kMaxManifestBytes = 1 << 20;

// A JSON object of texts, or absent/null. Anything else is a decoding failure.
base::Status ReadTextMap(const nlohmann::json& doc, const char* key, std::map<std::string, std::string>& out) {
  auto it = doc.find(key);
  // An absent map is left empty here; the missing platform key is reported later, when an update
  // is prepared.
  if (it == doc.end() || it->is_null()) return base::Ok();
  if (!it->is_object()) return base::Errorf("manifest: {} is not an object", key);
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return base::Errorf("manifest: {}[{}] is not a text", key, k);
    out[k] = v.get<std::string>();
  }
  return base::Ok();
}

}  // namespace

base::Result<updateManifest> ParseManifest(std::string_view body) {
  // The final false turns off exceptions, so malformed text yields a discarded value for the next
  // line to catch.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::Error("manifest: not a JSON document");
  if (!doc.is_object()) return base::Error("manifest: not a JSON object");
  updateManifest m;
  if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return base::Error("manifest: version is not a text");
    m.version = it->get<std::string>();
  }
  if (auto st = ReadTextMap(doc, "sha256", m.sha256); !st) return st.error();
  if (auto st = ReadTextMap(doc, "signature", m.signature); !st) return st.error();
  // Covers an absent, null or empty version alike, as each leaves the field empty.
  if (m.version.empty()) return base::Error("empty version in manifest");
  return m;
}

base::Result<updateManifest> fetchUpdateManifest(const std::string& url, const std::atomic<bool>* stop) {
  std::string body;
  HttpSink sink{
      [](long status) -> base::Status {
        if (status != 200) return base::Errorf("server returned HTTP {}", status);
        return base::Ok();
      },
      [&body](std::string_view chunk) -> base::Status {
        // Checked before appending, so the buffer does not outgrow the limit even when one chunk
        // is large.
        if (body.size() + chunk.size() > kMaxManifestBytes) return base::Error("manifest larger than 1 MiB");
        body.append(chunk);
        return base::Ok();
      }};
  if (auto st = HttpGet(url, std::chrono::seconds(10), {"Cache-Control: no-cache"}, sink, stop); !st) {
    return st.error();
  }
  return ParseManifest(body);
}

}  // namespace talvin::update
