// tarnwick-bench-providers: loads 1,000,000 rows (name TEXT, id INTEGER)
// through each provider's DriverSession::Query (blocks on the heap), through
// the in-process data access into sealed files (as the server read before
// its loaders), through the server's data access over a loader process
// (tarnwick-loader builds the block and hands its sealed file back) and
// through the plain driver loop that reads the same two columns into memory,
// side by side in one run, and prints the times and the ratios to the plain
// loop (1.0 = as fast as the plain loop; the targets are at least 0.8 for the
// provider and 0.9 for the loader).
//
// Then a load pass of 20 lists of 100 rows on one connection (Open, 20
// record sets, Close, as the list cache does it) through the in-process
// data access and through the loaders, per provider: the best of 50 passes
// (the pool's loader reused) and the first (a loader started).
//
// Plain loops: sqlite3_step; PQexecParams with binary results; ODBC
// SQLExecDirect with a bound block fetch of 256 rows. The PostgreSQL server is
// a throwaway cluster started with scripts/pg-test-cluster.sh, ODBC drivers
// come from scripts/odbc-test-config.sh; both live in a temporary folder that
// is removed at the end. Each figure is the best of three runs.
#include <libpq-fe.h>
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/pg_cluster.h"
#include "tests/support/processes.h"
#include "platform/base/automation_error.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/driver.h"
#include "platform/data/provider_data_access.h"
#include "platform/ipc/block_files.h"
#include "platform/loader/loader_data_access.h"

namespace {

constexpr int kRows = 1'000'000;
constexpr int kRuns = 3;
constexpr SQLULEN kBlock = 256;
constexpr int kPassLists = 20;
constexpr int kPassRows = 100;
constexpr int kPasses = 50;

// The temporary folder, the cluster in it and the ODBC configuration; all
// gone when this ends.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = "/tmp/tarnwick-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary folder");
    dir_ = tmpl;
    // The server may run as another user (as root it runs as "postgres"):
    // let it pass through to its own folder, and no further.
    std::filesystem::permissions(dir_, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    pg_.emplace((dir_ / "pg").string());
    if (tarnwick::testing::RunProgram({std::string(TARNWICK_SCRIPTS_DIR) + "/odbc-test-config.sh", (dir_ / "odbc").string()}) != 0)
      throw std::runtime_error("cannot write the ODBC configuration");
    for (const auto& [k, v] : tarnwick::testing::ReadEnvFile((dir_ / "odbc" / "env.sh").string()))
      ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Scratch() {
    pg_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string sqlite_path() const { return (dir_ / "items.db").string(); }
  const std::string& env(const char* key) const { return pg_->cluster().Get(key); }

 private:
  std::filesystem::path dir_;
  std::optional<tarnwick::testing::ThrowawayPgCluster> pg_;
};

struct PgCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgCloser>;
using PgResult = std::unique_ptr<PGresult, PgClearer>;

PgConn PgConnect(const Scratch& s, bool admin) {
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* values[] = {s.env("TARNWICK_PG_SOCKET_DIR").c_str(), s.env("TARNWICK_PG_PORT").c_str(),
                          s.env("TARNWICK_PG_DATABASE").c_str(),
                          s.env(admin ? "TARNWICK_PG_ADMIN" : "TARNWICK_PG_USER").c_str(),
                          s.env("TARNWICK_PG_PASSWORD").c_str(), nullptr};
  PgConn c(PQconnectdbParams(keys, values, 0));
  if (PQstatus(c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c.get()));
  return c;
}

void CreateData(const Scratch& s) {
  sqlite3* raw = nullptr;
  sqlite3_open(s.sqlite_path().c_str(), &raw);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  const std::string sql = "CREATE TABLE items(name TEXT, id INTEGER); INSERT INTO items "
                          "WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < " +
                          std::to_string(kRows) + ") SELECT 'item ' || i, i FROM g;";
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  PgConn pg = PgConnect(s, true);
  const std::string pg_sql = "CREATE TABLE items(name text, id integer); INSERT INTO items SELECT 'item ' || g, g "
                             "FROM generate_series(1, " + std::to_string(kRows) + ") g; ALTER TABLE items OWNER TO " +
                             s.env("TARNWICK_PG_USER") + "; ANALYZE items;";
  PgResult r(PQexec(pg.get(), pg_sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(pg.get()));
  // The pass's 20 lists of 100 rows.
  const std::string pass_sql = "CREATE TABLE pass_items AS SELECT name, id FROM items WHERE id <= " +
                               std::to_string(kPassLists * kPassRows) + ";";
  if (sqlite3_exec(db.get(), pass_sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.get()));
  PgResult p(PQexec(pg.get(), (pass_sql + " ALTER TABLE pass_items OWNER TO " + s.env("TARNWICK_PG_USER")).c_str()));
  if (PQresultStatus(p.get()) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(pg.get()));
}

// One load pass as the list cache makes it: Open, a record set per list,
// detached, Close. Returns the rows read.
std::size_t Pass(tarnwick::DataAccess& data, const std::string& cs) {
  using namespace tarnwick;
  std::shared_ptr<Connection> conn = data.CreateConnection();
  conn->Open(cs, "", "", adConnectUnspecified);
  std::size_t rows = 0;
  for (int k = 0; k < kPassLists; ++k) {
    std::shared_ptr<Recordset> rs = data.CreateRecordset();
    rs->SetCursorLocation(adUseClient);
    rs->Open("SELECT name, id FROM pass_items WHERE id > " + std::to_string(k * kPassRows) + " AND id <= " +
                 std::to_string((k + 1) * kPassRows),
             conn, adOpenStatic, adLockReadOnly, adCmdText);
    rs->DetachConnection();
    rows += rs->Rows()->row_count();
  }
  conn->Close();
  return rows;
}

// What a plain loop keeps: the two columns in memory.
struct Columns {
  std::vector<std::string> names;
  std::vector<std::int64_t> ids;
};

std::size_t PlainSQLite(const Scratch& s) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(s.sqlite_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.get(), "SELECT name, id FROM items", -1, &st, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
  Columns c;
  while (sqlite3_step(st) == SQLITE_ROW) {
    c.names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_bytes(st, 0));
    c.ids.push_back(sqlite3_column_int64(st, 1));
  }
  return c.ids.size();
}

std::size_t PlainPostgreSQL(PGconn* conn) {
  PgResult r(PQexecParams(conn, "SELECT name, id FROM items", 0, nullptr, nullptr, nullptr, nullptr, 1));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(conn));
  Columns c;
  const int n = PQntuples(r.get());
  for (int i = 0; i < n; ++i) {
    c.names.emplace_back(PQgetvalue(r.get(), i, 0), PQgetlength(r.get(), i, 0));
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r.get(), i, 1));
    c.ids.push_back(static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]));
  }
  return c.ids.size();
}

// ODBC handles of the plain loop.
struct Odbc {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  explicit Odbc(const std::string& connect) {
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)connect.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                          SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) throw std::runtime_error("ODBC connect failed");
  }
  ~Odbc() {
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

std::size_t PlainODBC(const Odbc& odbc) {
  SQLHSTMT st = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, odbc.dbc, &st);
  std::unique_ptr<void, void (*)(void*)> guard(st, [](void* h) { SQLFreeHandle(SQL_HANDLE_STMT, h); });
  if (!SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)"SELECT name, id FROM items", SQL_NTS)))
    throw std::runtime_error("ODBC execute failed");
  constexpr SQLLEN kWidth = 256;
  std::vector<char> names(kBlock * kWidth);
  std::vector<SQLBIGINT> ids(kBlock);
  std::vector<SQLLEN> name_len(kBlock), id_len(kBlock);
  SQLULEN fetched = 0;
  SQLSetStmtAttr(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kBlock), 0);
  SQLSetStmtAttr(st, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
  SQLBindCol(st, 1, SQL_C_CHAR, names.data(), kWidth, name_len.data());
  SQLBindCol(st, 2, SQL_C_SBIGINT, ids.data(), 0, id_len.data());
  Columns c;
  while (SQL_SUCCEEDED(SQLFetch(st))) {
    for (SQLULEN i = 0; i < fetched; ++i) {
      c.names.emplace_back(names.data() + i * kWidth, static_cast<std::size_t>(name_len[i]));
      c.ids.push_back(ids[i]);
    }
  }
  return c.ids.size();
}

double BestMs(const std::function<std::size_t()>& run, int runs = kRuns, std::size_t expect = kRows,
              double* first = nullptr) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t rows = run();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (rows != expect) throw std::runtime_error("wrong row count");
    if (i == 0 && first) *first = ms;
    best = std::min(best, ms);
  }
  return best;
}

}  // namespace

int main() {
  try {
    Scratch scratch;
    CreateData(scratch);
    const std::string pg_ado = "Provider=PostgreSQL;Host=" + scratch.env("TARNWICK_PG_SOCKET_DIR") +
                               ";Port=" + scratch.env("TARNWICK_PG_PORT") + ";Database=" +
                               scratch.env("TARNWICK_PG_DATABASE") + ";User ID=" + scratch.env("TARNWICK_PG_USER") +
                               ";Password='" + scratch.env("TARNWICK_PG_PASSWORD") + "'";
    const std::string odbc_sqlite = "Driver=SQLite3;Database=" + scratch.sqlite_path() + ";";
    const std::string odbc_pg = "Driver={PostgreSQL Unicode};Servername=" + scratch.env("TARNWICK_PG_SOCKET_DIR") +
                                ";Port=" + scratch.env("TARNWICK_PG_PORT") + ";Database=" +
                                scratch.env("TARNWICK_PG_DATABASE") + ";UID=" + scratch.env("TARNWICK_PG_USER") +
                                ";PWD={" + scratch.env("TARNWICK_PG_PASSWORD") + "};";

    const auto registry = std::make_shared<const tarnwick::ProviderRegistry>(tarnwick::BuiltinProviders());
    auto provider = [&](const std::string& cs) {
      auto session = registry->Connect(cs);
      return BestMs([&] { return static_cast<std::size_t>(session->Query("SELECT name, id FROM items")->row_count()); });
    };
    // The server's data access: its loaders, and blocks in sealed files.
    const auto storage = std::make_shared<tarnwick::bus::MemfdBlockStorage>();
    tarnwick::ProviderDataAccess in_process(registry, storage);
    tarnwick::loader::LoaderDataAccess loaders(
        std::make_shared<tarnwick::loader::LoaderPool>(tarnwick::loader::LoaderSettings{.program = TARNWICK_LOADER_PATH}),
        storage);
    // As the server read before its loaders: in process, into sealed files.
    auto sealed = [&](const std::string& cs) {
      auto conn = in_process.CreateConnection();
      conn->Open(cs, "", "", tarnwick::adConnectUnspecified);
      return BestMs([&] { return static_cast<std::size_t>(conn->Execute("SELECT name, id FROM items")->row_count()); });
    };
    auto loader = [&](const std::string& cs) {
      auto conn = loaders.CreateConnection();
      conn->Open(cs, "", "", tarnwick::adConnectUnspecified);
      return BestMs([&] { return static_cast<std::size_t>(conn->Execute("SELECT name, id FROM items")->row_count()); });
    };
    struct Line {
      const char* name;
      double plain, ours, sealed, loader;
    };
    std::vector<Line> lines;
    lines.push_back({"SQLite", BestMs([&] { return PlainSQLite(scratch); }), provider("Provider=SQLite;Data Source=" +
                                                                                     scratch.sqlite_path()),
                     sealed("Provider=SQLite;Data Source=" + scratch.sqlite_path()),
                     loader("Provider=SQLite;Data Source=" + scratch.sqlite_path())});
    {
      PgConn conn = PgConnect(scratch, false);
      lines.push_back({"PostgreSQL", BestMs([&] { return PlainPostgreSQL(conn.get()); }), provider(pg_ado),
                       sealed(pg_ado), loader(pg_ado)});
    }
    {
      Odbc odbc(odbc_sqlite);
      lines.push_back({"ODBC -> SQLite", BestMs([&] { return PlainODBC(odbc); }), provider(odbc_sqlite),
                       sealed(odbc_sqlite), loader(odbc_sqlite)});
    }
    {
      Odbc odbc(odbc_pg);
      lines.push_back({"ODBC -> PostgreSQL", BestMs([&] { return PlainODBC(odbc); }), provider(odbc_pg),
                       sealed(odbc_pg), loader(odbc_pg)});
    }

    std::printf("Load of %d rows (name TEXT, id INTEGER), best of %d runs\n\n", kRows, kRuns);
    std::printf("| Provider           | plain loop (ms) | provider (ms) | in process, sealed file (ms) | loader (ms) | plain / provider | plain / sealed | plain / loader |\n");
    std::printf("|--------------------|----------------:|--------------:|-----------------------------:|------------:|-----------------:|---------------:|---------------:|\n");
    for (const Line& l : lines)
      std::printf("| %-18s | %15.1f | %13.1f | %28.1f | %11.1f | %16.2f | %14.2f | %14.2f |\n", l.name, l.plain, l.ours,
                  l.sealed, l.loader, l.plain / l.ours, l.plain / l.sealed, l.plain / l.loader);

    std::printf("\nA pass of %d lists of %d rows on one connection, best of %d passes (first pass)\n\n", kPassLists,
                kPassRows, kPasses);
    std::printf("| Provider           | in process (ms) | loaders (ms) | loaders / in process |\n");
    std::printf("|--------------------|----------------:|-------------:|---------------------:|\n");
    const std::pair<const char*, std::string> passes[] = {
        {"SQLite", "Provider=SQLite;Data Source=" + scratch.sqlite_path()},
        {"PostgreSQL", pg_ado},
        {"ODBC -> SQLite", odbc_sqlite},
        {"ODBC -> PostgreSQL", odbc_pg}};
    for (const auto& pass : passes) {
      const char* name = pass.first;
      const std::string& cs = pass.second;  // a plain reference: lambdas below capture it
      double first_before = 0, first_after = 0;
      const std::size_t rows = kPassLists * kPassRows;
      const double before = BestMs([&] { return Pass(in_process, cs); }, kPasses, rows, &first_before);
      const double after = BestMs([&] { return Pass(loaders, cs); }, kPasses, rows, &first_after);
      std::printf("| %-18s | %6.2f (%6.2f) | %5.2f (%5.2f) | %20.2f |\n", name, before, first_before, after,
                  first_after, after / before);
    }
    return 0;
  } catch (const tarnwick::AutomationError& e) {
    std::fprintf(stderr, "tarnwick-bench-providers: %s: %s\n", e.source().c_str(), e.description().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick-bench-providers: %s\n", e.what());
  }
  return 1;
}
