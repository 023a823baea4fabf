// Connection strings as the drivers read them: how the PostgreSQL keys become
// libpq parameters (no value can add a key), and how the ODBC text is
// rebuilt for the driver manager. The registry's choice of provider is
// tested with the registry, in tests/platform.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "platform/base/automation_error.h"
#include "platform/data/driver.h"
#include "platform/drivers/odbc/odbc_driver.h"
#include "platform/drivers/postgresql/postgresql_driver.h"

namespace tarnwick::testing {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The parameters the provider adds to every connection.
Params WithOwn(Params p, bool timeout = true) {
  if (timeout) p.emplace_back("connect_timeout", "15");
  p.emplace_back("client_encoding", "UTF8");
  p.emplace_back("fallback_application_name", "tarnwick");
  const Params keepalive = {{"keepalives", "1"},       {"keepalives_idle", "5"},         {"keepalives_interval", "2"},
                            {"keepalives_count", "3"}, {"tcp_user_timeout", "15000"}};
  p.insert(p.end(), keepalive.begin(), keepalive.end());
  return p;
}

TEST(PostgreSQLConnectParams, MapsKeysToLibpqKeywordsOneValueEach) {
  struct Case {
    const char* label;
    const char* text;
    Params want;
  };
  const Case cases[] = {
      {"ado_keys", "Provider=PostgreSQL;Host=db1;Port=5433;Database=shop;User ID=ann;Password=s3cret",
       WithOwn({{"host", "db1"}, {"port", "5433"}, {"dbname", "shop"}, {"user", "ann"}, {"password", "s3cret"}})},
      {"keys_ignore_case_and_aliases", "PROVIDER=postgresql;SERVER=db1;initial catalog=shop;uid=ann;pwd=x",
       WithOwn({{"host", "db1"}, {"dbname", "shop"}, {"user", "ann"}, {"password", "x"}})},
      {"quoted_values_keep_semicolons_and_quotes", "Provider=PostgreSQL;Password=\"a;b'c\";Database='it''s'",
       WithOwn({{"password", "a;b'c"}, {"dbname", "it's"}})},
      // A value that looks like more conninfo stays one value.
      {"injection_in_database", "Provider=PostgreSQL;Database=x' host=evil", WithOwn({{"dbname", "x' host=evil"}})},
      {"injection_with_equals", "Provider=PostgreSQL;Database=\"x host=evil port=1\"",
       WithOwn({{"dbname", "x host=evil port=1"}})},
      {"uri_in_database_is_a_name", "Provider=PostgreSQL;Database=postgresql://evil/db",
       WithOwn({{"dbname", "postgresql://evil/db"}})},
      {"timeout_given", "Provider=PostgreSQL;Timeout=3", WithOwn({{"connect_timeout", "3"}}, false)},
      // libpq would wait for ever; the provider never does.
      {"timeout_zero_is_the_default", "Provider=PostgreSQL;Connect Timeout=0", WithOwn({{"connect_timeout", "15"}}, false)},
      {"command_timeout_is_not_libpq_s", "Provider=PostgreSQL;Command Timeout=5;Host=a", WithOwn({{"host", "a"}})},
      {"share_results_is_not_libpq_s", "Provider=PostgreSQL;Share Results=No;Host=a", WithOwn({{"host", "a"}})},
      {"repeated_key_last_wins", "Provider=PostgreSQL;Host=a;Host=b", WithOwn({{"host", "b"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PostgreSQLConnectParams({}, ConnectionString::Parse(c.text)), c.want);
  }
}

TEST(PostgreSQLConnectParams, ParsesUrisIntoSeparateKeywords) {
  struct Case {
    const char* uri;
    Params want;
  };
  const Case cases[] = {
      {"postgresql://ann:p%40ss@db1:5433/shop",
       WithOwn({{"host", "db1"}, {"port", "5433"}, {"dbname", "shop"}, {"user", "ann"}, {"password", "p@ss"}})},
      {"postgres:///shop?host=/run/pg&connect_timeout=4",
       WithOwn({{"host", "/run/pg"}, {"dbname", "shop"}, {"connect_timeout", "4"}}, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto got = PostgreSQLConnectParams(c.uri, {});
    // libpq lists its keywords in its own order; compare as sets.
    std::sort(got.begin(), got.end());
    Params want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(PostgreSQLConnectParams, RefusesUnknownKeysAndBadUrisWithoutEchoingValues) {
  struct Case {
    const char* uri;
    const char* text;
    const char* secret;
  };
  const Case cases[] = {
      {"", "Provider=PostgreSQL;Passwort=TopSecret1", "TopSecret1"},
      {"", "Provider=PostgreSQL;options=-c default_transaction_read_only=off", "read_only=off"},
      {"postgresql://ann:TopSecret2@db1/shop?bogus=1", "", "TopSecret2"},
      {"postgresql://ann:TopSecret3@db1:notaport%zz/shop", "", "TopSecret3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    try {
      PostgreSQLConnectParams(c.uri, ConnectionString::Parse(c.text));
      ADD_FAILURE() << "no error";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), hresult::kInvalidArg);
      EXPECT_EQ(e.source(), "Tarnwick.PostgreSQL");
      EXPECT_EQ(e.description().find(c.secret), std::string::npos) << e.description();
    }
  }
}

TEST(ODBCConnectText, DropsProviderAndBracesValuesThatCouldAddKeys) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Provider=ODBC;DSN=shop;UID=ann;PWD=x", "DSN=shop;UID=ann;PWD=x;"},
      {"Driver={PostgreSQL Unicode};Servername=db1", "Driver={PostgreSQL Unicode};Servername=db1;"},
      {"Driver=SQLite3;PWD={a;b}}c}", "Driver=SQLite3;PWD={a;b}}c};"},
      {"DSN=shop;PWD=\"x;DSN=evil\"", "DSN=shop;PWD={x;DSN=evil};"},
      {"DSN=shop;PWD='{x};DSN=evil;{y}'", "DSN=shop;PWD={{x}};DSN=evil;{y}}};"},
      {"DSN=shop;Database=' padded '", "DSN=shop;Database={ padded };"},
      // The data-access layer's own keys never reach the driver manager.
      {"DSN=shop;Share Results=No;Command Timeout=5;UID=ann", "DSN=shop;UID=ann;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ODBCConnectText(ConnectionString::Parse(c.text)), c.want);
  }
}

TEST(ODBCDeliversUtf8Text, OnlyTheSQLite3DriverReadsNarrowText) {
  struct Case {
    const char* driver;
    const char* dbms;
    bool utf8;
  };
  const Case cases[] = {
      {"sqlite3odbc.so", "SQLite", true},
      {"libsqlite3odbc.so", "SQLite", true},
      {"libsqlite3odbc-0.9998.so", "SQLite", true},
      {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so", "SQLite", true},
      {"sqliteodbc.so", "SQLite", false},         // the SQLite 2 driver
      {"sqlite3odbcx.so", "SQLite", false},       // another library's name
      {"sqlite3odbc.so", "PostgreSQL", false},    // not the DBMS it names
      {"psqlodbcw.so", "PostgreSQL", false},      // probed on each connection instead
      {"psqlodbca.so", "PostgreSQL", false},
      {"libmyodbc8w.so", "MySQL", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + " / " + c.dbms);
    EXPECT_EQ(ODBCDeliversUtf8Text(c.driver, c.dbms), c.utf8);
  }
}

}  // namespace
}  // namespace tarnwick::testing

namespace tarnwick {
namespace {

TEST(ShareResults, ReadsYesAndNoAndRefusesTheRestWithoutQuotingIt) {
  struct Case {
    const char* text;
    std::optional<bool> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"Data Source=x", true},
      {"Data Source=x;Share Results=Yes", true},
      {"Data Source=x;share results=TRUE", true},
      {"Data Source=x;Share Results=1", true},
      {"Data Source=x;Share Results=No", false},
      {"Data Source=x;Share Results=false", false},
      {"Data Source=x;Share Results=0", false},
      {"Data Source=x;Share Results=", std::nullopt},
      {"Data Source=x;Share Results=secret-ish", std::nullopt},
      {"Data Source=x;Password=a;Share Results=secret-ish", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      EXPECT_EQ(SharesResults(ConnectionString::Parse(c.text)), c.want);
    } catch (const AutomationError& e) {
      EXPECT_FALSE(c.want.has_value()) << e.description();
      EXPECT_EQ(e.number(), hresult::kInvalidArg);
      EXPECT_EQ(e.description().find("secret-ish"), std::string::npos) << e.description();
    }
  }
}

}  // namespace
}  // namespace tarnwick
