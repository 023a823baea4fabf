// What the drivers share about the texts they handle: keeping a password out
// of every message, the one table from SQLSTATE to error number, and the
// check that a list's text is one statement. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/automation_error.h"

namespace tarnwick {

// `text` with every occurrence of `secret` replaced by "***"; unchanged
// when the secret is empty. Every driver message passes through this before
// it becomes an AutomationError, since drivers may echo connection details.
std::string Scrub(std::string text, std::string_view secret);

// The error number for a failure a server reported with SQLSTATE `state`
// (empty when there is none) and message `message`. The message is looked
// at because some ODBC drivers (SQLite's) report every failure under one
// generic state. One table for the PostgreSQL and ODBC providers, so that a
// database answers the same number whichever way it is reached:
//   42S02, 42P01 or "no such table"                      kNoSuchTable
//   class 28 or "authentication failed"                  kLoginFailed
//   classes 42, 37, 22, 25; 07002, 0A000; "syntax
//   error", "readonly database", "read-only"             kStatementError
//   HY001, 53200                                         kOutOfMemory
//   HYT00, HYT01, 57014 "statement timeout"              kQueryTimeout
//   57014 otherwise, HY008 (cancelled)                   kCancelled
//   anything else                                        kFail
std::int32_t NumberForSqlState(std::string_view state, std::string_view message);

// The error a driver raises for a database's failure: a time-out's
// description starts "query timeout: ", as every time-out's does.
AutomationError DriverError(std::int32_t number, const char* source, std::string description);

// True when `rest` holds nothing but blanks, semicolons and comments.
bool OnlyTrivia(std::string_view rest);

// True when `text` holds one statement: the first ';' outside quotes,
// brackets and comments may only be followed by trivia (see OnlyTrivia). An
// unterminated quote or comment runs to the end and counts as one statement;
// the server then refuses the text itself.
bool SingleStatement(std::string_view text);

}  // namespace tarnwick
