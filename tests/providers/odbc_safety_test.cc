// The ODBC provider in its safe form: drivers only by their registered
// name, none of the driver manager's file or trace keys, no database file
// ever created, and sessions that read timestamps in UTC whatever zone the
// connection started in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base/automation_error.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/driver.h"
#include "tests/providers/backends.h"

namespace tarnwick::testing {
namespace {

class ODBCSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_BACKENDS(backends_);
    dir_ = std::filesystem::path(backends_.sqlite_path()).parent_path();
  }
  AutomationError ConnectError(const std::string& connect) {
    try {
      registry_.Connect(connect);
    } catch (const AutomationError& e) {
      return e;
    }
    ADD_FAILURE() << "no error for: " << connect;
    return AutomationError(0, "", "");
  }

  BackendFixture backends_;
  ProviderRegistry registry_ = BuiltinProviders();
  std::filesystem::path dir_;
};

TEST_F(ODBCSafety, RefusesDriverPathsAndTheDriverManagersFileAndTraceKeys) {
  const std::string db = backends_.sqlite_path();
  const std::string written = (dir_ / "written").string();
  struct Case {
    const char* what;
    std::string connect;
    const char* says;
  };
  const Case cases[] = {
      {"a driver library by path", "Driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so;Database=" + db,
       "registered with the driver manager"},
      {"a braced relative path", "Driver={./libsqlite3odbc.so};Database=" + db, "registered with the driver manager"},
      {"a driver nobody registered", "Driver={No Such Driver};Database=" + db, "names no driver registered"},
      {"a file DSN", "Provider=ODBC;FileDSN=" + written, "FileDSN"},
      {"a file DSN beside a driver", "Driver=SQLite3;Database=" + db + ";FILEDSN=" + written, "FileDSN"},
      {"a DSN file written", "Driver=SQLite3;Database=" + db + ";SaveFile=" + written, "SaveFile"},
      {"a trace file", "Driver=SQLite3;Database=" + db + ";Trace=Yes;TraceFile=" + written, "Trace"},
      {"an SQLite extension loaded", "Driver=SQLite3;Database=" + db + ";LoadExt=" + written, "LoadExt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AutomationError e = ConnectError(c.connect);
    EXPECT_EQ(e.number(), hresult::kInvalidArg);
    EXPECT_EQ(e.source(), "Tarnwick.ODBC");
    EXPECT_THAT(e.description(), ::testing::HasSubstr(c.says));
    EXPECT_FALSE(std::filesystem::exists(written)) << "nothing is written for a refused string";
  }
  // The registered name, braced or not, still connects.
  for (const std::string driver : {"SQLite3", "{SQLite3}"})
    EXPECT_NE(registry_.Connect("Driver=" + driver + ";Database=" + db), nullptr) << driver;
}

TEST_F(ODBCSafety, AMissingSQLiteDatabaseIsRefusedAndNeverCreated) {
  for (const std::string extra : {"", ";NoCreat=0"}) {
    SCOPED_TRACE("extra keys: " + extra);
    const auto missing = dir_ / "missing.db";
    const AutomationError e = ConnectError("Driver=SQLite3;Database=" + missing.string() + extra);
    EXPECT_EQ(e.number(), hresult::kFail);
    EXPECT_THAT(e.description(), ::testing::HasSubstr("does not exist"));
    EXPECT_THAT(e.description(), ::testing::Not(::testing::HasSubstr("missing.db"))) << "the path is not shown";
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

// A data source of odbc.ini (the administrator's, which may name the driver
// by its registered name or by its library) gets the same protection: its
// missing database file is refused, never created.
TEST_F(ODBCSafety, ADataSourceOfTheSQLiteDriverCreatesNoDatabaseFile) {
  const auto missing = dir_ / "missing.db";
  const auto ini = dir_ / "odbc.ini";
  {
    std::ofstream out(ini);
    out << "[ByName]\nDriver = SQLite3\nDatabase = " << missing.string() << "\n\n"
        << "[ByLibrary]\nDriver = /usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so\nDatabase = " << missing.string()
        << "\n";
  }
  // This process's own odbc.ini; the driver manager reads it on every connection.
  const std::string saved = std::getenv("ODBCINI") ? std::getenv("ODBCINI") : "";
  ::setenv("ODBCINI", ini.c_str(), 1);
  for (const char* dsn : {"ByName", "ByLibrary"}) {
    SCOPED_TRACE(dsn);
    const AutomationError e = ConnectError(std::string("DSN=") + dsn);
    EXPECT_EQ(e.number(), hresult::kFail);
    EXPECT_THAT(e.description(), ::testing::HasSubstr("does not exist"));
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
  ::setenv("ODBCINI", saved.c_str(), 1);
}

// The connection starts in +05:45 (psqlODBC runs ConnSettings first); the
// provider's session set-up puts it in UTC before the list is read.
TEST_F(ODBCSafety, PostgreSQLTimestampsWithAZoneArriveInUtc) {
  auto session = registry_.Connect(backends_.ConnectionString(Backend::kODBCPostgreSQL) +
                                   ";ConnSettings={SET TIME ZONE 'Asia/Kathmandu'}");
  auto block = session->Query(
      "SELECT TIMESTAMPTZ '1970-01-01 00:00:01+00' AS t, TIMESTAMPTZ '2024-02-29 23:30:00.25-01' AS u, "
      "current_setting('TimeZone') AS zone");
  ASSERT_EQ(block->row_count(), 1u);
  EXPECT_EQ(block->Value(0, 0), Variant::Timestamp(1'000'000));
  EXPECT_EQ(block->Value(1, 0), Variant::Timestamp(1709253000'250'000));  // 2024-03-01 00:30:00.25 UTC
  EXPECT_EQ(block->Value(2, 0), Variant::Text("UTC"));
}

}  // namespace
}  // namespace tarnwick::testing
