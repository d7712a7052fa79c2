// The system prompt of a chat run: how to use the tools, the line on data changes (left out in read-only
// chats), the output rules, the dialect guide of the connected engine, and the columns of the tables the
// user attached, as a small XML block read through the run's adapter.
//
// Built once per run, on the run's thread. Never fails: a table whose schema cannot be read is left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "db/adapter.hpp"

namespace talvin::agent {

// The prompt before the output rules, without and with the run_mutation line.
std::string_view BasePrompt();
std::string_view MutationPromptLine();  // begins with its line feed
std::string_view OutputRulesPrompt();   // begins with its two line feeds

std::string BuildSystemPrompt(const base::Context& ctx, std::string_view db_type, bool read_only,
                              const std::vector<std::string>& context_tables, db::DatabaseAdapter& adapter);

}  // namespace talvin::agent
