/*
 * Fills the provider and change-source registries with the drivers compiled into this build, and
 * fixes the process's locale and PostgreSQL time zone before they run.
 */
#include "platform/drivers/builtin/builtin_drivers.h"

#include <clocale>
#include <cstdlib>
#include <stdexcept>

#include "platform/drivers/sqlite/sqlite_change_source.h"
#include "platform/drivers/sqlite/sqlite_driver.h"
#ifdef TARNWICK_HAVE_POSTGRESQL
#include "platform/drivers/postgresql/postgresql_change_source.h"
#include "platform/drivers/postgresql/postgresql_driver.h"
#endif
#ifdef TARNWICK_HAVE_ODBC
#include "platform/drivers/odbc/odbc_driver.h"
#endif

namespace tarnwick {

ProviderRegistry BuiltinProviders() {
  ProviderRegistry r;
  RegisterSQLiteProvider(r);
#ifdef TARNWICK_HAVE_POSTGRESQL
  RegisterPostgreSQLProvider(r);
#endif
#ifdef TARNWICK_HAVE_ODBC
  RegisterODBCProvider(r);
#endif
  return r;
}

ChangeSources BuiltinChangeSources() {
  ChangeSources sources;
  RegisterSQLiteChangeSource(sources);
#ifdef TARNWICK_HAVE_POSTGRESQL
  RegisterPostgreSQLChangeSource(sources);
#endif
  return sources;
}

void PrepareProcessForDrivers() {
  // LC_ALL goes first because it resets every category; set after LC_CTYPE, it would undo the
  // UTF-8 character type.
  std::setlocale(LC_ALL, "C");
  if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
    throw std::runtime_error("the C.UTF-8 locale is not available; drivers need a UTF-8 character type");
  ::setenv("PGTZ", "UTC", 1);
}

}  // namespace tarnwick
