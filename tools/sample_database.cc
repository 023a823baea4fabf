/*
 * Builds a small SQLite database from one fixed script, replacing any file at the path. Failure to
 * remove, open or fill the file is thrown as an exception, and a failed fill can leave a partly
 * filled file behind.
 */
#include "tools/sample_database.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

namespace tarnwick {

void CreateSampleDatabase(const std::string& path) {
  static constexpr const char* kSchema = R"sql(
    CREATE TABLE Articles(ID INTEGER PRIMARY KEY, Name TEXT NOT NULL, Price REAL, Active INTEGER NOT NULL);
    INSERT INTO Articles VALUES
      (1001, 'Hex bolt M8x40', 0.18, 1),
      (1002, 'Hex nut M8', 0.05, 1),
      (1003, 'Washer 8.4 mm', 0.02, 1),
      (1004, 'Wood screw 4x30', 0.03, 0),
      (1005, 'Wall plug 8 mm', 0.04, 1),
      (1006, 'Threaded rod M8 1 m', 2.40, 1);
    CREATE TABLE Countries(Code TEXT PRIMARY KEY, Name TEXT NOT NULL, Continent TEXT);
    INSERT INTO Countries VALUES
      ('AT', 'Austria', 'Europe'), ('CH', 'Switzerland', 'Europe'), ('DE', 'Germany', 'Europe'),
      ('FR', 'France', 'Europe'), ('JP', 'Japan', 'Asia'), ('US', 'United States', 'North America'),
      ('AQ', 'Antarctica', NULL);
    CREATE TABLE Units(Code TEXT PRIMARY KEY, Label TEXT NOT NULL, Factor REAL);
    INSERT INTO Units VALUES
      ('pc', 'Piece', 1), ('kg', 'Kilogram', 1000), ('g', 'Gram', 1), ('m', 'Metre', NULL), ('box', 'Box of 100', 100);
  )sql";
  // The CREATE TABLE statements would fail on a file that already has these tables. A path that
  // does not exist is no error here.
  std::filesystem::remove(path);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite can hand back a handle even when opening fails, so it is owned before rc is checked.
  // Closing a null handle does nothing.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot create " + path + ": " + sqlite3_errstr(rc));
  char* err = nullptr;
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite, so it is copied before being freed.
    std::string message = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("cannot fill " + path + ": " + message);
  }
}

}  // namespace tarnwick
