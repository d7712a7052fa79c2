// splitConcatenatedJSON, the splitter of tool input that holds several JSON objects back to back.
//
// Two checks. Any text: the result is never empty; it is the trimmed text alone, or pieces that each end
// with "}" (the first also begins with "{"), appear in the text in order without overlapping, and are
// separated only by white space; what follows the last piece holds no complete object. And a round trip: when the input is a JSON array of
// objects, those objects written one after another (with white space the input chooses between them) split
// back into exactly those objects.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/proxy_client.hpp"
#include "base/strings.hpp"
#include "fuzz/check.hpp"

namespace {

using nlohmann::json;

void CheckShape(std::string_view text) {
  const std::vector<std::string> pieces = talvin::agent::splitConcatenatedJSON(text);
  FUZZ_CHECK(!pieces.empty(), "no piece at all");
  const std::string_view trimmed = talvin::base::TrimSpace(text);
  if (pieces.size() == 1 && pieces[0] == trimmed) return;
  FUZZ_CHECK(pieces[0].starts_with("{"), "first piece:", pieces[0]);
  size_t pos = 0;
  for (const std::string& p : pieces) {
    FUZZ_CHECK(p.size() >= 2 && p.back() == '}', "piece does not end an object:", p);
    const size_t at = trimmed.find(p, pos);
    FUZZ_CHECK(at != std::string_view::npos, "piece not in the text:", p);
    FUZZ_CHECK(talvin::base::TrimSpace(trimmed.substr(pos, at - pos)).empty(), "text between pieces:", p);
    pos = at + p.size();
  }
  // The rest completes no object: splitting it on its own finds none.
  const std::string_view rest = talvin::base::TrimSpace(trimmed.substr(pos));
  if (!rest.empty()) {
    const std::vector<std::string> again = talvin::agent::splitConcatenatedJSON(rest);
    FUZZ_CHECK(again.size() == 1 && again[0] == rest, "a complete object was dropped after the pieces");
  }
}

void CheckRoundTrip(std::string_view text) {
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array() || doc.empty()) return;
  std::vector<std::string> objects;
  for (const json& item : doc) {
    if (!item.is_object()) return;
    objects.push_back(item.dump());
  }
  // The gaps come from the input's own length, so runs vary without another fuzzed field.
  static constexpr std::string_view kGaps[] = {"", " ", "\n", "\r\n", "\t \n"};
  std::string joined;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (i > 0) joined += kGaps[(text.size() + i) % std::size(kGaps)];
    joined += objects[i];
  }
  const std::vector<std::string> pieces = talvin::agent::splitConcatenatedJSON(joined);
  FUZZ_CHECK(pieces == objects, "objects did not split back:", joined);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckShape(text);
  CheckRoundTrip(text);
  return 0;
}
