// The ODBC provider (unixODBC driver manager). Reached by "Provider=ODBC;..."
// or by any connection string with a DSN=, Driver= or FileDSN= key and no
// provider. The pairs of the string, less the Provider key, go to
// SQLDriverConnect without prompting; a value holding ';', braces or blanks
// at its ends is sent in ODBC braces, so no value can add another key.
// Driver= must name a driver registered with the driver manager, never a
// library path; the driver manager's file-DSN and trace keys (FileDSN,
// SaveFile, Trace, TraceFile, TraceDll) and the SQLite driver's LoadExt are
// refused. The SQLite driver gets NoCreat=1 and BigInt=1, and a Database=
// file that does not exist is refused before connecting, so no file is ever
// created; psqlODBC gets BoolsAsChar=0. PostgreSQL and MariaDB/MySQL
// sessions run in UTC.
//
// Reading only: the connection is opened in read-only access mode and with
// auto-commit off, and every statement's transaction is rolled back when its
// rows are read, so a driver that ignores the access mode still keeps no
// change. A statement must return rows, and only one statement is allowed.
// Rows are fetched in blocks of bound columns, long ones included with a
// modest buffer; a value that does not fit makes the statement run once more
// with the text and binary columns read piece by piece, one row at a time.
// Text is read as UTF-16 and converted to UTF-8, except from drivers known to
// deliver UTF-8 for narrow text (the SQLite driver, also spoken to through
// the narrow calls), from psqlODBC where a probe on connecting shows its
// narrow text to be the session's UTF-8 unchanged, and from MariaDB
// Connector/ODBC (read as utf8mb4 bytes); narrow text that is not
// well-formed UTF-8 gets U+FFFD.
//
// A session owns its environment and connection handles and is used from one
// thread. Failures are AutomationErrors with source "Tarnwick.ODBC"; the
// description is the driver manager's diagnostics (SQLSTATE, native error,
// message), with any password removed.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/data/driver.h"

namespace tarnwick {

void RegisterODBCProvider(ProviderRegistry& registry);

// The connection string handed to the driver manager: the pairs of `parsed`
// less Provider and the keys in `omit`, values braced where they need it.
std::string ODBCConnectText(const ConnectionString& parsed, std::initializer_list<std::string_view> omit = {});

// True for a driver whose narrow text (SQL_C_CHAR) is UTF-8 whatever the
// locale, given SQLGetInfo's SQL_DRIVER_NAME and SQL_DBMS_NAME: only the
// SQLite 3 driver (sqlite3odbc.so, libsqlite3odbc-*.so). psqlODBC's is
// probed on each connection instead.
bool ODBCDeliversUtf8Text(std::string_view driver_name, std::string_view dbms_name);

}  // namespace tarnwick
