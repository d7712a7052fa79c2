// CreateAdapter: opens the engine adapter for a connection's fields and its clear-text password.
//
// The type picks the engine ("sqlite", "postgres", "mysql", compared exactly). SQLite opens the file path in
// `database` (or `connection_string` when that is empty). PostgreSQL and MySQL use the user's own connection
// string when there is one (its credentials win; the password argument is not used), else the fields
// (connection_strings.hpp). The adapter returned has reached its server or file once; the caller owns it and
// closes it. Errors: "sqlite connection requires a file path (database field)", "unsupported database type
// %q: only postgres, mysql, and sqlite are supported", or the engine adapter's own error unchanged.
//
// Keeps no state: any number of calls may run at once on different threads.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/result.hpp"
#include "db/adapter.hpp"
#include "db/connection_strings.hpp"

namespace talvin::db {

base::Result<AdapterPtr> CreateAdapter(const ConnectionParams& conn, const std::string& password);
// The same, where the end of `ctx` stops a connect in progress (a server connection also gives up by itself
// after kConnectTimeout).
base::Result<AdapterPtr> CreateAdapter(const base::Context& ctx, const ConnectionParams& conn,
                                       const std::string& password);

}  // namespace talvin::db
