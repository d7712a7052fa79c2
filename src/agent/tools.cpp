/*
 * Declares the database tools offered to the model, runs them against the connected database, and
 * shrinks large query results. Execute picks a method by tool name; the method works through
 * adapter_ and answers with a JSON text. Two kinds of failure stay apart: unusable input comes
 * back as an error, while a statement the database refuses comes back as an ordinary answer with
 * "success" false and the message. truncateQueryResultForLLM reads back the members that
 * executeRunQuery writes, so their names have to agree.
 */
#include "agent/tools.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.hpp"
#include "base/json_writer.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "db/sql_text.hpp"

namespace talvin::agent {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------------------
// Definitions

json ObjectSchema(json properties, std::optional<std::string> required) {
  // The JSON library takes a braced list of pairs, each starting with a text, for an object; that
  // is how these nested braces become one.
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // At most one member can be required, written as a list of one; without it the key is left out,
  // as for list_tables.
  if (required) schema["required"] = json::array({*required});
  return schema;
}

json StringProperty(std::string_view description) {
  return {{"type", "string"}, {"description", description}};
}

// ---------------------------------------------------------------------------------------------------------
// Input parsing

// The message of a JSON parse failure without the library's "[json.exception.parse_error.101] " prefix.
std::string DecoderMessage(const json::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The text member `key` of the input object: empty when absent or null. Fails (with the decoder's message,
// unwrapped) for text that is not JSON, for a JSON value that is not an object, and for a member of
// another type than string.
base::Result<std::string> ParseTextMember(std::string_view input, std::string_view key) {
  json doc;
  try {
    // An empty input is not JSON and throws here, whereas {} and null pass and give an empty text
    // further down. When a key occurs twice, the parser keeps the last one.
    doc = json::parse(input);
  } catch (const json::exception& e) {
    return base::Error(DecoderMessage(e));
  }
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) {
    return base::Errorf("cannot read a JSON {} as the input object", doc.type_name());
  }
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Errorf("member {} must be a string, not {}", base::Quote(key), it->type_name());
  }
  return it->get<std::string>();
}

// ---------------------------------------------------------------------------------------------------------
// Reading result rows

const db::Value* Entry(const db::QueryResult& result, size_t row, std::string_view key) {
  return result.Get(row, key);
}

// The text of the first key in `keys` whose entry holds a text.
std::optional<std::string> FirstText(const db::QueryResult& result, size_t row,
                                     std::initializer_list<std::string_view> keys) {
  // The keys are tried in the order given. An entry that is null or not a text is passed over, but
  // an empty text counts as found and ends the search.
  for (std::string_view key : keys) {
    const db::Value* v = Entry(result, row, key);
    if (v && v->Is<std::string>()) return v->As<std::string>();
  }
  return std::nullopt;
}

// The engines answer yes/no columns with booleans (PostgreSQL), integers (MySQL, SQLite) or texts.
bool IsYes(const db::Value* v) {
  if (!v) return false;
  if (v->Is<bool>()) return v->As<bool>();
  if (v->Is<int64_t>()) return v->As<int64_t>() == 1;
  if (v->Is<uint64_t>()) return v->As<uint64_t>() == 1;
  if (v->Is<std::string>()) {
    // The spellings are compared exactly; other texts, "NO" and "0" among them, read as no.
    const std::string& s = v->As<std::string>();
    return s == "YES" || s == "yes" || s == "true" || s == "1";
  }
  return false;
}

// The entry under `lower`, or under `upper` when the row has no `lower` entry at all.
const db::Value* EntryEitherCase(const db::QueryResult& result, size_t row, std::string_view lower,
                                 std::string_view upper) {
  const db::Value* v = Entry(result, row, lower);
  return v ? v : Entry(result, row, upper);
}

struct Column {
  std::string name;
  std::string type;
  bool nullable = false;
  // Empty when the row holds no text for the default, and then written as null; a default that is
  // the empty text stays "".
  std::optional<std::string> default_value;
  bool is_primary_key = false;
};

void WriteColumn(base::JsonWriter& w, const Column& c) {
  w.BeginObject();
  w.Member("name", c.name).Member("type", c.type).Member("nullable", c.nullable).Key("defaultValue");
  if (c.default_value) {
    w.String(*c.default_value);
  } else {
    w.Null();
  }
  w.Member("isPrimaryKey", c.is_primary_key);
  w.EndObject();
}

std::string EmptyArrayFailure(std::string_view list_key, std::string_view error) {
  base::JsonWriter w;
  // For the list key "tables" this gives {"tables":[],"success":false,"error":"..."}, so the list
  // member is present on failure too.
  w.BeginObject().Key(list_key).BeginArray().EndArray().Member("success", false).Member("error", error);
  w.EndObject();
  return w.text();
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  out = base::AsciiUpper(out);
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// truncateQueryResultForLLM: raw row texts

size_t SkipSpace(std::string_view s, size_t p) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  return p;
}

// End of the JSON string that opens at `p` (one past its closing quote). The text is valid JSON.
size_t SkipString(std::string_view s, size_t p) {
  // A backslash takes the next character with it, so an escaped quote does not end the string. In
  // "a\"b" from p = 0 the backslash at 2 skips the quote at 3, and the quote at 5 gives the result
  // 6.
  for (++p; p < s.size(); ++p) {
    if (s[p] == '\\') {
      ++p;
    } else if (s[p] == '"') {
      return p + 1;
    }
  }
  return s.size();
}

// End of the JSON value that starts at `p`. The text is valid JSON.
size_t SkipValue(std::string_view s, size_t p) {
  if (p >= s.size()) return p;
  if (s[p] == '"') return SkipString(s, p);
  if (s[p] == '{' || s[p] == '[') {
    // One counter serves both kinds of bracket, which is enough because valid text closes them in
    // matching pairs. In [1,{"a":"]"}] depth is 1 at position 0, 2 at 3, 1 at 11 and 0 at 12, so
    // the result is 13; the bracket inside the string is jumped over with it.
    int depth = 0;
    while (p < s.size()) {
      char c = s[p];
      if (c == '"') {
        p = SkipString(s, p);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return p + 1;
      }
      ++p;
    }
    return p;
  }
  // A number, true, false or null has no closing mark, so it runs up to the next delimiter: in
  // 12,3 from position 0 the result is 2, the place of the comma.
  while (p < s.size() && s[p] != ',' && s[p] != '}' && s[p] != ']' && s[p] != ' ' && s[p] != '\t' &&
         s[p] != '\n' && s[p] != '\r') {
    ++p;
  }
  return p;
}

// A raw value as the encoder writes it: white space outside strings dropped, and "<", ">", "&", U+2028
// and U+2029 inside strings escaped, as every JSON text of this program is written.
std::string CompactRaw(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      // Dropping white space cannot join two values, since valid JSON has a comma, colon or
      // bracket between them.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\') {
      out += c;
      if (i + 1 < raw.size()) out += raw[++i];
    } else if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. The two bytes after the first are
      // skipped here, the first by the loop's own step.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The raw texts of the elements of the top-level object's "rows" array (the last "rows" member wins).
// nullopt when the member is absent or null. The text is a valid JSON object.
std::optional<std::vector<std::string>> RawRows(std::string_view s) {
  // Scans the text instead of using a parsed document, so that each row keeps its key order and
  // the spelling of its numbers; the library's object type would sort the keys and rewrite the
  // numbers. {"rows":[{"id":1}, {"id":2}]} gives the two texts {"id":1} and {"id":2}.
  std::optional<std::vector<std::string>> rows;
  size_t p = SkipSpace(s, 0);
  if (p >= s.size() || s[p] != '{') return rows;
  p = SkipSpace(s, p + 1);
  while (p < s.size() && s[p] == '"') {
    size_t key_end = SkipString(s, p);
    std::string key = json::parse(s.substr(p, key_end - p)).get<std::string>();
    p = SkipSpace(s, key_end);
    p = SkipSpace(s, p + 1);  // the colon
    size_t value_end = SkipValue(s, p);
    if (key == "rows") {
      if (s[p] == '[') {
        // Built aside and then moved in whole, so a repeated "rows" replaces the earlier list and
        // does not add to it.
        std::vector<std::string> elements;
        size_t q = SkipSpace(s, p + 1);
        while (q < value_end && s[q] != ']') {
          size_t end = SkipValue(s, q);
          elements.push_back(CompactRaw(s.substr(q, end - q)));
          q = SkipSpace(s, end);
          if (q < value_end && s[q] == ',') q = SkipSpace(s, q + 1);
        }
        rows = std::move(elements);
      } else {
        rows.reset();  // null
      }
    }
    p = SkipSpace(s, value_end);
    if (p < s.size() && s[p] == ',') p = SkipSpace(s, p + 1);
  }
  return rows;
}

// An absent or null member leaves its default here. row_count is the number the text states; it is
// not checked against the size of rows.
struct ParsedResult {
  std::optional<std::vector<std::string>> rows;  // nullopt: the text had no row list
  int64_t row_count = 0;
  bool truncated = false;
  bool success = false;
  std::optional<std::vector<std::string>> columns;  // the statement's column names, when the text has them
};

// Ends a shrunk run_query object: `success`, then the statement's columns when the result had them.
void WriteResultTail(base::JsonWriter& w, const ParsedResult& parsed) {
  // Both the trial texts and the final text of truncateQueryResultForLLM end with this, so the
  // column names count when a trial is measured.
  w.Member("success", parsed.success);
  if (parsed.columns) {
    w.Key("columns").BeginArray();
    for (const std::string& name : *parsed.columns) w.String(name);
    w.EndArray();
  }
  w.EndObject();
}

// Reads the members of a run_query result text; nullopt when the text is not such an object.
std::optional<ParsedResult> ParseQueryResult(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  ParsedResult out;
  // A JSON null is treated as an object without members: all defaults, not nullopt.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return std::nullopt;
  auto member = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() || it->is_null() ? nullptr : &*it;
  };
  const json* rows = member("rows");
  if (rows && !rows->is_array()) return std::nullopt;
  if (const json* n = member("rowCount")) {
    // is_number_integer holds for unsigned values too, hence the second test. The parser stores -5
    // as signed and 5 as unsigned, so they take different branches; 5.0 is a float and makes the
    // whole text unreadable, as does a count above INT64_MAX.
    if (n->is_number_integer() && !n->is_number_unsigned()) {
      out.row_count = n->get<int64_t>();
    } else if (n->is_number_unsigned() && n->get<uint64_t>() <= INT64_MAX) {
      out.row_count = static_cast<int64_t>(n->get<uint64_t>());
    } else {
      return std::nullopt;
    }
  }
  // Each pair carries a pointer into `out`, so writing through `field` fills the result although
  // the pair itself is a copy.
  for (auto [key, field] : {std::pair{"truncated", &out.truncated}, std::pair{"success", &out.success}}) {
    if (const json* b = member(key)) {
      if (!b->is_boolean()) return std::nullopt;
      *field = b->get<bool>();
    }
  }
  // The column names help the model read the rows it keeps (and name the columns when none are kept); a
  // member of another form is left out rather than failing the whole text.
  if (const json* c = member("columns"); c && c->is_array() &&
      std::all_of(c->begin(), c->end(), [](const json& e) { return e.is_string(); })) {
    out.columns = c->get<std::vector<std::string>>();
  }
  // RawRows checks no syntax and relies on the parse and the object test above, so it has to come
  // after them.
  out.rows = RawRows(text);
  return out;
}

void WriteRawRows(base::JsonWriter& w, const std::optional<std::vector<std::string>>& rows, size_t count) {
  // Without a row list `count` is not looked at; with one it must not exceed the number of rows,
  // as the loop below indexes unchecked.
  if (!rows) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (size_t i = 0; i < count; ++i) w.Raw((*rows)[i]);
  w.EndArray();
}

}  // namespace

// -------------------------------------------------------------------------------------------------------------

std::vector<ToolDef> GetToolDefs(bool read_only) {
  // The tool names must equal those Execute compares with, and the property names those the input
  // parsing looks up, "table_name" and "sql".
  std::vector<ToolDef> defs = {
      {"list_tables",
       "List all table names in the database. Call this when the user refers to tables you don't recognize, or "
       "to discover what data is available.",
       ObjectSchema(json::object(), std::nullopt)},
      {"get_schema",
       "Get column names, types, and constraints for a specific table. Call this before writing a query for "
       "any table whose schema you haven't seen yet in this conversation.",
       ObjectSchema({{"table_name", StringProperty("Name of the table to get schema for")}}, "table_name")},
      {"run_query",
       "Execute a read-only SELECT query and return results. Results are displayed directly in the UI — only "
       "comment afterward if there is an error or a non-obvious computed insight. Max 200 rows.",
       ObjectSchema({{"sql", StringProperty("The raw SQL string only — start directly with SELECT, WITH, SHOW, "
                                            "etc. No prefix characters, no labels, no markdown, no YAML syntax. "
                                            "Must be non-empty.")}},
                    "sql")},
  };
  if (!read_only) {
    // BuildSystemPrompt adds its run_mutation line under the same condition. Both need the same
    // read_only value, or the prompt and the list of tools would disagree.
    defs.push_back(
        {"run_mutation",
         "Execute an INSERT, UPDATE, or DELETE statement. User approval is handled automatically by the system "
         "before execution — do not ask the user for permission before calling this tool.",
         ObjectSchema({{"sql", StringProperty("The raw SQL string only — start directly with INSERT, UPDATE, or "
                                              "DELETE. No prefix characters, no labels, no markdown.")}},
                      "sql")});
  }
  return defs;
}

// An absent or null "sql" gives an empty text here, not an error; RequiredSql turns that into "sql
// is required".
base::Result<std::string> ParseSqlInput(std::string_view input) { return ParseTextMember(input, "sql"); }

namespace {

// The statement of a run_query or run_mutation input; what is wrong with it is logged under `tool`.
base::Result<std::string> RequiredSql(std::string_view tool, std::string_view input) {
  auto sql = ParseSqlInput(input);
  if (!sql) {
    base::Logf("[Tools] {}: parse error: {}", tool, sql.error());
    return base::Wrap("failed to parse input", sql.error());
  }
  if (sql->empty()) {
    base::Logf("[Tools] {}: missing sql", tool);
    return base::Error("sql is required");
  }
  return sql;
}

}  // namespace

std::string sanitizeTableName(std::string_view name) {
  // The steps depend on their order: the quotes come into reach only once the characters before
  // them are gone. The input : "users" first loses its colon and the space after it, then the
  // quotes on both ends, which leaves users.
  std::string_view s = base::TrimSpace(name);
  while (!s.empty() && (s.front() == ':' || s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Each end is stripped by itself, so an unpaired quote goes too. A name made only of quotes ends
  // up empty, which executeGetSchema refuses.
  auto is_quote = [](char c) { return c == '\'' || c == '"' || c == '`'; };
  while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
  return std::string(base::TrimSpace(s));
}

std::string stripLeadingComments(std::string_view sql) { return std::string(db::SkipLeadingComments(sql)); }

base::Result<std::string> ToolExecutor::Execute(const base::Context& ctx, std::string_view name,
                                                std::string_view input) const {
  base::Logf("[Tools] Execute: tool={} input={}", base::Quote(name), base::Quote(input));
  if (name == "list_tables") return executeListTables(ctx);
  if (name == "get_schema") return executeGetSchema(ctx, input);
  if (name == "run_query") return executeRunQuery(ctx, input);
  if (name == "run_mutation") return executeRunMutation(ctx, input);
  base::Logf("[Tools] Execute: unknown tool {}", base::Quote(name));
  return base::Errorf("unknown tool: {}", name);
}

base::Result<std::string> ToolExecutor::executeListTables(const base::Context& ctx) const {
  base::Logf("[Tools] list_tables: querying table list");
  auto result = adapter_->Query(ctx, adapter_->ListTablesSql());
  if (!result) {
    base::Logf("[Tools] list_tables: query error: {}", result.error());
    return EmptyArrayFailure("tables", result.error().message());
  }
  std::vector<std::string> tables;
  const size_t n = static_cast<size_t>(result->row_count);
  for (size_t row = 0; row < n; ++row) {
    // A row without a text under any of these four keys is left out, so the answer may name fewer
    // tables than the result had rows.
    if (auto name = FirstText(*result, row, {"table_name", "name", "TABLE_NAME", "NAME"})) {
      tables.push_back(std::move(*name));
    }
  }
  base::Logf("[Tools] list_tables: found {} tables: {}", tables.size(), base::FormatList(tables));
  base::JsonWriter w;
  w.BeginObject().Key("tables");
  // A successful answer without tables carries null for the list, while the failure text above
  // carries an empty array.
  if (tables.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& t : tables) w.String(t);
    w.EndArray();
  }
  w.Member("success", true).EndObject();
  auto text = std::move(w).Finish();
  if (!text) return base::Wrap("failed to marshal tables", text.error());
  return text;
}

base::Result<std::string> ToolExecutor::executeGetSchema(const base::Context& ctx, std::string_view input) const {
  auto raw_name = ParseTextMember(input, "table_name");
  if (!raw_name) {
    base::Logf("[Tools] get_schema: parse error: {}", raw_name.error());
    return base::Wrap("failed to parse input", raw_name.error());
  }
  const std::string table = sanitizeTableName(*raw_name);
  if (table.empty()) {
    base::Logf("[Tools] get_schema: missing table_name");
    return base::Error("table_name is required");
  }
  base::Logf("[Tools] get_schema: table={}", base::Quote(table));
  db::SqlWithParams schema = adapter_->GetSchemaSql(table);
  auto result = adapter_->Query(ctx, schema.sql, schema.params);
  if (!result) {
    base::Logf("[Tools] get_schema: query error: {}", result.error());
    base::JsonWriter w;
    w.BeginObject().Member("tableName", table).Key("columns").BeginArray().EndArray();
    w.Member("success", false).Member("error", result.error().message()).EndObject();
    return w.text();
  }
  std::vector<Column> columns;
  const size_t n = static_cast<size_t>(result->row_count);
  for (size_t row = 0; row < n; ++row) {
    Column c;
    // A row without a name or type still becomes a column, with empty texts in those places, so
    // there is one column per result row.
    c.name = FirstText(*result, row, {"column_name", "COLUMN_NAME", "name"}).value_or("");
    c.type = FirstText(*result, row, {"data_type", "DATA_TYPE", "type"}).value_or("");
    c.default_value = FirstText(*result, row, {"column_default", "COLUMN_DEFAULT"});
    c.nullable = IsYes(EntryEitherCase(*result, row, "is_nullable", "IS_NULLABLE"));
    c.is_primary_key = IsYes(EntryEitherCase(*result, row, "is_primary_key", "IS_PRIMARY_KEY"));
    columns.push_back(std::move(c));
  }
  base::Logf("[Tools] get_schema: table={} returned {} columns", base::Quote(table), columns.size());
  base::JsonWriter w;
  w.BeginObject().Member("tableName", table).Key("columns");
  // A schema query that gives no rows still counts as a success, with null for the columns.
  if (columns.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& c : columns) WriteColumn(w, c);
    w.EndArray();
  }
  w.Member("success", true).EndObject();
  auto text = std::move(w).Finish();
  if (!text) return base::Wrap("failed to marshal schema", text.error());
  return text;
}

base::Result<std::string> ToolExecutor::executeRunQuery(const base::Context& ctx, std::string_view input) const {
  auto sql = RequiredSql("run_query", input);
  if (!sql) return sql.error();
  // "DESC " keeps its blank so that longer words beginning with DESC are not taken for it;
  // DESCRIBE therefore needs its own entry.
  static constexpr std::array<std::string_view, 9> kReadPrefixes = {
      "SELECT", "WITH", "VALUES", "TABLE", "SHOW", "PRAGMA", "EXPLAIN", "DESCRIBE", "DESC "};
  // The capital form serves only this check. A statement written "select 1" passes as "SELECT 1",
  // but EnsureLimit receives it in its own letter case.
  const std::string head = AsciiUpper(stripLeadingComments(base::TrimSpace(*sql)));
  if (std::none_of(kReadPrefixes.begin(), kReadPrefixes.end(),
                   [&](std::string_view prefix) { return StartsWith(head, prefix); })) {
    base::Logf("[Tools] run_query: rejected non-SELECT sql: {}", base::Quote(db::MaskSecrets(*sql)));
    return base::Error("query must start with SELECT, WITH, VALUES, TABLE, SHOW, PRAGMA, EXPLAIN, or DESCRIBE");
  }
  // The same limit goes to EnsureLimit, to the reading cap and to the truncated test below. If
  // they differed, the flag would no longer tell whether reading stopped at the cap.
  const std::string limited = adapter_->EnsureLimit(*sql, kRunQueryRowLimit);
  base::Logf("[Tools] run_query: executing sql={}", base::Quote(db::MaskSecrets(limited)));
  // The engine itself refuses writes, and reading stops at the cap whatever the text says about LIMIT.
  auto result = adapter_->Query(ctx, limited, {}, {.read_only = true, .max_rows = kRunQueryRowLimit});
  if (!result) {
    base::Logf("[Tools] run_query: query error: {}", result.error());
    base::JsonWriter w;
    w.BeginObject().Key("rows").BeginArray().EndArray().Member("rowCount", 0).Member("truncated", false);
    w.Member("success", false).Member("error", result.error().message()).EndObject();
    return w.text();
  }
  // At the cap, a result that was cut cannot be told from one that ends exactly there, so both are
  // marked: one row below the limit gives false, the limit itself true.
  const bool truncated = result->row_count >= kRunQueryRowLimit;
  base::Logf("[Tools] run_query: rowCount={} truncated={}", result->row_count, truncated);
  base::JsonWriter w;
  w.BeginObject().Key("rows");
  db::WriteRowsJson(w, *result);
  w.Member("rowCount", result->row_count).Member("truncated", truncated).Member("success", true).Key("columns");
  db::WriteStatementColumnsJson(w, *result);
  w.EndObject();
  auto text = std::move(w).Finish();
  if (!text) return base::Wrap("failed to marshal result", text.error());
  return text;
}

base::Result<std::string> ToolExecutor::executeRunMutation(const base::Context& ctx,
                                                           std::string_view input) const {
  auto sql = RequiredSql("run_mutation", input);
  if (!sql) return sql.error();
  // Only white space is trimmed before the check, not comments as in executeRunQuery, so a
  // mutation that opens with a comment is refused, and so is one that opens with WITH.
  const std::string head = AsciiUpper(base::TrimSpace(*sql));
  if (!StartsWith(head, "INSERT") && !StartsWith(head, "UPDATE") && !StartsWith(head, "DELETE")) {
    base::Logf("[Tools] run_mutation: rejected non-mutation sql: {}", base::Quote(db::MaskSecrets(*sql)));
    return base::Error("mutation must start with INSERT, UPDATE, or DELETE");
  }
  base::Logf("[Tools] run_mutation: executing sql={}", base::Quote(db::MaskSecrets(*sql)));
  // The statement runs at once; nothing in this method waits for the approval that the tool's
  // description speaks of, so that has to be settled before Execute is called.
  auto result = adapter_->Exec(ctx, *sql);
  if (!result) {
    base::Logf("[Tools] run_mutation: error: {}", result.error());
    base::JsonWriter w;
    w.BeginObject().Member("rowCount", 0).Member("success", false).Member("error", result.error().message());
    w.EndObject();
    return w.text();
  }
  base::Logf("[Tools] run_mutation: rowsAffected={}", result->rows_affected);
  base::JsonWriter w;
  // The number of affected rows goes out under the name rowCount, the same member run_query uses
  // for the rows it returns.
  w.BeginObject().Member("rowCount", result->rows_affected).Member("success", true).EndObject();
  auto text = std::move(w).Finish();
  if (!text) return base::Wrap("failed to marshal result", text.error());
  return text;
}

std::string truncateQueryResultForLLM(std::string_view result) {
  // A text within the budget passes unchanged and unparsed, so it gets neither returnedRows nor
  // truncatedNote.
  if (result.size() <= kLLMResultBudget) return std::string(result);
  auto parsed = ParseQueryResult(result);
  if (!parsed) {
    return std::string(result.substr(0, kLLMResultBudget)) + "... [truncated: result too large]";
  }
  // Without rows both counts are 0 and the loop is skipped; the final object then has null for a
  // missing list, or an empty array for an empty one.
  const size_t original = parsed->rows ? parsed->rows->size() : 0;
  size_t kept = original;
  bool truncated = parsed->truncated;
  // Halving keeps the number of trial texts small: 100 rows are tried as 100, 50, 25, 12, 6, 3 and
  // 1, and then kept is 0 and the loop ends. The rows that stay are the first ones.
  while (kept > 0) {
    base::JsonWriter trial;
    trial.BeginObject().Key("rows");
    WriteRawRows(trial, parsed->rows, kept);
    trial.Member("rowCount", parsed->row_count).Member("truncated", truncated);
    WriteResultTail(trial, *parsed);
    if (!trial.failed() && trial.text().size() <= kLLMResultBudget) break;
    kept /= 2;
    truncated = true;
  }
  base::JsonWriter w;
  w.BeginObject().Key("rows");
  WriteRawRows(w, parsed->rows, kept);
  // rowCount becomes the number of rows the text held, not the rowCount it stated. With 12 of 100
  // rows kept, rowCount is 100, returnedRows is 12 and the note says "showing 12 of 100 rows";
  // returnedRows is left out when no row is kept.
  w.Member("rowCount", static_cast<int64_t>(original));
  if (kept > 0) w.Member("returnedRows", static_cast<int64_t>(kept));
  w.Member("truncated", truncated);
  w.Member("truncatedNote",
           fmt::format("showing {} of {} rows (result truncated for LLM context)", kept, original));
  WriteResultTail(w, *parsed);
  auto text = std::move(w).Finish();
  // If the object cannot be written, the original text is cut by size, as for a text that could
  // not be read.
  if (!text) return std::string(result.substr(0, kLLMResultBudget)) + "... [truncated]";
  return *text;
}

}  // namespace talvin::agent
