// Change tokens of the drivers, on real databases: an SQLite file in
// rollback-journal and in WAL mode, and the throwaway PostgreSQL cluster. A
// token stays the same while nothing is committed and changes with every
// commit, by this process or another; an SQLite file replaced by a rename
// changes it and is read anew; the token read with a query's rows proves
// them current only while a later token equals it; tokens that may not be
// compared (two SQLite connections) never compare equal.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/loader/loader_data_access.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/processes.h"
#include "tests/support/require.h"
#include "tests/support/sample_database.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::PgCluster;

struct Flavour {
  const char* name;
  const char* journal;  // SQLite's journal mode; null for PostgreSQL
};
void PrintTo(const Flavour& f, std::ostream* os) { *os << f.name; }

class ChangeTokenTest : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarnwick-change-token-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "items.db").string();
    if (sqlite()) {
      testing::CreateSqliteDatabase(file_, std::string("PRAGMA journal_mode=") + GetParam().journal +
                                               "; CREATE TABLE token_items(v INTEGER); INSERT INTO token_items VALUES (1)");
      cs_ = "Data Source=" + file_;
      return;
    }
    pg_.emplace(PgCluster::FromEnv("TARNWICK_REL_PG_ENV"));
    if (!pg_->why().empty()) return;
    cs_ = pg_->ConnectionString();
    Run("DROP TABLE IF EXISTS token_items CASCADE; CREATE TABLE token_items(v integer); INSERT INTO token_items VALUES (1); "
        "GRANT SELECT ON token_items TO " + pg_->Get("TARNWICK_PG_USER"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  bool sqlite() const { return GetParam().journal != nullptr; }
  std::string why_not() const { return pg_ ? pg_->why() : std::string(); }
  std::unique_ptr<DriverSession> Session() const { return providers_.Connect(cs_); }
  // Commits `sql` in another process.
  void Run(const std::string& sql) const {
    if (!sqlite()) {
      ASSERT_TRUE(pg_->Admin(sql)) << sql;
      return;
    }
    const std::string file = file_;
    testing::ChildProcess child([&] {
      testing::ChangeSqliteDatabase(file, sql);
      return 0;
    });
    ASSERT_EQ(child.Wait(30s), 0);
  }
  static std::string Values(const RecordBlock& block) {
    std::string out;
    for (std::uint64_t r = 0; r < block.row_count(); ++r) out += block.Value(0, r).ToString() + ";";
    return out;
  }

  ProviderRegistry providers_ = BuiltinProviders();
  std::filesystem::path dir_;
  std::string file_;
  std::string cs_;
  std::optional<PgCluster> pg_;
};

#define REQUIRE_DATABASE() TARNWICK_REQUIRE(why_not())

TEST_P(ChangeTokenTest, StaysWhileNothingIsCommittedAndChangesWithEveryCommitOfAnotherProcess) {
  REQUIRE_DATABASE();
  auto session = Session();
  const std::optional<std::string> first = session->ChangeToken();
  ASSERT_TRUE(first.has_value());
  // Reading changes nothing.
  session->Query("SELECT v FROM token_items");
  EXPECT_EQ(session->ChangeToken(), first);
  std::vector<std::string> seen{*first};
  for (int i = 2; i <= 4; ++i) {
    Run("INSERT INTO token_items VALUES (" + std::to_string(i) + ")");
    const std::optional<std::string> now = session->ChangeToken();
    ASSERT_TRUE(now.has_value());
    for (const std::string& earlier : seen) EXPECT_NE(*now, earlier) << "after commit " << i;
    seen.push_back(*now);
    EXPECT_EQ(session->ChangeToken(), now) << "no commit since";
  }
}

TEST_P(ChangeTokenTest, TheTokenOfAQuerysRowsEqualsALaterOneOnlyWhileNothingWasCommitted) {
  REQUIRE_DATABASE();
  auto session = Session();
  std::optional<std::string> with_rows;
  const auto block = session->QueryWithToken("SELECT v FROM token_items ORDER BY v", with_rows);
  ASSERT_TRUE(with_rows.has_value());
  EXPECT_EQ(Values(*block), "1;");
  EXPECT_EQ(session->ChangeToken(), with_rows);
  Run("INSERT INTO token_items VALUES (2)");
  EXPECT_NE(session->ChangeToken(), with_rows);
  // A later query's token is the state its rows show.
  std::optional<std::string> again;
  EXPECT_EQ(Values(*session->QueryWithToken("SELECT v FROM token_items ORDER BY v", again)), "1;2;");
  EXPECT_EQ(session->ChangeToken(), again);
}

// The token and the rows are read in one read transaction, which ends
// with the read however it ends: a writer in another process that does not
// wait for locks at all commits at once after each (a transaction still
// held would make a rollback-journal writer fail as busy), and the next
// token tells its commit.
// The cases of SQLite files alone (a PostgreSQL database is not a file, and
// its snapshots hold no lock a writer waits for).
class SQLiteChangeTokenTest : public ChangeTokenTest {};

TEST_P(SQLiteChangeTokenTest, EveryReadWithATokenEndsItsTransactionWhetherTheStatementWorksOrFails) {
  REQUIRE_DATABASE();
  struct Case {
    const char* statement;
    bool fails;
  };
  const Case cases[] = {
      {"SELECT v FROM token_items ORDER BY v", false},
      {"SELECT v FROM token_items WHERE v > 1000", false},  // no rows
      {"SELECT v FROM no_such_table", true},                // fails to prepare
      {"DELETE FROM token_items", true},                    // refused
      {"SELECT v FROM token_items; SELECT 1", true},        // two statements
      {"SELECT json('not json') FROM token_items", true},   // fails while stepping
  };
  auto session = Session();
  const std::string file = file_;
  int next = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    std::optional<std::string> token;
    if (c.fails) {
      EXPECT_THROW(session->QueryWithToken(c.statement, token), AutomationError);
      EXPECT_FALSE(token.has_value());
    } else {
      session->QueryWithToken(c.statement, token);
      ASSERT_TRUE(token.has_value());
    }
    const std::optional<std::string> before = session->ChangeToken();
    ASSERT_TRUE(before.has_value());
    const std::string insert = "INSERT INTO token_items VALUES (" + std::to_string(next++) + ")";
    testing::ChildProcess writer([&] {
      sqlite3* raw = nullptr;
      const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
      std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
      if (opened != SQLITE_OK) return 2;
      return sqlite3_exec(db.get(), insert.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1;
    });
    ASSERT_EQ(writer.Wait(30s), 0) << "the commit found the database still locked";
    EXPECT_NE(session->ChangeToken(), before);
  }
  std::optional<std::string> token;
  const auto block = session->QueryWithToken("SELECT count(*) FROM token_items", token);
  EXPECT_EQ(Values(*block), std::to_string(1 + std::size(cases)) + ";");
  EXPECT_EQ(session->ChangeToken(), token);
}

// Which sessions' tokens may be compared: PostgreSQL's snapshots are the
// cluster's; SQLite's counter is one connection's, so two connections'
// tokens differ even on an unchanged file.
TEST_P(ChangeTokenTest, TokensOfTwoSessionsCompareOnlyWhereTheProviderAllows) {
  REQUIRE_DATABASE();
  auto a = Session();
  auto b = Session();
  if (sqlite()) EXPECT_NE(a->ChangeToken(), b->ChangeToken());
  else EXPECT_EQ(a->ChangeToken(), b->ChangeToken());
}

TEST_P(ChangeTokenTest, AStatementThatReadsTheClockOrDrawsAtRandomHasNoToken) {
  REQUIRE_DATABASE();
  std::vector<std::string> varying, steady;
  if (sqlite()) {
    varying = {"SELECT random()", "SELECT hex(randomblob(4))", "SELECT date('now')", "SELECT datetime()",
               "SELECT julianday('now')", "SELECT unixepoch()", "SELECT strftime('%s')", "SELECT time()",
               "SELECT CURRENT_TIMESTAMP", "SELECT CURRENT_DATE", "SELECT CURRENT_TIME",
               "SELECT v FROM token_items WHERE v < abs(random())"};
    steady = {"SELECT abs(v) FROM token_items", "SELECT 'random()' AS t"};
  } else {
    Run("CREATE OR REPLACE VIEW token_now AS SELECT v, now() AS at FROM token_items; "
        "CREATE OR REPLACE FUNCTION \"Draw\"() RETURNS float8 LANGUAGE sql VOLATILE AS 'SELECT random()'; "
        "DROP SEQUENCE IF EXISTS token_seq; CREATE SEQUENCE token_seq; GRANT SELECT ON token_seq TO " +
        pg_->Get("TARNWICK_PG_USER") + "; "
        "CREATE OR REPLACE FUNCTION token_count() RETURNS bigint LANGUAGE sql STABLE AS "
        "'SELECT count(*) FROM token_items'; "
        "CREATE OR REPLACE VIEW token_steady AS SELECT v, upper('x') AS u FROM token_items; "
        "GRANT SELECT ON token_now, token_steady TO " + pg_->Get("TARNWICK_PG_USER"));
    varying = {"SELECT random()", "SELECT clock_timestamp()::text", "SELECT now()::text", "SELECT timeofday()",
               "SELECT CURRENT_TIMESTAMP::text", "SELECT CURRENT_DATE::text", "SELECT LOCALTIMESTAMP::text",
               "SELECT v, at FROM token_now", "SELECT \"Draw\"()", "SELECT token_count()",
               "SELECT to_char(v, '999') FROM token_items", "SELECT v FROM token_items WHERE v < 2 * random()",
               "SELECT v FROM token_items ORDER BY v LIMIT (SELECT count(*) FROM pg_stat_activity)",
               "SELECT 'now'::timestamptz::text", "SELECT v FROM token_items WHERE 'today'::date > '2000-01-01'",
               "SELECT age('2000-01-01'::timestamp)::text", "SELECT last_value FROM token_seq"};
    steady = {"SELECT v FROM token_items", "SELECT v, u FROM token_steady", "SELECT 'random()' AS t",
              "SELECT upper('no w') AS u, abs(v) FROM token_items", "SELECT lpad(v::text, 4, '0') FROM token_items"};
  }
  auto session = Session();
  for (const std::string& sql : varying) {
    SCOPED_TRACE(sql);
    std::optional<std::string> token{"unset"};
    try {
      session->QueryWithToken(sql, token);
    } catch (const AutomationError& e) {
      ADD_FAILURE() << e.description();
    }
    EXPECT_FALSE(token.has_value());
  }
  for (const std::string& sql : steady) {
    SCOPED_TRACE(sql);
    std::optional<std::string> token;
    session->QueryWithToken(sql, token);
    EXPECT_TRUE(token.has_value());
  }
}

// The same session reads the same view before and after it is redefined
// to read the clock: what the session learnt of the view before does not
// hold once the redefinition is committed.
TEST_P(ChangeTokenTest, AViewRedefinedToReadTheClockLosesItsTokenOnTheSameSession) {
  REQUIRE_DATABASE();
  const std::string grant = sqlite() ? "" : "; GRANT SELECT ON token_view TO " + pg_->Get("TARNWICK_PG_USER");
  Run("CREATE VIEW token_view AS SELECT v, 'fixed' AS at FROM token_items" + grant);
  auto session = Session();
  for (int round = 0; round < 2; ++round) {  // the second round as a repeated pass reads it
    std::optional<std::string> token;
    session->QueryWithToken("SELECT v, at FROM token_view", token);
    EXPECT_TRUE(token.has_value()) << "round " << round;
  }
  Run(std::string(sqlite() ? "DROP VIEW token_view; CREATE VIEW token_view AS SELECT v, datetime('now') AS at FROM token_items"
                           : "CREATE OR REPLACE VIEW token_view AS SELECT v, now()::text AS at FROM token_items") +
      grant);
  std::optional<std::string> token{"unset"};
  session->QueryWithToken("SELECT v, at FROM token_view", token);
  EXPECT_FALSE(token.has_value()) << *token;
}

// A file renamed over the database is another database: the token changes
// and the session reads the new file, not the one it had open.
TEST_P(SQLiteChangeTokenTest, AFileReplacedByRenameChangesTheTokenAndIsRead) {
  REQUIRE_DATABASE();
  auto session = Session();
  std::optional<std::string> before;
  EXPECT_EQ(Values(*session->QueryWithToken("SELECT v FROM token_items", before)), "1;");
  const std::string next = (dir_ / "next.db").string();
  testing::CreateSqliteDatabase(next, std::string("PRAGMA journal_mode=") + GetParam().journal +
                                          "; CREATE TABLE token_items(v INTEGER); INSERT INTO token_items VALUES (1)");
  std::filesystem::rename(next, file_);
  const std::optional<std::string> after = session->ChangeToken();
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after, before) << "the same rows, but another file";
  testing::ChangeSqliteDatabase(file_, "INSERT INTO token_items VALUES (9)");
  std::optional<std::string> token;
  EXPECT_EQ(Values(*session->QueryWithToken("SELECT v FROM token_items ORDER BY v", token)), "1;9;");
  EXPECT_NE(token, after);
  // A file taken away: the token's read fails as opening it would.
  std::filesystem::remove(file_);
  EXPECT_THROW(session->ChangeToken(), AutomationError);
}

// The server's way to read a token, through the database's loader: the
// same while nothing is committed, another after a commit; none for a
// provider that cannot tell.
TEST_P(ChangeTokenTest, TheServerReadsATokenThroughTheDatabasesLoader) {
  REQUIRE_DATABASE();
  loader::LoaderSettings settings;
  settings.program = TARNWICK_LOADER_PATH;
  settings.per_database = 1;
  const auto pool = std::make_shared<loader::LoaderPool>(settings);
  const std::optional<std::string> first = loader::ChangeTokenOf(pool, cs_);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(loader::ChangeTokenOf(pool, cs_), first);
  Run("INSERT INTO token_items VALUES (5)");
  const std::optional<std::string> after = loader::ChangeTokenOf(pool, cs_);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after, first);
  EXPECT_FALSE(loader::ChangeTokenOf(pool, "DSN=tarnwick-nowhere").has_value());
}

INSTANTIATE_TEST_SUITE_P(Providers, ChangeTokenTest,
                         ::testing::Values(Flavour{"SQLiteRollback", "delete"}, Flavour{"SQLiteWal", "wal"},
                                           Flavour{"PostgreSQL", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Providers, SQLiteChangeTokenTest,
                         ::testing::Values(Flavour{"SQLiteRollback", "delete"}, Flavour{"SQLiteWal", "wal"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick
