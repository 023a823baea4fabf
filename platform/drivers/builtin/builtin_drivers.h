// The providers this build has: SQLite always, PostgreSQL and ODBC when
// their client libraries were found at configure time. The one place that
// knows which drivers exist; only programs that open real databases (the
// server, the tools, driver tests and benchmarks) link it.
#pragma once

#include "platform/data/change_source.h"
#include "platform/data/driver.h"

namespace tarnwick {

// A registry with every built-in provider.
ProviderRegistry BuiltinProviders();
// How each built-in provider's databases are watched for changes (SQLite's
// file and token, PostgreSQL's LISTEN or token); ODBC has none.
ChangeSources BuiltinChangeSources();

// Sets up what a process that runs the drivers needs before the first
// connection, so that what a driver returns does not depend on what other
// code in the process did: the character type is UTF-8 (C.UTF-8), since the
// ODBC driver manager and some drivers convert text by it, and libpq's
// PGTZ is UTC, so PostgreSQL sessions, psqlODBC's among them, start in UTC;
// everything else stays the C locale (numbers with a '.'). Call once, early
// in main, before threads start. Throws std::runtime_error when the
// locale is missing.
void PrepareProcessForDrivers();

}  // namespace tarnwick
