// Date-time texts as SQLite databases store them, for the SqliteAdapter: TEXT in columns declared DATE,
// DATETIME or TIMESTAMP becomes a time value when it reads as one, and time parameters are bound as text.
//
// Accepted forms: "2006-01-02", then optionally a blank or "T" and "15:04", "15:04:05" or "15:04:05.999999999"
// (one or more fraction digits, nanoseconds from the first nine), then optionally "Z" or a zone "+07:00" /
// "-07:00". A text without a zone is UTC. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/value.hpp"

namespace talvin::db {

// The time the text names, or nullopt when it is not one of the accepted forms or names no real date.
std::optional<Time> ParseSqliteTime(std::string_view text);

// The text a time parameter is bound as: "2006-01-02 15:04:05.999999999-07:00" (fraction trimmed, "+00:00"
// at offset zero), which ParseSqliteTime reads back as the same instant and offset.
std::string FormatSqliteTime(const Time& t);

}  // namespace talvin::db
