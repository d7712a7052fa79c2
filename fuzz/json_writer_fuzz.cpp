// The JSON writer: whatever it writes must parse back, with nlohmann/json, to the value it was given.
//
// The first byte picks the check:
// - a JSON document (the rest of the input) parsed by nlohmann and written with JsonWriter::Json;
// - arbitrary bytes as a string, which must read back as the same text with invalid UTF-8 as U+FFFD;
// - eight bytes as a double (and four as a float), which must read back as the same number, or fail
//   cleanly when it is NaN or infinite;
// - a document built call by call (objects, arrays, keys, strings, integers, doubles), compared with the
//   same document built as an nlohmann value.
// In every case the text must not hold "<", ">", "&", U+2028 or U+2029 as they are.
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "fuzz/check.hpp"

namespace {

using talvin::base::JsonWriter;
using talvin::fuzz::Input;
using nlohmann::json;
using nlohmann::ordered_json;

void CheckEscaped(const std::string& text) {
  FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos, text);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos,
             text);
  FUZZ_CHECK(talvin::base::IsValidUtf8(text), text);
}

json ParseBack(const std::string& text) {
  json back = json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!back.is_discarded(), "written text does not parse:", text);
  return back;
}

// Numbers compare by value: the writer may turn 1.0 into 1, which nlohmann reads back as an integer.
bool SameValue(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      // One of them is signed: equal only when both are the same non-negative value.
      if (a.get<int64_t>() < 0 || b.get<int64_t>() < 0) return false;
      return a.get<uint64_t>() == b.get<uint64_t>();
    }
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key() || !SameValue(it.value(), jt.value())) return false;
    }
    return true;
  }
  return a == b;
}

void CheckDocument(std::string_view text) {
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return;
  JsonWriter w;
  w.Json(value);
  auto written = std::move(w).Finish();
  // nlohmann reads no NaN or infinity, but a number too large for a double reads as infinity.
  bool has_infinity = false;
  std::vector<const json*> stack{&value};
  while (!stack.empty()) {
    const json* v = stack.back();
    stack.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) has_infinity = true;
    if (v->is_structured()) {
      for (const auto& item : *v) stack.push_back(&item);
    }
  }
  if (has_infinity) {
    FUZZ_CHECK(!written, "an infinite number was written");
    return;
  }
  FUZZ_CHECK(written.ok(), "writing a parsed document failed:", written.error().message());
  CheckEscaped(*written);
  FUZZ_CHECK(SameValue(ParseBack(*written), value), std::string(text), "->", *written);
}

void CheckString(std::string_view bytes) {
  const std::string quoted = JsonWriter::QuoteString(bytes);
  CheckEscaped(quoted);
  const json back = ParseBack(quoted);
  FUZZ_CHECK(back.is_string(), quoted);
  FUZZ_CHECK(back.get<std::string>() == talvin::base::ToValidUtf8(bytes), quoted);
}

void CheckNumber(Input& in) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | in.Byte();
  const double d = std::bit_cast<double>(bits);
  const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
  const struct {
    double value;
    int bits;
  } cases[] = {{d, 64}, {static_cast<double>(f), 32}};
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.value, c.bits);
    auto written = std::move(w).Finish();
    if (!std::isfinite(c.value)) {
      FUZZ_CHECK(!written, "NaN or infinity written as a number");
      continue;
    }
    FUZZ_CHECK(written.ok(), written.error().message());
    const json back = ParseBack(*written);
    FUZZ_CHECK(back.is_number(), *written);
    const double read = back.get<double>();
    if (c.bits == 32) {
      FUZZ_CHECK(static_cast<float>(read) == static_cast<float>(c.value), *written);
    } else {
      FUZZ_CHECK(read == c.value, *written);
    }
    // Shortest form: no needless trailing zeros in the digits.
    FUZZ_CHECK(written->find(".0e") == std::string::npos && !written->ends_with(".0"), *written);
  }
}

// Builds one document through the writer's calls and the same one as an ordered nlohmann value.
class Builder {
 public:
  explicit Builder(Input& in) : in_(in) {}

  ordered_json Value(int depth) {
    switch (in_.Byte() % (depth < 8 ? 9 : 7)) {
      case 0: w_.Null(); return nullptr;
      case 1: {
        const bool b = in_.Byte() & 1;
        w_.Bool(b);
        return b;
      }
      case 2: {
        int64_t v = 0;
        for (int i = 0; i < 8; ++i) v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8 | in_.Byte());
        w_.Int(v);
        return v;
      }
      case 3: {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | in_.Byte();
        w_.Uint(v);
        return v;
      }
      case 4: {
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | in_.Byte();
        double d = std::bit_cast<double>(bits);
        if (!std::isfinite(d)) d = 0.5;
        w_.Double(d);
        return d;
      }
      case 5:
      case 6: {
        const std::string s = talvin::base::ToValidUtf8(in_.Text(40));
        w_.String(s);
        return s;
      }
      case 7: {
        ordered_json arr = ordered_json::array();
        w_.BeginArray();
        for (int n = in_.Byte() % 5; n > 0 && !in_.empty(); --n) arr.push_back(Value(depth + 1));
        w_.EndArray();
        return arr;
      }
      default: {
        ordered_json obj = ordered_json::object();
        w_.BeginObject();
        for (int n = in_.Byte() % 5; n > 0 && !in_.empty(); --n) {
          std::string key = talvin::base::ToValidUtf8(in_.Text(12));
          // Keys stay unique: a record never repeats one.
          while (obj.contains(key)) key += "_";
          if (in_.Byte() & 1) {
            w_.Key(key);
          } else {
            w_.QuotedKey(JsonWriter::QuoteString(key));
          }
          obj[key] = Value(depth + 1);
        }
        w_.EndObject();
        return obj;
      }
    }
  }

  JsonWriter& writer() { return w_; }

 private:
  Input& in_;
  JsonWriter w_;
};

void CheckBuilt(Input& in) {
  Builder b(in);
  const ordered_json expected = b.Value(0);
  auto written = std::move(b.writer()).Finish();
  FUZZ_CHECK(written.ok(), written.error().message());
  CheckEscaped(*written);
  const ordered_json back = ordered_json::parse(*written, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!back.is_discarded(), "written text does not parse:", *written);
  FUZZ_CHECK(SameValue(json::parse(back.dump()), json::parse(expected.dump())), *written, "expected",
             expected.dump());
  // Record keys come out in the order they were written.
  std::vector<std::string> written_keys, expected_keys;
  auto collect = [](const ordered_json& v, std::vector<std::string>& keys, auto& self) -> void {
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        keys.push_back(it.key());
        self(it.value(), keys, self);
      }
    } else if (v.is_array()) {
      for (const auto& item : v) self(item, keys, self);
    }
  };
  collect(back, written_keys, collect);
  collect(expected, expected_keys, collect);
  FUZZ_CHECK(written_keys == expected_keys, "keys out of their written order:", *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.Byte() % 4) {
    case 0: CheckDocument(in.Rest()); break;
    case 1: CheckString(in.Rest()); break;
    case 2: CheckNumber(in); break;
    default: CheckBuilt(in); break;
  }
  return 0;
}
