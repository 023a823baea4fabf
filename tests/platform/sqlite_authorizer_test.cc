// The SQLite provider runs a list's text under an authorizer that lets it
// read and nothing else: no writes, no schema changes, no PRAGMA, no ATTACH,
// no transactions, and only functions known to be harmless. Forms that
// could plant a pointer (fts3_tokenizer), load code (load_extension) or
// change the connection's behaviour fail the load with a clear error; the
// forms lists really use go on working.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "platform/base/automation_error.h"
#include "platform/records/record_cursor.h"
#include "platform/drivers/sqlite/sqlite_driver.h"

namespace tarnwick {
namespace {

// Each test gets a fresh database, written with the plain sqlite3 API where no authorizer is in
// the way, and only then a driver session on it, so the tables, the view and the full-text rows
// exist before any restriction applies. Tests go through two helpers: ErrorOf turns a refusal into
// a value to inspect, and Column reads one field of every row for comparison.
class SQLiteAuthorizer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing a file.
    path_ = std::filesystem::temp_directory_path() / ("tarnwick-sqlite-auth-" + std::to_string(::getpid()) + ".db");
    // A file left by a run that died would make CREATE TABLE fail. Removing a file that does not
    // exist is not an error here.
    std::filesystem::remove(path_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    // The rows are chosen for the expectations below: the prices add up to 2.35, Gear has a NULL
    // Doc, and Nut has quantity 0, which keeps it out of the InStock view.
    const char* sql =
        "CREATE TABLE Items(ID INTEGER NOT NULL, Name TEXT, Price REAL, Doc TEXT);"
        "INSERT INTO Items VALUES (1,'Bolt',0.25,'{\"k\":\"a\"}'),(2,'Nut',0.1,'{\"k\":\"b\"}'),(3,'Gear',2,NULL);"
        "CREATE TABLE Stock(ItemID INTEGER, Qty INTEGER);"
        "INSERT INTO Stock VALUES (1,10),(2,0),(3,7);"
        "CREATE VIEW InStock AS SELECT i.Name, s.Qty FROM Items i JOIN Stock s ON s.ItemID = i.ID WHERE s.Qty > 0;"
        "CREATE VIRTUAL TABLE Notes3 USING fts3(body);"
        "INSERT INTO Notes3(body) VALUES ('the quick brown fox'),('lazy dogs sleep');";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // SQLite can be built without FTS5, so a failure is recorded rather than asserted.
    // sqlite3_exec stops at the first failing statement, so without the module the INSERT is not
    // tried either.
    has_fts5_ = sqlite3_exec(db, "CREATE VIRTUAL TABLE Notes5 USING fts5(body);"
                                 "INSERT INTO Notes5(body) VALUES ('red apples'),('green pears');",
                             nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    session_ = OpenSQLiteSession(path_.string());
  }
  void TearDown() override {
    // The session goes first, so the file is no longer in use when it is removed.
    session_.reset();
    std::filesystem::remove(path_);
  }
  // Runs the statement and drops its rows; an empty result means the statement was accepted. Any
  // other exception type passes through and fails the test.
  std::optional<AutomationError> ErrorOf(const std::string& sql) {
    try {
      session_->Query(sql);
    } catch (const AutomationError& e) {
      return e;
    }
    return std::nullopt;
  }
  // Collects the field in row order as text, and gives an empty vector for an empty result. A
  // refused statement throws out of here, which fails the calling test.
  std::vector<std::string> Column(const std::string& sql, const char* field) {
    RecordCursor c(session_->Query(sql));
    std::vector<std::string> out;
    for (; !c.IsEOF(); c.MoveNext()) out.push_back(c.Value(field).ToString());
    return out;
  }

  std::filesystem::path path_;
  bool has_fts5_ = false;
  std::unique_ptr<DriverSession> session_;
};

TEST_F(SQLiteAuthorizer, RefusesEveryFormThatDoesMoreThanRead) {
  const std::vector<std::string> refused = {
      // a pointer planted in, or read out of, the FTS3 tokenizer table
      "SELECT a, b FROM (SELECT fts3_tokenizer('simple', x'4141414141414141') AS a, 1 AS b)",
      "SELECT a, b FROM (SELECT fts3_tokenizer('simple') AS a, 1 AS b)",
      "SELECT load_extension('/nonexistent/extension.so')",
      "SELECT sqlite_compileoption_get(0)",
      "ATTACH DATABASE ':memory:' AS other",
      "DETACH DATABASE main",
      "PRAGMA writable_schema=1",
      "PRAGMA journal_mode=OFF",
      "PRAGMA query_only=0",
      "PRAGMA table_info(Items)",
      "SELECT name FROM pragma_table_info('Items')",
      "BEGIN IMMEDIATE",
      "BEGIN",
      "SAVEPOINT s",
      "INSERT INTO Items(ID) VALUES (9)",
      "UPDATE Items SET Name = 'x'",
      "UPDATE sqlite_master SET sql = '' WHERE name = 'Items'",
      "DELETE FROM Items",
      "CREATE TABLE Other(x)",
      "CREATE TEMP TABLE Other(x)",
      "CREATE TEMP VIEW Other AS SELECT 1",
      "DROP TABLE Items",
      "WITH doomed AS (SELECT ID FROM Items) DELETE FROM Items WHERE ID IN (SELECT ID FROM doomed)",
      "ANALYZE",
      "VACUUM",
      "REINDEX",
  };
  for (const std::string& sql : refused) {
    SCOPED_TRACE(sql);
    const auto e = ErrorOf(sql);
    // Recording the failure and going on, rather than asserting, lets one run report each accepted
    // statement, and keeps the empty optional from being dereferenced below.
    if (!e) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(e->source(), "Tarnwick.SQLite");
    EXPECT_FALSE(e->description().empty());
  }
  // This runs on the same session after all the refusals, so it also shows that the session still
  // reads. An INSERT that got through would give 4, and the DELETE FROM Items would give 0.
  EXPECT_EQ(Column("SELECT count(*) AS n FROM Items", "n"), std::vector<std::string>{"3"}) << "nothing was changed";
}

TEST_F(SQLiteAuthorizer, RefusalNamesWhatWasRefused) {
  const auto e = ErrorOf("SELECT fts3_tokenizer('simple') AS a, 1 AS b");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->number(), hresult::kPermissionDenied);
  EXPECT_THAT(e->description(), ::testing::HasSubstr("fts3_tokenizer"));
  const auto pragma = ErrorOf("PRAGMA writable_schema=1");
  ASSERT_TRUE(pragma);
  EXPECT_THAT(pragma->description(), ::testing::HasSubstr("PRAGMA"));
}

// The reproduction: a list that plants a pointer as the "simple" tokenizer,
// then a list on an FTS3 table over the same connection, which would call
// through that pointer.
TEST_F(SQLiteAuthorizer, PlantedTokenizerPointerNeverReachesAnFts3Query) {
  // ASSERT rather than EXPECT: had the pointer been planted, the MATCH query below could call
  // through it and bring down the whole test process.
  ASSERT_TRUE(ErrorOf("SELECT a, b FROM (SELECT fts3_tokenizer('simple', x'4141414141414141') AS a, 1 AS b)"))
      << "the tokenizer pointer was planted";
  EXPECT_EQ(Column("SELECT body FROM Notes3 WHERE body MATCH 'fox'", "body"),
            std::vector<std::string>{"the quick brown fox"});
}

TEST_F(SQLiteAuthorizer, ReadingFormsStillWork) {
  struct Case {
    std::string sql;
    std::vector<std::string> names;
  };
  // Each query names its column v, so one loop can read them all. Some results worked out: the sum
  // 2.35 times 100 rounds to 235; row_number counts from the highest ID, so Gear (3) gets 1 and
  // Bolt (1) gets 3; LIKE ignores ASCII case, so 'b%' matches Bolt.
  const std::vector<Case> cases = {
      {"SELECT Name AS v FROM Items ORDER BY ID", {"Bolt", "Nut", "Gear"}},
      {"SELECT Name AS v FROM InStock ORDER BY Name", {"Bolt", "Gear"}},
      {"SELECT i.Name AS v FROM Items i JOIN Stock s ON s.ItemID = i.ID WHERE s.Qty = 0", {"Nut"}},
      {"SELECT upper(substr(Name, 1, 2)) || printf('%03d', ID) AS v FROM Items WHERE ID = 1", {"BO001"}},
      {"SELECT coalesce(json_extract(Doc, '$.k'), 'none') AS v FROM Items ORDER BY ID", {"a", "b", "none"}},
      {"SELECT Doc ->> '$.k' AS v FROM Items WHERE ID = 2", {"b"}},
      {"SELECT value AS v FROM json_each('[\"x\",\"y\"]')", {"x", "y"}},
      {"SELECT count(*) || ':' || group_concat(Name, ',') AS v FROM Items", {"3:Bolt,Nut,Gear"}},
      {"SELECT CAST(round(sum(Price) * 100) AS INTEGER) AS v FROM Items", {"235"}},
      {"SELECT date('2026-12-16', '+1 day') AS v", {"2026-12-17"}},
      {"SELECT Name || row_number() OVER (ORDER BY ID DESC) AS v FROM Items ORDER BY ID", {"Bolt3", "Nut2", "Gear1"}},
      {"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3) SELECT x AS v FROM n",
       {"1", "2", "3"}},
      {"SELECT CASE WHEN Name LIKE 'b%' THEN 'yes' ELSE 'no' END AS v FROM Items WHERE ID = 1", {"yes"}},
      {"SELECT body AS v FROM Notes3 WHERE body MATCH 'lazy'", {"lazy dogs sleep"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(Column(c.sql, "v"), c.names);
  }
  // Notes5 exists only if SetUp could create it; without the module this check is passed over and
  // the test can still succeed.
  if (has_fts5_) {
    EXPECT_EQ(Column("SELECT body AS v FROM Notes5 WHERE Notes5 MATCH 'apples'", "v"),
              std::vector<std::string>{"red apples"});
  }
}

}  // namespace
}  // namespace tarnwick
