// The SQLite databases that tests and benchmarks read lists from. One
// function writes them all (CreateSqliteDatabase); the others name the
// contents that more than one test relies on.
//
// The product's own sample (tools/sample_database.h, for the demo and the
// examples) stays with the tools; these are the tests' fixtures.
// Every Create function replaces nothing: `path` must not exist yet, so two
// tests cannot share a file by accident. Throws std::runtime_error on failure.
#pragma once

#include <string>

namespace tarnwick::testing {

// Creates the SQLite file `path` and runs `sql` (any number of statements)
// in it.
void CreateSqliteDatabase(const std::string& path, const std::string& sql);

// Runs `sql` in the existing SQLite file `path` (a test changing the rows
// a server will reload).
void ChangeSqliteDatabase(const std::string& path, const std::string& sql);

// Countries(code, name): DE Germany, FR France, IT Italy, in that order;
// Units(id, label): 1 piece, 2 box. The database of PrivateBus.
void CreateLookupDatabase(const std::string& path);

// Tables Small and Big (name TEXT, id INTEGER): `rows` rows "Item number
// <i>" with id i in Big, its first 100 in Small.
void CreateItemsDatabase(const std::string& path, int rows);

// A SQLite list's table whose one row (columns a, b) never comes: a count
// that never ends, in constant memory and all CPU, until the query's
// Command Timeout or its client leaves.
inline constexpr const char* kEndlessTable =
    "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT max(i) AS a, 1 AS b FROM n)";

}  // namespace tarnwick::testing
