// The relay stream's event parser: ParseStreamEvent against a reference built on nlohmann's DOM parser.
//
// Both must agree on whether the data line is an event, and on every member of the event: known keys
// match in any letter case, a later key wins, null leaves a member as it is, a value of the wrong kind (or
// an integer beyond 64 bits) rejects the event, and invalid UTF-8 reads as U+FFFD.
#include <array>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/proxy_wire.hpp"
#include "base/utf8.hpp"
#include "fuzz/check.hpp"

namespace {

using nlohmann::json;
using talvin::agent::StreamEvent;

enum class Kind { kText, kInteger };

// One event member as the reference sees it: its JSON key and a pointer to the member of the
// matching kind. The pointer for the other kind stays null, so code must look at kind before using
// either.
struct Field {
  std::string_view name;
  Kind kind;
  std::string StreamEvent::*text = nullptr;
  int64_t StreamEvent::*integer = nullptr;
};

// Drives the key lookup, the comparison and the UTF-8 check alike; an event member without a row
// here would count as an unknown key and go uncompared.
const std::array<Field, 10> kFields = {{
    {"type", Kind::kText, &StreamEvent::type},
    {"text", Kind::kText, &StreamEvent::text},
    {"toolCallId", Kind::kText, &StreamEvent::tool_call_id},
    {"toolName", Kind::kText, &StreamEvent::tool_name},
    {"inputDelta", Kind::kText, &StreamEvent::input_delta},
    {"toolInput", Kind::kText, &StreamEvent::tool_input},
    {"errorMessage", Kind::kText, &StreamEvent::error_message},
    {"inputTokens", Kind::kInteger, nullptr, &StreamEvent::input_tokens},
    {"outputTokens", Kind::kInteger, nullptr, &StreamEvent::output_tokens},
    {"contextWindow", Kind::kInteger, nullptr, &StreamEvent::context_window},
}};

// Folds ASCII letters only: toolcallid matches toolCallId, while bytes outside the letters must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const Field* Lookup(std::string_view key) {
  for (const Field& f : kFields) {
    if (EqualFold(f.name, key)) return &f;
  }
  return nullptr;
}

std::optional<StreamEvent> Reference(std::string_view data) {
  // The DOM parser treats invalid UTF-8 as a syntax error, so the text is repaired first to get
  // the U+FFFD reading instead of a rejection.
  const std::string text = talvin::base::ToValidUtf8(data);
  StreamEvent event;
  bool rejected = false;
  const Field* field = nullptr;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    using E = json::parse_event_t;
    // At depth 0 only an object or a bare null may stand; null leaves the event with its default
    // members.
    if (depth == 0 && (ev == E::array_start || (ev == E::value && !parsed.is_null()))) rejected = true;
    // Members of the outer object are reported at depth 1. Anything nested deeper belongs to a
    // value that is ignored or already rejected.
    if (depth != 1) return true;
    if (ev == E::key) {
      // An unknown key sets this to null, so its value, of whatever kind, is skipped by the
      // branches below.
      field = Lookup(parsed.get<std::string>());
    } else if (field != nullptr && (ev == E::object_start || ev == E::array_start)) {
      rejected = true;
    } else if (field != nullptr && ev == E::value && !parsed.is_null()) {
      if (field->kind == Kind::kText && parsed.is_string()) {
        event.*(field->text) = parsed.get<std::string>();
      } else if (field->kind == Kind::kInteger && parsed.is_number_integer() &&
                 (!parsed.is_number_unsigned() ||
                  parsed.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        // 9223372036854775807 is stored. 9223372036854775808 parses as unsigned but fails the
        // bound, and numbers beyond 64 bits or with a fraction parse as floating point, so they
        // reach the branch that rejects.
        event.*(field->integer) = parsed.get<int64_t>();
      } else {
        rejected = true;
      }
    }
    return true;
  };
  const json doc = json::parse(text, cb, /*allow_exceptions=*/false);
  if (doc.is_discarded() || rejected) return std::nullopt;
  return event;
}

bool Same(const StreamEvent& a, const StreamEvent& b) {
  for (const Field& f : kFields) {
    if (f.kind == Kind::kText ? a.*(f.text) != b.*(f.text) : a.*(f.integer) != b.*(f.integer)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = talvin::agent::ParseStreamEvent(text);
  const std::optional<StreamEvent> want = Reference(text);
  FUZZ_CHECK(got.ok() == want.has_value(), got.ok() ? "accepted, the reference rejects" : got.error().message());
  if (got) {
    FUZZ_CHECK(Same(*got, *want), "members differ");
    for (const Field& f : kFields) {
      if (f.kind == Kind::kText) FUZZ_CHECK(talvin::base::IsValidUtf8((*got).*(f.text)), f.name);
    }
  } else {
    FUZZ_CHECK(!got.error().message().empty(), "an empty error text");
  }
  return 0;
}
