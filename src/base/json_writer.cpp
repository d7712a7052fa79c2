/*
 * Builds a JSON document by appending to one string, with no tree in between. Each value or key
 * first goes through BeforeValue, which writes a comma if the innermost open container already has
 * an element; a key then sets after_key_ so that its value gets none. Begin and End calls push and
 * pop that per-container state and must pair up. An unsupported number does not stop the writing:
 * the first such error is kept and Finish returns it in place of the text.
 */
#include "base/json_writer.hpp"

#include <array>
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace talvin::base {
namespace {
constexpr char kHex[] = "0123456789abcdef";

// Bytes that a string literal carries as they are: printable ASCII other than the escaped ones.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  // The range takes in 0x7F, so DEL is copied unescaped. Bytes from 0x80 up stay false and go to
  // the UTF-8 decoder.
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return plain;
}();
// The decimal digits of an integer, written in place.
template <typename Int>
void AppendDecimal(std::string& out, Int value) {
  // Room enough for 64-bit values: the longest, such as -9223372036854775808, take 20 characters.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<size_t>(end - buf));
}
}  // namespace

void JsonWriter::AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (kPlainByte[b]) {
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.append(s.substr(start, i - start));
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    auto d = DecodeRune(s, i);
    if (!d.valid) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.substr(start, i - start));
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.size;
      start = i;
      continue;
    }
    // Other valid multi-byte characters stay in the run and are copied unchanged.
    i += d.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

std::string JsonWriter::QuoteString(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

JsonWriter& JsonWriter::BeginObject() {
  // Must come before the push, so that the comma is decided by the enclosing container and not by
  // the new one.
  BeforeValue();
  out_.push_back('{');
  first_.push_back(1);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // Uncovers the enclosing container's flag, which BeginObject has already marked as non-empty.
  // Calling this with no container open would pop an empty vector.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(1);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  // After Key("a").Int(1), Key("b") writes the comma, and the value that follows clears this flag
  // instead of writing another.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::QuotedKey(std::string_view quoted_key) {
  BeforeValue();
  // Appended without escaping or checks; the text must already include its quotes.
  out_.append(quoted_key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  AppendDecimal(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  AppendDecimal(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value, int bits) {
  BeforeValue();
  if (!AppendJsonNumber(out_, value, bits)) {
    // Later failures leave the first error in place.
    if (!error_) error_ = Error("json: unsupported value: " + FormatFloat(value, bits));
    out_ += "null";  // keeps the text well-formed; Finish() reports the error
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // The text goes in unchecked, so it must be one complete JSON value for the document to stay
  // valid.
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::Json(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      return Null();
    case Type::boolean:
      return Bool(value.get<bool>());
    case Type::number_integer:
      return Int(value.get<int64_t>());
    case Type::number_unsigned:
      // Kept apart from Int because unsigned values above the int64_t maximum would not survive
      // the conversion.
      return Uint(value.get<uint64_t>());
    case Type::number_float:
      return Double(value.get<double>());
    case Type::string:
      return String(value.get_ref<const std::string&>());
    case Type::binary:
      // Binary data has no JSON form and becomes null without recording an error.
      return Null();
    case Type::array:
      BeginArray();
      // Recurses once per nesting level, so stack use grows with the depth of the value.
      for (const auto& item : value) Json(item);
      return EndArray();
    case Type::object: {
      // nlohmann's default object is a std::map: its keys already come in ascending byte order.
      BeginObject();
      for (const auto& [k, v] : value.items()) {
        Key(k);
        Json(v);
      }
      return EndObject();
    }
  }
  return Null();
}

// Callable only on an rvalue, as in std::move(writer).Finish(), because the text is moved out.
// Containers must be closed by then; the text is returned as it stands.
Result<std::string> JsonWriter::Finish() && {
  if (error_) return *error_;
  return std::move(out_);
}

}  // namespace talvin::base
