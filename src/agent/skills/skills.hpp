// Dialect guides: a short Markdown guide per database engine that the system prompt carries, so the model
// writes SQL the connected engine accepts.
//
// Constant texts; ForDB is stateless and safe from any thread.
#pragma once

#include <string_view>

namespace talvin::agent::skills {

// The guide for the engine type "mysql", "sqlite" or "postgres" (compared exactly); empty for any other.
std::string_view ForDB(std::string_view db_type);

}  // namespace talvin::agent::skills
