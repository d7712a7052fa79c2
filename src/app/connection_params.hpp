// The fields of a stored or entered connection that the adapter factory reads, and the connection string of
// a stored record as the user typed it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "db/factory.hpp"
#include "store/records.hpp"

namespace talvin::app {

template <typename Record>  // store::Connection or store::ConnectionInput
db::ConnectionParams ConnectionParamsOf(const Record& c) {
  return {.type = c.type, .host = c.host, .port = c.port, .database = c.database, .username = c.username,
          .connection_string = c.connection_string};
}

// Replaces the stored (possibly sealed) connection string of `c` by the one the user typed, opened with
// `key` (crypto/connection_string_cipher.hpp). On failure `c` is left as it was, the cause is logged as
// "[App] <op>: connection string decrypt error (id=N): ..." and returned as "decrypt connection string: %w".
base::Status OpenConnectionStringOf(std::string_view op, store::Connection& c, const std::string& key);

}  // namespace talvin::app
