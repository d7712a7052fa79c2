// Error texts of the MySQL adapter: a server's error as
// "Error 1064 (42000): You have an error in your SQL syntax; ...", a client-side failure (no connection,
// lost connection, TLS) as the client's own message.
//
// Internal to src/db/mysql/. Stateless.
#pragma once

#include "base/error.hpp"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace talvin::db::mysql_internal {

base::Error MakeError(unsigned number, const char* sqlstate, const char* message);
// The last error of a connection or a prepared statement.
base::Error ErrorOf(MYSQL* mysql);
base::Error ErrorOf(MYSQL_STMT* stmt);

// True for the client's own error numbers (2000-2999 and 5000-5999): the connection may be broken and is
// not reused.
bool IsClientError(unsigned number);

}  // namespace talvin::db::mysql_internal
