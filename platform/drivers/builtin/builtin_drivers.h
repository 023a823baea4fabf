// The providers this build has: SQLite always, PostgreSQL and ODBC when
// their client libraries were found at configure time. The one place that
// knows which drivers exist; only programs that open real databases (the
// server, the tools, driver tests and benchmarks) link it.
#pragma once

#include "platform/data/driver.h"

namespace tarnwick {

// A registry with every built-in provider.
ProviderRegistry BuiltinProviders();

}  // namespace tarnwick
