/*
 * Each call builds a fresh registry and returns it by value; one macro guards both a driver's
 * include and its registration, so a build without that driver still compiles.
 */
#include "platform/drivers/builtin/builtin_drivers.h"

#include "platform/drivers/sqlite/sqlite_driver.h"
#ifdef TARNWICK_HAVE_POSTGRESQL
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

}  // namespace tarnwick
