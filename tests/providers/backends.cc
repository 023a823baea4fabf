/*
 * Builds the table "fruit" in a new SQLite file and in the PostgreSQL cluster from one set of
 * rows, and composes the connection strings that reach it. FruitRows feeds both the script that
 * inserts the rows and the tests that compare results, so the two cannot drift apart. Prepare must
 * succeed before anything else is called: it fills dir_ and pg_env_, from which the other methods
 * read, and looking up a missing setting throws. The destructor removes the folder, while the
 * cluster's table stays until the next script drops it.
 */
#include "tests/providers/backends.h"

#include <libpq-fe.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <memory>

#include "tests/support/pg_cluster.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

// Writes two digits per byte, high half first, so the bytes 00 ff 10 give "00ff10". The loop
// variable must be unsigned: a negative char shifted right would index before the table.
std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += kHex[c >> 4], out += kHex[c & 15];
  return out;
}

// Makes an SQL text literal by doubling each single quote, so it's becomes 'it''s'. Other bytes,
// backslashes included, pass unchanged.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The script that creates "fruit"; the two dialects differ only in the
// binary column's type and literals.
std::string FruitScript(bool postgres) {
  // The SQLite file is new each time, but the cluster outlives a fixture, so an earlier table has
  // to be dropped first.
  std::string sql =
      "DROP TABLE IF EXISTS fruit; CREATE TABLE fruit (id BIGINT NOT NULL, name VARCHAR(40), "
      "price DOUBLE PRECISION, note TEXT, data ";
  sql += postgres ? "BYTEA);" : "BLOB);";
  for (const FruitRow& r : FruitRows()) {
    sql += "INSERT INTO fruit VALUES (" + std::to_string(r.id) + ", ";
    sql += r.name ? Quoted(r.name) : "NULL";
    sql += ", ";
    if (std::isnan(r.price)) {
      sql += "NULL";
    } else {
      char buf[64];
      // Seventeen significant digits are enough to bring any double back exactly, which the tests
      // need because they compare prices for equality.
      std::snprintf(buf, sizeof buf, "%.17g", r.price);
      sql += buf;
    }
    // Only the mark becomes NULL; an empty note is written as '' and stays empty text.
    sql += ", " + (r.note == kNullMark ? std::string("NULL") : Quoted(r.note)) + ", ";
    // Row 1 becomes x'00ff10' for SQLite and '\x00ff10'::bytea for PostgreSQL. Row 4 has empty
    // data, which gives an empty binary literal and not NULL.
    if (r.data == kNullMark)
      sql += "NULL";
    else
      sql += postgres ? "'\\x" + Hex(r.data) + "'::bytea" : "x'" + Hex(r.data) + "'";
    sql += ");";
  }
  return sql;
}

// libpq returns a connection object even when connecting fails, and that object must be finished
// too.
struct PgCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};

}  // namespace

// The conformance tests use this as the suffix of their test names, where GoogleTest allows only
// letters, digits and underscores.
std::string BackendName(Backend b) {
  switch (b) {
    case Backend::kSQLite: return "SQLite";
    case Backend::kPostgreSQL: return "PostgreSQL";
    case Backend::kODBCSQLite: return "ODBC_SQLite";
    case Backend::kODBCPostgreSQL: return "ODBC_PostgreSQL";
  }
  return "?";
}

bool UsesPostgreSQL(Backend b) { return b == Backend::kPostgreSQL || b == Backend::kODBCPostgreSQL; }

const std::vector<FruitRow>& FruitRows() {
  // Built once, on the first call. The name pointers refer to string literals, so they stay valid.
  // The conformance tests find a row at index id - 1, so the ids must run from 1 without gaps.
  static const std::vector<FruitRow> rows = [] {
    std::string long_note;
    // Each turn adds 6 bytes but 4 UTF-16 units, so the note has 6000 bytes and 4000 units; code
    // that mixes up the two lengths would cut it or read too far.
    for (int i = 0; i < 1000; ++i) long_note += "ab\xF0\x9D\x84\x9E";  // U+1D11E, two UTF-16 units
    std::string long_data;
    // Because 7 is odd, the values run through all 256 bytes before they repeat: i = 37 gives 259,
    // stored as 3. Zero bytes fall at i = 0, 256 and 512, inside the data.
    for (int i = 0; i < 600; ++i) long_data += static_cast<char>(i * 7 & 0xff);
    // Row 2 is NULL in each column but the id. Row 3 has an empty name and long values, and row 4
    // has empty data. The names of rows 1 and 4 go beyond ASCII.
    return std::vector<FruitRow>{
        {1, "\xC3\x84pfel", 1.25, "crisp", std::string("\x00\xff\x10", 3)},
        {2, nullptr, NAN, kNullMark, kNullMark},
        {3, "", -2.5, long_note, long_data},
        {4, "Zitrone \xF0\x9F\x8D\x8B", 0.5, "sour", ""},
    };
  }();
  return rows;
}

std::string BackendFixture::Prepare() {
  const char* files = std::getenv("TARNWICK_PROVIDER_ENV");
  if (!files) return "TARNWICK_PROVIDER_ENV is not set; run the tests through ctest";
  std::map<std::string, std::string> env;
  // Takes one file name per turn: "a:b" gives "a", then "b". Without a further colon the rest
  // becomes empty, which ends the loop.
  for (std::string_view rest = files; !rest.empty();) {
    const auto colon = rest.find(':');
    const auto file = ReadEnvFile(std::string(rest.substr(0, colon)));
    // insert keeps a key that is already there, so when two files set the same name the earlier
    // file wins.
    env.insert(file.begin(), file.end());
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  if (!env.count("TARNWICK_PG_PASSWORD")) return std::string("no PostgreSQL test cluster in ") + files;
  if (!env.count("ODBCSYSINI")) return std::string("no ODBC test configuration in ") + files;
  // The driver manager reads its configuration from these on first use.
  ::setenv("ODBCSYSINI", env["ODBCSYSINI"].c_str(), 1);
  ::setenv("ODBCINI", env["ODBCINI"].c_str(), 1);
  // Moved only now, since the checks and the setenv calls above still read env.
  pg_env_ = std::move(env);

  // mkdtemp replaces the six X characters in place, so it needs a writable string of our own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-providers-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return "cannot create a temporary folder";
  // Set only once the folder exists, so the destructor removes nothing when Prepare gave up
  // earlier.
  dir_ = tmpl;

  try {
    CreateSqliteDatabase(sqlite_path(), FruitScript(false));
  } catch (const std::exception& e) {
    return std::string("cannot create the SQLite test database: ") + e.what();
  }

  // The administrator creates the table, but the tests log in as the ordinary user, who needs to
  // own it to read it. A failure here is reported by PgAdmin itself and not through the returned
  // text.
  PgAdmin(FruitScript(true) + "ALTER TABLE fruit OWNER TO " + pg_env_.at("TARNWICK_PG_USER") + ";");
  return {};
}

BackendFixture::~BackendFixture() {
  if (!dir_.empty()) {
    // The error_code form reports trouble without throwing for it, as an exception leaving a
    // destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string BackendFixture::PgAdmin(const std::string& sql) const {
  // The two arrays run in parallel and each ends with a null pointer, as libpq requires. A host
  // that is a folder path means a Unix socket in that folder.
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* values[] = {pg_env_.at("TARNWICK_PG_SOCKET_DIR").c_str(), pg_env_.at("TARNWICK_PG_PORT").c_str(),
                          pg_env_.at("TARNWICK_PG_DATABASE").c_str(), pg_env_.at("TARNWICK_PG_ADMIN").c_str(), nullptr};
  std::unique_ptr<PGconn, PgCloser> conn(PQconnectdbParams(keys, values, 0));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "admin connection: " << PQerrorMessage(conn.get());
    return {};
  }
  // Declared after conn, so the result is cleared before the connection is finished. For several
  // statements in one string, PQexec returns the last result, or the error that stopped them.
  std::unique_ptr<PGresult, PgClearer> res(PQexec(conn.get(), sql.c_str()));
  const auto status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    ADD_FAILURE() << "admin SQL: " << PQerrorMessage(conn.get());
    return {};
  }
  // The value is copied into the returned string before the result is cleared. Statements without
  // rows, and a NULL field, give an empty string.
  return status == PGRES_TUPLES_OK && PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
}

std::string BackendFixture::ConnectionString(Backend b) const {
  const std::string& dir = pg_env_.at("TARNWICK_PG_SOCKET_DIR");
  const std::string& port = pg_env_.at("TARNWICK_PG_PORT");
  const std::string& db = pg_env_.at("TARNWICK_PG_DATABASE");
  const std::string& user = pg_env_.at("TARNWICK_PG_USER");
  // The SQLite ODBC string names only a Driver while the PostgreSQL one also says Provider=ODBC,
  // so both spellings are exercised. Braces are ODBC's way to quote a value.
  switch (b) {
    case Backend::kSQLite: return "Provider=SQLite;Data Source=" + sqlite_path();
    case Backend::kPostgreSQL:
      return "Provider=PostgreSQL;Host=" + dir + ";Port=" + port + ";Database=" + db + ";User ID=" + user +
             ";Password='" + pg_password() + "'";
    case Backend::kODBCSQLite: return "Driver=SQLite3;Database=" + sqlite_path();
    case Backend::kODBCPostgreSQL:
      return "Provider=ODBC;Driver={PostgreSQL Unicode};Servername=" + dir + ";Port=" + port + ";Database=" + db +
             ";UID=" + user + ";PWD={" + pg_password() + "}";
  }
  return {};
}

std::string BackendFixture::WrongPassword(Backend b, const std::string& password) const {
  const std::string& dir = pg_env_.at("TARNWICK_PG_SOCKET_DIR");
  const std::string& db = pg_env_.at("TARNWICK_PG_DATABASE");
  const std::string& user = pg_env_.at("TARNWICK_PG_USER");
  const std::string& port = pg_env_.at("TARNWICK_PG_PORT");
  // Every backend other than kPostgreSQL gets the ODBC form for PostgreSQL, so callers ask
  // UsesPostgreSQL first.
  if (b == Backend::kPostgreSQL)
    return "Provider=PostgreSQL;Host=" + dir + ";Port=" + port + ";Database=" + db + ";User ID=" + user +
           ";Password=" + password;
  return "Driver={PostgreSQL Unicode};Servername=" + dir + ";Port=" + port + ";Database=" + db + ";UID=" + user +
         ";PWD=" + password;
}

std::string BackendFixture::Unreachable(Backend b) const {
  // Nothing creates this path, so the SQLite files cannot be opened. As a PostgreSQL host it is a
  // socket folder that does not exist, so the attempt fails without using the network.
  const std::string nowhere = (dir_ / "no-such-place").string();
  // The PostgreSQL strings carry a distinctive password that the tests search for in the error
  // text.
  switch (b) {
    case Backend::kSQLite: return "Provider=SQLite;Data Source=" + nowhere + "/x.db";
    case Backend::kPostgreSQL: return "Provider=PostgreSQL;Host=" + nowhere + ";Database=x;User ID=x;Password=Unreach4ble_Secret";
    case Backend::kODBCSQLite: return "Driver=SQLite3;Database=" + nowhere + "/x.db";
    case Backend::kODBCPostgreSQL:
      return "Driver={PostgreSQL Unicode};Servername=" + nowhere + ";Database=x;UID=x;PWD=Unreach4ble_Secret";
  }
  return {};
}

}  // namespace tarnwick::testing
