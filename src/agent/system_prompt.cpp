/*
 * Puts together the system prompt of a chat run by appending its parts in a fixed order: base
 * text, mutation line, output rules, the engine's guide and the schemas of the attached tables.
 * BuildSystemPrompt drives this; for each context table it calls TableBlock, which runs one schema
 * query on the adapter and turns the rows into column entries. The constants bring their own
 * leading line breaks, so their texts and the order of appending depend on each other.
 */
#include "agent/system_prompt.hpp"

#include <optional>

#include <fmt/format.h>

#include "agent/skills/skills.hpp"
#include "base/format.hpp"
#include "base/log.hpp"

namespace talvin::agent {
namespace {

constexpr std::string_view kBasePrompt =
    "You are a database assistant. Use the available tools to answer questions about the connected database.\n"
    "\n"
    "## Tool usage strategy\n"
    "\n"
    "- Call list_tables when the user refers to tables you don't recognize, or when you need to discover what "
    "data is available.\n"
    "- Call get_schema before writing a query for any table whose columns you haven't seen yet in this "
    "conversation.\n"
    "- Call run_query to fetch or aggregate data. Results are displayed directly in the UI — only respond after "
    "this call if there is an error or a non-obvious computed insight.";

// The leading line feed makes this the next bullet of the list that ends kBasePrompt, so it has to
// be appended directly after that text.
constexpr std::string_view kMutationLine =
    "\n- Call run_mutation to apply changes. User approval is handled automatically — do not ask the user for "
    "permission before calling this tool.";

constexpr std::string_view kOutputRules =
    "\n\n## Output rules\n"
    "\n"
    "After any tool call, output text ONLY if one of these applies:\n"
    "1. The tool returned an error — explain briefly what went wrong.\n"
    "2. You can state a specific non-obvious insight not directly readable from the data (e.g. a computed total "
    "across multiple results, a detected pattern or anomaly).\n"
    "\n"
    "Never restate row counts, describe what the query searched for, or paraphrase data the user can already "
    "see.\n"
    "When in doubt, output nothing.";

// The engines answer the yes/no columns of their schema statements with booleans or with 0 and 1.
bool IsTrue(const db::Value* v) {
  // Anything but true or the integer 1 reads as no, and so does an entry that is not there.
  if (!v) return false;
  if (v->Is<bool>()) return v->As<bool>();
  if (v->Is<int64_t>()) return v->As<int64_t>() == 1;
  if (v->Is<uint64_t>()) return v->As<uint64_t>() == 1;
  return false;
}

std::string TextOf(const db::QueryResult& result, size_t row, std::string_view key) {
  const db::Value* v = result.Get(row, key);
  // A missing entry and one that is not a text both become an empty string, which TableBlock
  // treats as not found.
  return v && v->Is<std::string>() ? v->As<std::string>() : std::string();
}

// The <table> block of one context table, or nothing when its schema cannot be read.
std::optional<std::string> TableBlock(const base::Context& ctx, const std::string& table,
                                      db::DatabaseAdapter& adapter) {
  base::Logf("[AgentLoop] fetching schema for context table {}", base::Quote(table));
  db::SqlWithParams schema = adapter.GetSchemaSql(table);
  auto result = adapter.Query(ctx, schema.sql, schema.params);
  if (!result) {
    base::Logf("[AgentLoop] schema fetch error for {}: {}", base::Quote(table), result.error());
    return std::nullopt;
  }
  std::string lines;
  const size_t n = static_cast<size_t>(result->row_count);
  for (size_t row = 0; row < n; ++row) {
    // The capital spelling is tried only when the small one gave no text.
    std::string name = TextOf(*result, row, "column_name");
    if (name.empty()) name = TextOf(*result, row, "COLUMN_NAME");
    std::string type = TextOf(*result, row, "data_type");
    if (type.empty()) type = TextOf(*result, row, "DATA_TYPE");
    // A row without a name or a type is dropped, though the column count logged below still
    // includes it.
    if (name.empty() || type.empty()) continue;
    // For a primary key column id of type integer that is not nullable, attrs grows from name="id"
    // type="integer" to name="id" type="integer" pk="true"; a mark that does not hold is left out,
    // not written as false.
    std::string attrs = fmt::format("name=\"{}\" type=\"{}\"", name, type);
    if (IsTrue(result->Get(row, "is_nullable"))) attrs += " nullable=\"true\"";
    if (IsTrue(result->Get(row, "is_primary_key"))) attrs += " pk=\"true\"";
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("  <col {}/>", attrs);
  }
  base::Logf("[AgentLoop] context table {}: {} columns", base::Quote(table), result->row_count);
  return fmt::format("<table name={}>\n{}\n</table>", base::Quote(table), lines);
}

}  // namespace

std::string_view BasePrompt() { return kBasePrompt; }
std::string_view MutationPromptLine() { return kMutationLine; }
std::string_view OutputRulesPrompt() { return kOutputRules; }

std::string BuildSystemPrompt(const base::Context& ctx, std::string_view db_type, bool read_only,
                              const std::vector<std::string>& context_tables, db::DatabaseAdapter& adapter) {
  base::Logf("[AgentLoop] step 3: building system prompt (dbType={} contextTables={} readOnly={})",
             base::Quote(db_type), base::FormatList(context_tables), read_only);
  std::string prompt(kBasePrompt);
  if (!read_only) prompt += kMutationLine;
  prompt += kOutputRules;
  if (std::string_view guide = skills::ForDB(db_type); !guide.empty()) {
    prompt += "\n\n";
    prompt += guide;
  }
  // The blocks are gathered first so that the enclosing element is written only when at least one
  // table could be read. They keep the order of context_tables, and a table listed twice is
  // queried and shown twice.
  std::vector<std::string> blocks;
  for (const std::string& table : context_tables) {
    if (auto block = TableBlock(ctx, table, adapter)) blocks.push_back(std::move(*block));
  }
  if (!blocks.empty()) {
    prompt += "\n\n<context_schemas>\n";
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i > 0) prompt += '\n';
      prompt += blocks[i];
    }
    prompt += "\n</context_schemas>";
    base::Logf("[AgentLoop] system prompt extended with {} context table schemas (XML)", blocks.size());
  }
  return prompt;
}

}  // namespace talvin::agent
