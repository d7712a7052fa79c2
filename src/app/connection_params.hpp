// The fields of a stored or entered connection that the adapter factory reads.
#pragma once

#include "db/factory.hpp"
#include "store/records.hpp"

namespace talvin::app {

template <typename Record>  // store::Connection or store::ConnectionInput
db::ConnectionParams ConnectionParamsOf(const Record& c) {
  return {.type = c.type, .host = c.host, .port = c.port, .database = c.database, .username = c.username,
          .connection_string = c.connection_string};
}

}  // namespace talvin::app
