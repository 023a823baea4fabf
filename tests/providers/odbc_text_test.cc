// ODBC text byte for byte as the database holds it. A table of values of
// every UTF-8 length, at the edges of the bound buffers and of the pieces a
// long value is read in, goes through psqlODBC and the SQLite ODBC driver
// and is compared with the same rows read directly (libpq, sqlite3): in
// this process under the C locale and under C.UTF-8 (psqlODBC converts
// narrow text by the process's character type), through a loader, and from
// a LATIN1 PostgreSQL database, whose text psqlODBC must convert.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/driver.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/ipc/block_files.h"
#include "platform/loader/loader_data_access.h"
#include "tests/providers/backends.h"
#include "tests/support/processes.h"

namespace tarnwick::testing {
namespace {

std::string Repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The values, one a row (ids from 1), NULL where absent. Long values are
// read in pieces of 8,191 bytes of narrow text (8,190 of UTF-16): the long
// ones put characters of each length across those boundaries; the bound
// buffer of a column of unknown size holds 511 bytes or 255 units.
const std::vector<std::optional<std::string>>& Values() {
  static const std::vector<std::optional<std::string>> values = {
      "plain ascii",
      "",
      std::nullopt,
      "\xC3\x84pfel \xC3\xA9t\xC3\xA9",                   // two bytes: Ä é
      "\xE4\xB8\xAD\xE6\x96\x87 \xE2\x82\xAC",            // three: 中文 €
      "\xF0\x9F\x98\x80 \xF0\x9D\x84\x9E",                // four: outside the basic plane
      "e\xCC\x81 and a\xCC\x8A",                          // combining marks
      "\xEF\xBF\xBD itself",                              // U+FFFD as stored
      "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",     // a joined emoji sequence
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84", // right to left
      "tab\there\nnew line\r\n",
      "\xEF\xBB\xBF" "byte order mark first",
      Repeat("a", 511),
      Repeat("a", 512),
      Repeat("\xC3\xA9", 255),
      Repeat("\xC3\xA9", 256),
      Repeat("\xF0\x9F\x98\x80", 127),
      Repeat("\xF0\x9F\x98\x80", 128),
      // The long ones, last (kLongValues).
      Repeat("ab\xF0\x9F\x98\x80", 3000),  // 18,000 bytes
      "x" + Repeat("\xE4\xB8\xAD", 6000),
      Repeat("\xC3\xA9", 5000) + "z",
  };
  return values;
}

constexpr std::size_t kLongValues = 3;

// The first four characters of `v`: the short column's value.
std::optional<std::string> Short(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::size_t at = 0;
  for (int chars = 0; chars < 4 && at < v->size(); ++chars) {
    ++at;
    while (at < v->size() && (static_cast<unsigned char>((*v)[at]) & 0xC0) == 0x80) ++at;
  }
  return v->substr(0, at);
}

using Rows = std::vector<std::vector<std::optional<std::string>>>;  // [row][column]: v, short

struct PgConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgConnCloser>;
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

class ODBCTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARNWICK_REQUIRE_BACKENDS(backends_);
    ASSERT_TRUE(FillSqlite());
    latin1_ = "tarnwick_latin1_" + std::to_string(::getpid());
    backends_.PgAdmin("DROP DATABASE IF EXISTS " + latin1_ + " WITH (FORCE)");
    backends_.PgAdmin("CREATE DATABASE " + latin1_ + " ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
    for (const std::string& db : {pg_env("TARNWICK_PG_DATABASE"), latin1_}) ASSERT_TRUE(FillPostgreSQL(db)) << db;
  }
  void TearDown() override {
    if (!latin1_.empty()) backends_.PgAdmin("DROP DATABASE IF EXISTS " + latin1_ + " WITH (FORCE)");
  }

  const std::string& pg_env(const char* key) const { return backends_.pg_env(key); }

  PgConn Pg(const std::string& database, bool admin) const {
    const std::string user = pg_env(admin ? "TARNWICK_PG_ADMIN" : "TARNWICK_PG_USER");
    const std::string password = backends_.pg_password();
    const char* keys[] = {"host", "port", "dbname", "user", "password", "client_encoding", nullptr};
    const std::string host = pg_env("TARNWICK_PG_SOCKET_DIR"), port = pg_env("TARNWICK_PG_PORT");
    const char* vals[] = {host.c_str(), port.c_str(), database.c_str(), user.c_str(), password.c_str(), "UTF8", nullptr};
    PgConn conn(PQconnectdbParams(keys, vals, 0));
    if (PQstatus(conn.get()) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(conn.get());
    return conn;
  }

  bool FillPostgreSQL(const std::string& database) {
    PgConn admin = Pg(database, true);
    const std::string user = pg_env("TARNWICK_PG_USER");
    PgResult made(PQexec(admin.get(), ("DROP TABLE IF EXISTS odbc_text; CREATE TABLE odbc_text(id integer, v text, "
                                       "short varchar(4)); GRANT SELECT ON odbc_text TO " + user)
                                          .c_str()));
    if (PQresultStatus(made.get()) != PGRES_COMMAND_OK) return false;
    for (std::size_t i = 0; i < Values().size(); ++i) {
      const std::string id = std::to_string(i + 1);
      const std::optional<std::string>& v = Values()[i];
      const std::optional<std::string> s = Short(v);
      const char* params[] = {id.c_str(), v ? v->c_str() : nullptr, s ? s->c_str() : nullptr};
      PgResult r(PQexecParams(admin.get(), "INSERT INTO odbc_text VALUES ($1, $2, $3)", 3, nullptr, params, nullptr,
                              nullptr, 0));
      // A LATIN1 database holds only the values it can: the rest are left out.
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && database != latin1_) return false;
    }
    return true;
  }

  bool FillSqlite() {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(backends_.sqlite_path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    if (rc != SQLITE_OK) return false;
    if (sqlite3_exec(db.get(), "CREATE TABLE odbc_text(id INTEGER, v TEXT, short VARCHAR(4))", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
      return false;
    for (std::size_t i = 0; i < Values().size(); ++i) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db.get(), "INSERT INTO odbc_text VALUES (?, ?, ?)", -1, &st, nullptr) != SQLITE_OK)
        return false;
      std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, &sqlite3_finalize);
      const std::optional<std::string>& v = Values()[i];
      const std::optional<std::string> s = Short(v);
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(i + 1));
      if (v) sqlite3_bind_text(st, 2, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
      if (s) sqlite3_bind_text(st, 3, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) return false;
    }
    return true;
  }

  // Every row (the long values make the statement run again with its text
  // read piece by piece), and the rows without them (every value read from
  // the bound buffers).
  static constexpr const char* kSelect = "SELECT id, v, short FROM odbc_text ORDER BY id";
  static std::string SelectBound() {
    return "SELECT id, v, short FROM odbc_text WHERE id <= " + std::to_string(Values().size() - kLongValues) +
           " ORDER BY id";
  }

  // The rows as the database holds them, read directly.
  Rows DirectPostgreSQL(const std::string& database, const std::string& sql) const {
    PgConn conn = Pg(database, false);
    PgResult r(PQexec(conn.get(), sql.c_str()));
    Rows rows;
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << PQerrorMessage(conn.get());
      return rows;
    }
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      rows.emplace_back();
      for (int c = 1; c <= 2; ++c)
        rows.back().push_back(PQgetisnull(r.get(), i, c)
                                  ? std::nullopt
                                  : std::optional<std::string>(std::string(PQgetvalue(r.get(), i, c),
                                                                           static_cast<std::size_t>(PQgetlength(r.get(), i, c)))));
    }
    return rows;
  }
  Rows DirectSqlite(const std::string& sql) const {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(backends_.sqlite_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st, nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(st, &sqlite3_finalize);
    Rows rows;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      rows.emplace_back();
      for (int c = 1; c <= 2; ++c) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        rows.back().push_back(p ? std::optional<std::string>(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, c))))
                                : std::nullopt);
      }
    }
    return rows;
  }

  static Rows RowsOf(const RecordBlock& block) {
    Rows rows;
    for (std::uint64_t r = 0; r < block.row_count(); ++r) {
      rows.emplace_back();
      for (std::size_t c = 1; c <= 2; ++c)
        rows.back().push_back(block.IsNull(c, r) ? std::nullopt
                                                 : std::optional<std::string>(std::string(block.BytesAt(c, r))));
    }
    return rows;
  }

  // Up to 24 bytes of `s` from `at`, in hex.
  static std::string Hex(std::string_view s, std::size_t at) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s.substr(std::min(at, s.size()), 24)) out += std::string{digits[c >> 4], digits[c & 15]};
    return out;
  }

  // Every value of `got` equals the direct read's, byte for byte.
  static void ExpectSame(const Rows& got, const Rows& want) {
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t r = 0; r < want.size(); ++r)
      for (std::size_t c = 0; c < want[r].size(); ++c) {
        SCOPED_TRACE("row " + std::to_string(r + 1) + (c == 0 ? " v" : " short"));
        ASSERT_EQ(got[r][c].has_value(), want[r][c].has_value());
        if (!want[r][c]) continue;
        const std::string& g = *got[r][c];
        const std::string& w = *want[r][c];
        EXPECT_EQ(g.size(), w.size());
        const std::size_t at = static_cast<std::size_t>(std::mismatch(g.begin(), g.begin() + std::min(g.size(), w.size()), w.begin()).first - g.begin());
        EXPECT_TRUE(g == w) << "from byte " << at << ": got " << Hex(g, at) << ", want " << Hex(w, at);
      }
  }

  std::string OdbcPg(const std::string& database) const {
    return "Provider=ODBC;Driver={PostgreSQL Unicode};Servername=" + pg_env("TARNWICK_PG_SOCKET_DIR") +
           ";Port=" + pg_env("TARNWICK_PG_PORT") + ";Database=" + database + ";UID=" + pg_env("TARNWICK_PG_USER") +
           ";PWD={" + backends_.pg_password() + "}";
  }

  // Each way in, and the direct read of the same database.
  struct Case {
    std::string label;
    std::string connection;
    std::function<Rows(const std::string&)> direct;
  };
  std::vector<Case> Cases() const {
    const std::string main = pg_env("TARNWICK_PG_DATABASE");
    return {
        {"ODBC -> PostgreSQL", OdbcPg(main), [this, main](const std::string& sql) { return DirectPostgreSQL(main, sql); }},
        {"ODBC -> PostgreSQL, LATIN1 database", OdbcPg(latin1_),
         [this](const std::string& sql) { return DirectPostgreSQL(latin1_, sql); }},
        {"ODBC -> SQLite", backends_.ConnectionString(Backend::kODBCSQLite),
         [this](const std::string& sql) { return DirectSqlite(sql); }},
    };
  }

  BackendFixture backends_;
  ProviderRegistry registry_ = BuiltinProviders();
  std::string latin1_;
};

// In this process, under character types that are not UTF-8 (the C
// locale's ASCII, and Latin-1 from a locale built for the test) and under
// one that is: what psqlODBC's narrow text is may change with them, the
// values may not.
TEST_F(ODBCTextTest, ValuesArriveByteForByteInProcessUnderEveryCharacterType) {
  const std::filesystem::path locales = std::filesystem::path(backends_.sqlite_path()).parent_path() / "locales";
  std::filesystem::create_directories(locales);
  ASSERT_EQ(RunProgram({"localedef", "-i", "en_US", "-f", "ISO-8859-1", (locales / "en_US.ISO-8859-1").string()}), 0)
      << "localedef (package locales) builds the Latin-1 locale";
  ::setenv("LOCPATH", locales.c_str(), 1);
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  // Latin-1 first: the drivers are loaded under it.
  for (const char* ctype : {"en_US.ISO-8859-1", "C", "C.UTF-8"}) {
    SCOPED_TRACE(ctype);
    ASSERT_NE(std::setlocale(LC_CTYPE, ctype), nullptr);
    for (const Case& c : Cases()) {
      SCOPED_TRACE(c.label);
      auto session = registry_.Connect(c.connection);
      for (const std::string& sql : {std::string(kSelect), SelectBound()}) {
        SCOPED_TRACE(sql);
        ExpectSame(RowsOf(*session->Query(sql)), c.direct(sql));
      }
    }
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  ::unsetenv("LOCPATH");
}

// Where users meet it: a loader, with the character type the loaders set.
TEST_F(ODBCTextTest, ValuesArriveByteForByteThroughALoader) {
  loader::LoaderSettings settings;
  settings.program = TARNWICK_LOADER_PATH;
  loader::LoaderDataAccess data(std::make_shared<loader::LoaderPool>(settings),
                                std::make_shared<bus::MemfdBlockStorage>());
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.label);
    auto conn = data.CreateConnection();
    conn->Open(c.connection, "", "", adConnectUnspecified);
    conn->SetReadAnew(true);
    for (const std::string& sql : {std::string(kSelect), SelectBound()}) {
      SCOPED_TRACE(sql);
      ExpectSame(RowsOf(*conn->Execute(sql)), c.direct(sql));
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
