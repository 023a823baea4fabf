/*
 * Writes SQLite fixture files by running a script of SQL through one helper that opens the file,
 * executes the script and closes it again. The fixture builders only compose a script and hand it
 * to the creating function, which refuses a path that exists; changing a file goes straight to the
 * helper. No state outlives a call.
 */
#include "tests/support/sample_database.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace tarnwick::testing {

namespace {

void RunSql(const std::string& path, const std::string& sql, int open_flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, open_flags, nullptr);
  // Owned before the result is checked, because SQLite usually hands back a handle even when
  // opening fails, and that one needs closing too.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot open " + path + ": " + sqlite3_errstr(rc));
  // A server's loader may be reading the file at this moment: wait it out,
  // as any writer of a database that others read must.
  sqlite3_busy_timeout(db.get(), 30000);
  char* err = nullptr;
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied before sqlite3_free releases the text. Statements that ran before the failing one
    // stay in effect unless the script opened a transaction.
    std::string message = err ? err : "sqlite error";
    sqlite3_free(err);
    throw std::runtime_error("cannot change " + path + ": " + message);
  }
}

}  // namespace

void CreateSqliteDatabase(const std::string& path, const std::string& sql) {
  if (std::filesystem::exists(path)) throw std::runtime_error(path + " exists already");
  RunSql(path, sql, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

void ChangeSqliteDatabase(const std::string& path, const std::string& sql) {
  // Without the CREATE flag a missing file is an error, not a new empty database.
  RunSql(path, sql, SQLITE_OPEN_READWRITE);
}

void CreateLookupDatabase(const std::string& path) {
  CreateSqliteDatabase(path,
                       "CREATE TABLE Countries(code TEXT, name TEXT);"
                       "INSERT INTO Countries VALUES ('DE','Germany'),('FR','France'),('IT','Italy');"
                       "CREATE TABLE Units(id INTEGER, label TEXT);"
                       "INSERT INTO Units VALUES (1,'piece'),(2,'box');");
}

// The recursive query counts from 1 while i < rows: 3 gives 1, 2, 3. The seed row comes before
// that test, so even 0 gives one row.
void CreateItemsDatabase(const std::string& path, int rows) {
  CreateSqliteDatabase(path,
                       "CREATE TABLE Small(name TEXT, id INTEGER); CREATE TABLE Big(name TEXT, id INTEGER);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " +
                           std::to_string(rows) +
                           ")"
                           " INSERT INTO Big SELECT 'Item number ' || i, i FROM n;"
                           "INSERT INTO Small SELECT name, id FROM Big WHERE id <= 100;");
}

}  // namespace tarnwick::testing
