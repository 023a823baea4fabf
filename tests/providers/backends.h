// The four ways the provider tests reach a database: the embedded SQLite
// provider, PostgreSQL, and ODBC to each of them. BackendFixture prepares the
// same small table "fruit" in a fresh SQLite file and in the test cluster,
// and hands out each backend's connection string.
//
// The PostgreSQL cluster and the ODBC configuration come from the CTest
// fixtures (scripts/pg-test-cluster.sh, scripts/odbc-test-config.sh), whose
// env.sh files TARNWICK_PROVIDER_ENV lists, separated by ':'. Without them a test is skipped on a
// developer's machine and fails under CI=true, where nothing may be skipped.
//
// Single-threaded; each fixture owns its temporary folder and removes it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/require.h"

namespace tarnwick::testing {

enum class Backend { kSQLite, kPostgreSQL, kODBCSQLite, kODBCPostgreSQL };

std::string BackendName(Backend b);
bool UsesPostgreSQL(Backend b);

// The rows of the table "fruit", as every backend must return them.
struct FruitRow {
  long long id;
  const char* name;  // null for NULL
  double price;      // NaN for NULL
  std::string note;  // "<NULL>" for NULL
  std::string data;  // "<NULL>" for NULL
};
const std::vector<FruitRow>& FruitRows();
inline const std::string kNullMark = "<NULL>";

class BackendFixture {
 public:
  // Prepares the backends; returns an empty string or why they are missing.
  std::string Prepare();
  ~BackendFixture();

  std::string ConnectionString(Backend b) const;
  // A connection string for `b` whose password is `password` (PostgreSQL
  // backends) or whose database cannot be reached.
  std::string WrongPassword(Backend b, const std::string& password) const;
  std::string Unreachable(Backend b) const;
  const std::string& pg_password() const { return pg_env_.at("TARNWICK_PG_PASSWORD"); }
  // The cluster's settings (TARNWICK_PG_SOCKET_DIR, _PORT, _DATABASE, _USER, _ADMIN).
  const std::string& pg_env(const std::string& key) const { return pg_env_.at(key); }
  // Runs SQL on the cluster as its administrator; returns the first field of
  // the first row.
  std::string PgAdmin(const std::string& sql) const;
  std::string sqlite_path() const { return (dir_ / "fruit.db").string(); }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::string> pg_env_;
};

// Prepares `fixture` in a test's SetUp: skips the test, or fails it under CI.
#define TARNWICK_REQUIRE_BACKENDS(fixture) TARNWICK_REQUIRE((fixture).Prepare())

}  // namespace tarnwick::testing
