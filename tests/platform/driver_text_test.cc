// The drivers' common text handling: the password scrub, the one SQLSTATE
// table and the single-statement check that the SQLite and ODBC providers
// both rely on.
#include "platform/drivers/common/driver_text.h"

#include <gtest/gtest.h>

#include "platform/base/automation_error.h"

namespace tarnwick {
namespace {

// Each test here walks a table of inputs and expected results through one pure text function. The
// loops use EXPECT rather than ASSERT, so a failing row is reported with its input and the rows
// after it still run.
TEST(DriverText, ScrubReplacesEveryOccurrenceOfTheSecret) {
  struct Case {
    const char* text;
    const char* secret;
    const char* expected;
  };
  // Matches that touch are replaced one by one: "pwpw" with the secret "pw" gives two masks of
  // three asterisks, six in all, not one mask for the whole run.
  const Case cases[] = {
      {"password authentication failed: hunter2", "hunter2", "password authentication failed: ***"},
      {"hunter2 and again hunter2", "hunter2", "*** and again ***"},
      {"pwpw", "pw", "******"},
      {"nothing secret here", "hunter2", "nothing secret here"},
      {"an empty secret changes nothing", "", "an empty secret changes nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scrub(c.text, c.secret), c.expected) << c.text;
}

TEST(DriverText, OneSqlStateTableForPostgreSQLAndODBC) {
  struct Case {
    const char* state;
    const char* message;
    std::int32_t expected;
  };
  // The state alone does not always decide. HY000 appears twice, and the message text makes one
  // row a missing table and the other a statement error; likewise 08001 counts as a failed login
  // here because its message speaks of password authentication.
  const Case cases[] = {
      {"42P01", "relation \"x\" does not exist", hresult::kNoSuchTable},
      {"42S02", "", hresult::kNoSuchTable},
      {"HY000", "no such table: x", hresult::kNoSuchTable},  // SQLite's ODBC driver: one state for all
      {"28P01", "", hresult::kLoginFailed},
      {"08001", "FATAL: password authentication failed", hresult::kLoginFailed},
      {"42601", "syntax error at or near", hresult::kStatementError},
      {"37000", "", hresult::kStatementError},
      {"22012", "division by zero", hresult::kStatementError},
      {"25006", "cannot execute INSERT in a read-only transaction", hresult::kStatementError},
      {"25000", "", hresult::kStatementError},
      {"07002", "", hresult::kStatementError},
      {"0A000", "", hresult::kStatementError},
      {"HY000", "attempt to write a readonly database", hresult::kStatementError},
      {"HY001", "", hresult::kOutOfMemory},
      {"53200", "out of memory", hresult::kOutOfMemory},
      {"08006", "server closed the connection", hresult::kFail},
      {"", "", hresult::kFail},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NumberForSqlState(c.state, c.message), c.expected) << c.state << " " << c.message;
}

TEST(DriverText, SingleStatementAllowsOnlyTriviaAfterTheFirstSemicolon) {
  struct Case {
    const char* text;
    bool single;
  };
  // A semicolon inside a quoted string, a quoted or bracketed name, or a comment does not end the
  // statement. A line comment stops at its newline, so in "SELECT 1; -- note\nDELETE FROM t" the
  // DELETE is a second statement.
  const Case cases[] = {
      {"SELECT 1", true},
      {"SELECT 1;", true},
      {"SELECT 1 ; ;\n\t-- done\n/* really */ ;", true},
      {"SELECT ';DROP' AS a, \"b;c\", `d;e`, [f;g] FROM t", true},
      {"SELECT 1 -- ; DELETE FROM t", true},
      {"SELECT 1 /* ; DELETE FROM t */", true},
      {"SELECT 'it''s; fine'", true},
      {"SELECT 'unterminated; DELETE FROM t", true},  // the server refuses the text itself
      {"SELECT 1; SELECT 2", false},
      {"SELECT 1; DELETE FROM t", false},
      {"SELECT 1; -- note\nDELETE FROM t", false},
      {"SELECT 1; /* note */ x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SingleStatement(c.text), c.single) << c.text;
}

TEST(DriverText, OnlyTriviaIsBlanksSemicolonsAndComments) {
  struct Case {
    const char* rest;
    bool trivia;
  };
  // This is the tail rule by itself, with no statement in front. A block comment left open runs to
  // the end of the text and still counts as trivia, while a single other character such as "x"
  // does not.
  const Case cases[] = {
      {"", true},
      {" \t\r\n\v\f;;", true},
      {"-- to the end", true},
      {"/* open comment", true},
      {"/* a */ -- b\n ;", true},
      {"x", false},
      {"/* a */ SELECT 2", false},
      {"-- a\nSELECT 2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OnlyTrivia(c.rest), c.trivia) << c.rest;
}

}  // namespace
}  // namespace tarnwick
