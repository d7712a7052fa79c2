/*
 * Turns the MySQL client's error number, SQLSTATE and message into one base::Error: both ErrorOf
 * overloads read the three from their handle and pass them to MakeError, which asks IsClientError
 * whether to add the number.
 */
#include "db/mysql/mysql_error.hpp"

#include <cstring>

#include <errmsg.h>
#include <mysql.h>

namespace talvin::db::mysql_internal {

bool IsClientError(unsigned number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || (number >= CER_MIN_ERROR && number <= CER_MAX_ERROR);
}

base::Error MakeError(unsigned number, const char* sqlstate, const char* message) {
  if (message == nullptr) message = "";
  if (number == 0) return base::Error(*message ? message : "unknown mysql error");
  if (IsClientError(number)) return base::Error(message);
  // SQLSTATE "00000" means success, so it is left out of an error's text.
  if (sqlstate != nullptr && *sqlstate != '\0' && std::strcmp(sqlstate, "00000") != 0) {
    return base::Errorf("Error {} ({}): {}", number, sqlstate, message);
  }
  return base::Errorf("Error {}: {}", number, message);
}

base::Error ErrorOf(MYSQL* mysql) {
  return MakeError(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
}

base::Error ErrorOf(MYSQL_STMT* stmt) {
  return MakeError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

}  // namespace talvin::db::mysql_internal
