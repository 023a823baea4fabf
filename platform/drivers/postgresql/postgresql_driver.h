// The PostgreSQL provider (libpq). Reached by "Provider=PostgreSQL;Host=...;
// Port=...;Database=...;User ID=...;Password=..." or by a plain
// "postgresql://" / "postgres://" URI.
//
// Connection parameters always travel to libpq as separate keyword/value
// arrays, never as one conninfo text, so no value can add another key. A
// session is read-only twice over: the session default is set read-only, and
// every statement runs in its own READ ONLY transaction that is rolled back
// afterwards, so even a statement that changes session settings leaves
// nothing behind.
//
// A session owns its PGconn and is used from one thread. Failures are
// AutomationErrors with source "Tarnwick.PostgreSQL"; their descriptions are
// the server's or libpq's messages with any password removed, and never hold
// the connection string.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/data/driver.h"

namespace tarnwick {

void RegisterPostgreSQLProvider(ProviderRegistry& registry);

// The libpq keyword/value pairs a connection string stands for, in the order
// they are handed to libpq. `uri` is used when non-empty, else `parsed`.
// Exposed for tests of the key mapping; throws AutomationError for unknown
// keys and malformed URIs.
std::vector<std::pair<std::string, std::string>> PostgreSQLConnectParams(std::string_view uri,
                                                                         const ConnectionString& parsed);

}  // namespace tarnwick
