// The assistant's four database tools: their definitions as offered to the model, and the executor that runs
// a call against the chat run's own adapter and answers with a JSON result text.
//
// Tools: list_tables, get_schema, run_query (read-only statements, at most 200 rows) and run_mutation
// (INSERT, UPDATE, DELETE). The executor never asks the user anything: whether a call may run is the agent
// loop's decision, taken before Execute is called. A database failure is not an error here but a result
// text with "success": false; errors are reserved for calls the tool refuses (bad input, wrong keyword,
// unknown tool), and the loop hands their message to the model.
//
// A ToolExecutor belongs to one chat run and is used from that run's thread only; it keeps no state between
// calls and does not own the adapter's lifetime (the loop closes it). The free functions are stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/messages.hpp"
#include "base/context.hpp"
#include "base/result.hpp"
#include "db/adapter.hpp"

namespace talvin::agent {

// The rows run_query asks the adapter for; a result of this many rows or more is marked truncated.
inline constexpr int64_t kRunQueryRowLimit = 200;

// The byte budget of a run_query result text handed to the model.
inline constexpr size_t kLLMResultBudget = 20000;

// list_tables, get_schema, run_query and, unless `read_only`, run_mutation, in that order.
std::vector<ToolDef> GetToolDefs(bool read_only);

class ToolExecutor {
 public:
  explicit ToolExecutor(db::AdapterPtr adapter) : adapter_(std::move(adapter)) {}

  // Runs the tool `name` (exact, case-sensitive) with the model's `input` JSON text. Cancelling `ctx`
  // reaches a statement that is still running (it then answers with its failure form).
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view name, std::string_view input) const;

 private:
  base::Result<std::string> executeListTables(const base::Context& ctx) const;
  base::Result<std::string> executeGetSchema(const base::Context& ctx, std::string_view input) const;
  base::Result<std::string> executeRunQuery(const base::Context& ctx, std::string_view input) const;
  base::Result<std::string> executeRunMutation(const base::Context& ctx, std::string_view input) const;

  db::AdapterPtr adapter_;
};

// The `sql` member of a run_query or run_mutation input, read exactly as Execute reads it: the input must be
// a JSON object (null counts as one without members) whose `sql`, when present, is a string. The agent
// loop shows the user the statement this returns, so what is approved is what runs.
base::Result<std::string> ParseSqlInput(std::string_view input);

// A table name as the model may write it (":\"users\"", "`users`") reduced to the bare name.
std::string sanitizeTableName(std::string_view name);

// `sql` without the "--" and "/* */" comments (and white space) before its first word; empty when a
// comment never ends.
std::string stripLeadingComments(std::string_view sql);

// The run_query result text to give the model: unchanged up to 20000 bytes, otherwise rows are halved until
// the result fits, and a note says how many were kept.
std::string truncateQueryResultForLLM(std::string_view result);

}  // namespace talvin::agent
