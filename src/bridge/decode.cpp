#include "bridge/decode.hpp"

#include <limits>

#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace talvin::bridge {

using nlohmann::json;

namespace {

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a number with a fraction or exponent";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

base::Error WrongKind(std::string_view where, std::string_view want, const json& got) {
  return base::Errorf("{}{}: expected {}, got {}", kParseErrorPrefix, where, want, KindName(got));
}

std::string ArgumentName(size_t index) { return fmt::format("argument {}", index + 1); }

// The typed readers, shared by positional arguments and record members. `where` names the value in errors.
base::Result<std::string> ReadText(const json& v, std::string_view where) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return WrongKind(where, "a string", v);
  return v.get<std::string>();
}

base::Result<int64_t> ReadInteger(const json& v, std::string_view where) {
  if (v.is_null()) return int64_t{0};
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Errorf("{}{}: {} is out of range for a 64-bit integer", kParseErrorPrefix, where, u);
    }
    return static_cast<int64_t>(u);
  }
  return WrongKind(where, "an integer", v);
}

base::Result<bool> ReadBool(const json& v, std::string_view where) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) return WrongKind(where, "a boolean", v);
  return v.get<bool>();
}

// Reads the declared members of a record into their fields; the first failure wins.
class RecordReader {
 public:
  RecordReader(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  void Text(std::string_view key, std::string& field) {
    if (const json* m = Member(key)) Take(ReadText(*m, Where(key)), field);
  }
  void Integer(std::string_view key, int64_t& field) {
    if (const json* m = Member(key)) Take(ReadInteger(*m, Where(key)), field);
  }
  void Bool(std::string_view key, bool& field) {
    if (const json* m = Member(key)) Take(ReadBool(*m, Where(key)), field);
  }
  // A list member: null or absent leaves it empty; each element is read by `read(element, where)`.
  template <typename T, typename Read>
  void List(std::string_view key, std::vector<T>& field, Read read) {
    const json* m = Member(key);
    if (m == nullptr || m->is_null()) return;
    if (!m->is_array()) {
      error_ = WrongKind(Where(key), "an array", *m);
      return;
    }
    for (size_t i = 0; i < m->size() && !error_; ++i) {
      base::Result<T> item = read((*m)[i], fmt::format("{}[{}]", Where(key), i));
      if (item) {
        field.push_back(std::move(*item));
      } else {
        error_ = item.error();
      }
    }
  }
  const std::optional<base::Error>& error() const { return error_; }

 private:
  const json* Member(std::string_view key) const { return error_ ? nullptr : FindMember(object_, key); }
  std::string Where(std::string_view key) const { return fmt::format("{}: member {}", where_, key); }
  template <typename T>
  void Take(base::Result<T> r, T& field) {
    if (r) {
      field = std::move(*r);
    } else {
      error_ = r.error();
    }
  }

  const json& object_;
  std::string where_;
  std::optional<base::Error> error_;
};

template <typename Record, typename Fill>
base::Result<Record> ReadRecord(const json& v, size_t index, Fill fill) {
  Record record{};
  if (v.is_null()) return record;
  if (!v.is_object()) return WrongKind(ArgumentName(index), "an object", v);
  RecordReader reader(v, ArgumentName(index));
  fill(reader, record);
  if (reader.error()) return *reader.error();
  return record;
}

// An object of declared members, read into a record, for elements of a list member.
template <typename Record, typename Fill>
base::Result<Record> ReadNested(const json& v, const std::string& where, Fill fill) {
  Record record{};
  if (v.is_null()) return record;
  if (!v.is_object()) return WrongKind(where, "an object", v);
  RecordReader reader(v, where);
  fill(reader, record);
  if (reader.error()) return *reader.error();
  return record;
}

base::Result<app::AgentMessage> ReadAgentMessage(const json& v, const std::string& where) {
  return ReadNested<app::AgentMessage>(v, where, [](RecordReader& r, app::AgentMessage& m) {
    r.Text("role", m.role);
    r.Text("text", m.text);
    r.List("toolCalls", m.tool_calls, [](const json& e, const std::string& w) {
      return ReadNested<app::ToolCallMsg>(e, w, [](RecordReader& c, app::ToolCallMsg& call) {
        c.Text("id", call.id);
        c.Text("name", call.name);
        c.Text("input", call.input);
      });
    });
    r.List("toolResults", m.tool_results, [](const json& e, const std::string& w) {
      return ReadNested<app::ToolResultMsg>(e, w, [](RecordReader& c, app::ToolResultMsg& result) {
        c.Text("toolCallId", result.tool_call_id);
        c.Text("content", result.content);
      });
    });
  });
}

}  // namespace

base::Result<json> ParseArguments(std::string_view operation, std::string_view args_json, size_t count) {
  return ParseArguments(operation, args_json, count, 0);
}

base::Result<json> ParseArguments(std::string_view operation, std::string_view args_json, size_t count,
                                  size_t optional) {
  // Invalid UTF-8 reads as U+FFFD rather than failing the whole call.
  const std::string text = base::ToValidUtf8(args_json);
  json args = text.find_first_not_of(" \t\r\n") == std::string::npos
                  ? json::array()  // an empty body: no arguments
                  : json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return base::Errorf("{}the arguments are not valid JSON", kParseErrorPrefix);
  if (!args.is_array()) return base::Errorf("{}the arguments must be a JSON array", kParseErrorPrefix);
  if (optional > 0 && (args.size() < count - optional || args.size() > count)) {
    return base::Errorf("{} takes {} {} {} arguments, got {}", operation, count - optional, optional == 1 ? "or" : "to",
                        count, args.size());
  }
  if (optional == 0 && args.size() != count) {
    return base::Errorf("{} takes {} argument{}, got {}", operation, count, count == 1 ? "" : "s", args.size());
  }
  return args;
}

const json* FindMember(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::EqualsIgnoringAsciiCase(it.key(), key)) return &it.value();
  }
  return nullptr;
}

template <>
base::Result<std::string> DecodeArgument<std::string>(const json& value, size_t index) {
  return ReadText(value, ArgumentName(index));
}

template <>
base::Result<int64_t> DecodeArgument<int64_t>(const json& value, size_t index) {
  return ReadInteger(value, ArgumentName(index));
}

template <>
base::Result<bool> DecodeArgument<bool>(const json& value, size_t index) {
  return ReadBool(value, ArgumentName(index));
}

template <>
base::Result<app::ConnectionInput> DecodeArgument<app::ConnectionInput>(const json& value, size_t index) {
  return ReadRecord<app::ConnectionInput>(value, index, [](RecordReader& r, app::ConnectionInput& c) {
    r.Text("name", c.name);
    r.Text("type", c.type);
    r.Text("host", c.host);
    r.Integer("port", c.port);
    r.Text("database", c.database);
    r.Text("username", c.username);
    r.Text("connectionString", c.connection_string);
    r.Text("metadata", c.metadata);
  });
}

template <>
base::Result<app::ChatMessage> DecodeArgument<app::ChatMessage>(const json& value, size_t index) {
  return ReadRecord<app::ChatMessage>(value, index, [](RecordReader& r, app::ChatMessage& m) {
    r.Text("id", m.id);
    r.Text("sessionId", m.session_id);
    r.Text("role", m.role);
    r.Text("partsJson", m.parts_json);
    r.Text("model", m.model);
    r.Integer("createdAt", m.created_at);
  });
}

template <>
base::Result<app::ModelSettingsInput> DecodeArgument<app::ModelSettingsInput>(const json& value, size_t index) {
  return ReadRecord<app::ModelSettingsInput>(value, index, [](RecordReader& r, app::ModelSettingsInput& m) {
    r.Text("provider", m.provider);
    r.Text("baseUrl", m.base_url);
    r.Text("model", m.model);
    r.Text("apiKey", m.api_key);
    r.Bool("clearApiKey", m.clear_api_key);
  });
}

}  // namespace talvin::bridge

namespace talvin::bridge {

template <>
base::Result<app::ChatRequest> DecodeArgument<app::ChatRequest>(const json& value, size_t index) {
  return ReadRecord<app::ChatRequest>(value, index, [](RecordReader& r, app::ChatRequest& req) {
    r.Text("SessionId", req.session_id);
    r.Integer("ConnectionId", req.connection_id);
    r.List("Messages", req.messages, ReadAgentMessage);
    r.List("ContextTables", req.context_tables, [](const json& e, const std::string& w) { return ReadText(e, w); });
    r.Bool("ReadOnly", req.read_only);
    r.Text("RunId", req.run_id);
  });
}

}  // namespace talvin::bridge
