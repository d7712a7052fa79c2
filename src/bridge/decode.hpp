// Decoding of bound-call arguments: a JSON array of positional arguments into typed parameters.
//
// The rules: the number of arguments must equal the operation's; JSON null leaves a parameter at its zero
// value (empty text, 0, false, an empty record); an integer takes only a JSON number written without
// fraction or exponent; a value of the wrong kind rejects the call with a text beginning
// "error parsing arguments: ". Records match object members to their declared JSON keys, an exact match
// first and otherwise ignoring letter case; unknown members are ignored and missing ones stay zero.
// Bytes that are not valid UTF-8 are read as U+FFFD. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/model_settings.hpp"
#include "app/records.hpp"
#include "base/result.hpp"

namespace talvin::bridge {

inline constexpr char kParseErrorPrefix[] = "error parsing arguments: ";

// The argument array of a call to `operation`, checked to hold exactly `count` values.
base::Result<nlohmann::json> ParseArguments(std::string_view operation, std::string_view args_json, size_t count);
// The same for an operation whose last `optional` arguments may be left out ("GetTableData takes 7 or 8
// arguments, got 3").
base::Result<nlohmann::json> ParseArguments(std::string_view operation, std::string_view args_json, size_t count,
                                            size_t optional);

// The member of `object` for a declared key: the exact key, else the first member equal to it ignoring
// ASCII letter case; nullptr when there is neither.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key);

// One positional argument (index counts from 0) into a parameter of type T.
template <typename T>
base::Result<T> DecodeArgument(const nlohmann::json& value, size_t index);

template <>
base::Result<std::string> DecodeArgument<std::string>(const nlohmann::json& value, size_t index);
template <>
base::Result<int64_t> DecodeArgument<int64_t>(const nlohmann::json& value, size_t index);
template <>
base::Result<bool> DecodeArgument<bool>(const nlohmann::json& value, size_t index);
template <>
base::Result<app::ConnectionInput> DecodeArgument<app::ConnectionInput>(const nlohmann::json& value,
                                                                            size_t index);
template <>
base::Result<app::ChatMessage> DecodeArgument<app::ChatMessage>(const nlohmann::json& value, size_t index);
// {"provider", "baseUrl", "model", "apiKey", "clearApiKey"}
template <>
base::Result<app::ModelSettingsInput> DecodeArgument<app::ModelSettingsInput>(const nlohmann::json& value,
                                                                              size_t index);
// Bound under its field names (SessionId, ConnectionId, Messages, ContextTables, ReadOnly), which the page
// writes in lower camel case.
template <>
base::Result<app::ChatRequest> DecodeArgument<app::ChatRequest>(const nlohmann::json& value, size_t index);

}  // namespace talvin::bridge
