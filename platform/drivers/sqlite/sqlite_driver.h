// The embedded SQLite provider: "Provider=SQLite;Data Source=<path>" (or
// "Database=<path>"). The database is opened read-only and must exist.
#pragma once

#include <memory>
#include <string>

#include "platform/data/driver.h"

namespace tarnwick {

void RegisterSQLiteProvider(ProviderRegistry& registry);
// Opens a read-only session on the database file at `path`, its queries
// bounded by `limits` (SQLite's progress handler watches them).
std::unique_ptr<DriverSession> OpenSQLiteSession(const std::string& path, QueryLimits limits = {});

}  // namespace tarnwick
