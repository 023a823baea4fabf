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
// Then 100,000 rows of one 1 KiB text through the plain SQLite loop and a
// loader, with the peak resident size of the plain loop (its growth), of the
// loader and of this process (the server's side: before the load, and its
// peak while the block is received and checked), beside the block's size.
//
// Then 256 clients logging in to PostgreSQL (SCRAM) at once, each reading
// one list of 100 rows: through the loaders (one thread and one data access
// per client, one pool, as the server's apartments share it) against 256
// logins of plain libpq (64 threads of 4, within the database's default
// max_connections) connecting and reading the same; CPU time per
// client of this process plus its loaders, against the plain program's.
//
// Sections may be chosen: tarnwick-bench-providers [load] [text] [pass]
// [logins] (all when none is named).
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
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
constexpr int kTextRows = 100'000;
constexpr int kTextBytes = 1024;
constexpr int kLogins = 256;

// The temporary folder, the cluster in it and the ODBC configuration; all
// gone when this ends.
class Scratch {
 public:
  Scratch() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string
    // and is copied to dir_ only after the call.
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
    // The settings replace variables already in this process's environment. This has to happen
    // before main makes the first ODBC connection, which depends on the configuration just
    // written.
    for (const auto& [k, v] : tarnwick::testing::ReadEnvFile((dir_ / "odbc" / "env.sh").string()))
      ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Scratch() {
    // The cluster object goes first because its files lie inside dir_, and the folder can only be
    // removed cleanly once nothing uses them.
    pg_.reset();
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would end the program.
    std::filesystem::remove_all(dir_, ec);
  }
  std::string sqlite_path() const { return (dir_ / "items.db").string(); }
  const std::string& env(const char* key) const { return pg_->cluster().Get(key); }

 private:
  std::filesystem::path dir_;
  // Optional, so that the cluster can be started after its parent folder exists and ended before
  // that folder is deleted.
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

// Opens a connection as the administrator, who may create tables and give them away, or as the
// ordinary user the benchmark reads with.
PgConn PgConnect(const Scratch& s, bool admin) {
  // Keys and values are matched by index and both lists end at the null pointer, so an entry added
  // to one needs its partner at the same place in the other.
  const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
  const char* values[] = {s.env("TARNWICK_PG_SOCKET_DIR").c_str(), s.env("TARNWICK_PG_PORT").c_str(),
                          s.env("TARNWICK_PG_DATABASE").c_str(),
                          s.env(admin ? "TARNWICK_PG_ADMIN" : "TARNWICK_PG_USER").c_str(),
                          s.env("TARNWICK_PG_PASSWORD").c_str(), nullptr};
  PgConn c(PQconnectdbParams(keys, values, 0));
  // A failed attempt still yields a connection object, which holds the message and must be
  // finished. The exception copies the text before the owner c releases it.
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
  const std::string text_sql = "CREATE TABLE texts(body TEXT); INSERT INTO texts "
                               "WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM g WHERE i < " +
                               std::to_string(kTextRows) + ") SELECT printf('%06d', i) || substr(hex(zeroblob(" +
                               std::to_string(kTextBytes) + ")), 1, " + std::to_string(kTextBytes - 6) + ") FROM g;";
  if (sqlite3_exec(db.get(), text_sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.get()));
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
  conn->SetReadAnew(true);  // each pass reads, as a Refresh's does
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

// Opens the file and prepares the statement on each call, so both are part of the measured time
// here, whereas the PostgreSQL and ODBC loops receive an open connection.
std::size_t PlainSQLite(const Scratch& s) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(s.sqlite_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.get(), "SELECT name, id FROM items", -1, &st, nullptr);
  // Declared after db so that it is destroyed before it: sqlite3_close refuses to close a
  // connection that still has an unfinalized statement.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
  Columns c;
  // Any result other than a row ends the loop, an error included. A load cut short this way is
  // caught by the row count check in BestMs.
  while (sqlite3_step(st) == SQLITE_ROW) {
    // SQLite's text pointer is valid only until the next step, so the bytes are copied at once.
    c.names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_bytes(st, 0));
    c.ids.push_back(sqlite3_column_int64(st, 1));
  }
  return c.ids.size();
}

std::size_t PlainPostgreSQL(PGconn* conn) {
  // The final 1 asks for binary results. The call returns only when the whole result is in client
  // memory, so the loop below does no network work.
  PgResult r(PQexecParams(conn, "SELECT name, id FROM items", 0, nullptr, nullptr, nullptr, nullptr, 1));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(conn));
  Columns c;
  const int n = PQntuples(r.get());
  for (int i = 0; i < n; ++i) {
    c.names.emplace_back(PQgetvalue(r.get(), i, 0), PQgetlength(r.get(), i, 0));
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r.get(), i, 1));
    // Binary integers arrive with the high byte first: 00 0F 42 40 gives 983,040 + 16,896 + 64 =
    // 1,000,000. The top byte is shifted as unsigned, and the cast to 32 bits restores the sign
    // before widening.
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
    // The ODBC version must be set on the environment before a connection handle can be allocated
    // from it.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)connect.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                          SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) throw std::runtime_error("ODBC connect failed");
  }
  ~Odbc() {
    // The reverse of construction: a connection must be disconnected before its handle is freed,
    // and the environment can go only after its connections.
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

std::size_t PlainODBC(const Odbc& odbc) {
  SQLHSTMT st = SQL_NULL_HSTMT;
  SQLAllocHandle(SQL_HANDLE_STMT, odbc.dbc, &st);
  // Frees the statement on every way out, the throw below included, so that the next run starts
  // afresh on the same connection.
  std::unique_ptr<void, void (*)(void*)> guard(st, [](void* h) { SQLFreeHandle(SQL_HANDLE_STMT, h); });
  if (!SQL_SUCCEEDED(SQLExecDirect(st, (SQLCHAR*)"SELECT name, id FROM items", SQL_NTS)))
    throw std::runtime_error("ODBC execute failed");
  // Bytes per name slot, terminator included. The longest name, 'item 1000000', needs 13. Binding
  // is by column, so the name of row 3 in a block starts at byte 768.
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
  // The last block is usually short: 1,000,000 rows are 3,906 full blocks and one of 64. The inner
  // loop therefore stops at fetched, since the slots beyond it still hold rows of the block
  // before.
  while (SQL_SUCCEEDED(SQLFetch(st))) {
    for (SQLULEN i = 0; i < fetched; ++i) {
      c.names.emplace_back(names.data() + i * kWidth, static_cast<std::size_t>(name_len[i]));
      c.ids.push_back(ids[i]);
    }
  }
  return c.ids.size();
}

std::size_t PlainSQLiteTexts(const Scratch& s) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(s.sqlite_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db.get(), "SELECT body FROM texts", -1, &st, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(st, sqlite3_finalize);
  std::vector<std::string> bodies;
  while (sqlite3_step(st) == SQLITE_ROW)
    bodies.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), sqlite3_column_bytes(st, 0));
  return bodies.size();
}

// Resident sizes from /proc (kB): now, and the peak since the last reset.
std::uint64_t StatusKb(const std::string& pid, const char* key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size()));
  return 0;
}
void ResetPeak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

// The loader processes of this one (children of any of its threads).
std::vector<std::string> Loaders() {
  std::vector<std::string> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    std::string pid;
    while (children >> pid) {
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "tarnwick-loader") pids.push_back(pid);
    }
  }
  return pids;
}

// CPU seconds a process has used (user and system), from /proc/PID/stat.
double CpuSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double SelfCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs `client(i)` on `n` threads at once (each waits for all to be
// started); returns the wall time in ms.
double AllAtOnce(int n, const std::function<void(int)>& client) {
  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      {
        std::unique_lock lock(m);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      client(i);
    });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return ready == n; });
    go = true;
  }
  const auto t0 = std::chrono::steady_clock::now();
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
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

int main(int argc, char** argv) {
  const std::set<std::string> sections(argv + 1, argv + argc);
  for (const std::string& name : sections)
    if (name != "load" && name != "text" && name != "pass" && name != "logins") {
      std::fprintf(stderr, "usage: tarnwick-bench-providers [load] [text] [pass] [logins]\n");
      return 2;
    }
  const auto want = [&](const char* name) { return sections.empty() || sections.count(name) != 0; };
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
    // Every run reads the rows (a Refresh's reads): the layer would hand a
    // later run the result it keeps while nothing changed.
    auto loader = [&](const std::string& cs) {
      auto conn = loaders.CreateConnection();
      conn->Open(cs, "", "", tarnwick::adConnectUnspecified);
      conn->SetReadAnew(true);
      return BestMs([&] { return static_cast<std::size_t>(conn->Execute("SELECT name, id FROM items")->row_count()); });
    };
    struct Line {
      const char* name;
      double plain, ours, sealed, loader;
    };
    if (want("load")) {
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
    }

    if (want("pass")) {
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
    }

    if (want("text")) {
      const std::string cs = "Provider=SQLite;Data Source=" + scratch.sqlite_path();
      const std::string self = std::to_string(::getpid());
      std::uint64_t plain_kb = 0;
      const double plain = BestMs(
          [&] {
            const std::uint64_t before = StatusKb(self, "VmRSS");
            ResetPeak(self);
            const std::size_t rows = PlainSQLiteTexts(scratch);
            plain_kb = std::max(plain_kb, StatusKb(self, "VmHWM") - before);
            return rows;
          },
          kRuns, kTextRows);
      auto local = in_process.CreateConnection();
      local->Open(cs, "", "", tarnwick::adConnectUnspecified);
      const double sealed_ms = BestMs([&] { return static_cast<std::size_t>(local->Execute("SELECT body FROM texts")->row_count()); },
                                      kRuns, kTextRows);
      auto conn = loaders.CreateConnection();
      conn->Open(cs, "", "", tarnwick::adConnectUnspecified);
      conn->SetReadAnew(true);
      std::uint64_t block = 0, loader_kb = 0, server_before_kb = 0, server_peak_kb = 0;
      const double through_loader = BestMs(
          [&] {
            for (const std::string& pid : Loaders()) ResetPeak(pid);
            server_before_kb = StatusKb(self, "VmRSS");
            ResetPeak(self);
            auto rows = conn->Execute("SELECT body FROM texts");
            server_peak_kb = StatusKb(self, "VmHWM");
            block = rows->bytes().size();
            for (const std::string& pid : Loaders()) loader_kb = std::max(loader_kb, StatusKb(pid, "VmHWM"));
            return static_cast<std::size_t>(rows->row_count());
          },
          kRuns, kTextRows);
      const double block_kb = static_cast<double>(block) / 1024;
      std::printf("\nLoad of %d rows of %d-byte text, SQLite, best of %d runs\n\n", kTextRows, kTextBytes, kRuns);
      std::printf("| plain loop (ms) | in process, sealed file (ms) | loader (ms) | plain / sealed | plain / loader | block (MB) | plain loop's growth / block | loader's peak / block | server peak / (before + block) |\n");
      std::printf("|----------------:|-----------------------------:|------------:|---------------:|---------------:|-----------:|----------------------------:|----------------------:|-------------------------------:|\n");
      std::printf("| %15.1f | %28.1f | %11.1f | %14.2f | %14.2f | %10.1f | %27.2f | %21.2f | %30.2f |\n", plain,
                  sealed_ms, through_loader, plain / sealed_ms, plain / through_loader, block_kb / 1024, static_cast<double>(plain_kb) / block_kb,
                  static_cast<double>(loader_kb) / block_kb,
                  static_cast<double>(server_peak_kb) / (static_cast<double>(server_before_kb) + block_kb));
    }

    if (want("logins")) {
      // A pool of its own, so that every login is counted here; loaders of
      // the other sections' pool are left out.
      std::vector<std::string> earlier = Loaders();
      std::sort(earlier.begin(), earlier.end());
      auto pool = std::make_shared<tarnwick::loader::LoaderPool>(
          tarnwick::loader::LoaderSettings{.program = TARNWICK_LOADER_PATH});
      const std::string list = "SELECT name, id FROM pass_items WHERE id <= " + std::to_string(kPassRows);
      std::atomic<int> failures{0};
      std::mutex error_lock;
      std::string first_error;
      const auto fail = [&](const std::string& what) {
        ++failures;
        std::lock_guard lock(error_lock);
        if (first_error.empty()) first_error = what;
      };
      const double cpu0 = SelfCpuSeconds();
      const double ours_ms = AllAtOnce(kLogins, [&](int) {
        try {
          tarnwick::loader::LoaderDataAccess data(pool, nullptr);
          auto conn = data.CreateConnection();
          conn->Open(pg_ado, "", "", tarnwick::adConnectUnspecified);
          if (conn->Execute(list)->row_count() != kPassRows) fail("wrong row count");
          conn->Close();
        } catch (const tarnwick::AutomationError& e) {
          fail(e.description());
        } catch (const std::exception& e) {
          fail(e.what());
        }
      });
      double ours_cpu = SelfCpuSeconds() - cpu0;
      std::vector<std::string> started;
      for (const std::string& pid : Loaders())
        if (!std::binary_search(earlier.begin(), earlier.end(), pid)) started.push_back(pid);
      for (const std::string& pid : started) ours_cpu += CpuSeconds(pid);
      const double plain_cpu0 = SelfCpuSeconds();
      // Within the database's default max_connections (100): 64 threads
      // of 4 logins each.
      const double plain_ms = AllAtOnce(kLogins / 4, [&](int) {
        for (int k = 0; k < 4; ++k) try {
            PgConn conn = PgConnect(scratch, false);
            PgResult r(PQexec(conn.get(), list.c_str()));
            if (PQntuples(r.get()) != kPassRows) fail("wrong row count");
          } catch (const std::exception& e) {
            fail(e.what());
          }
      });
      const double plain_cpu = SelfCpuSeconds() - plain_cpu0;
      if (failures != 0)
        throw std::runtime_error(std::to_string(failures.load()) + " clients failed, the first with: " + first_error);
      std::printf("\n%d clients logging in to PostgreSQL (SCRAM) at once, each reading %d rows\n\n", kLogins, kPassRows);
      std::printf("| | wall (ms) | CPU per client (ms) | loaders (logins) |\n|---|---:|---:|---:|\n");
      std::printf("| plain libpq, 64 threads of 4 logins | %.1f | %.3f | - |\n", plain_ms, plain_cpu * 1000 / kLogins);
      std::printf("| through the loaders (this process + loaders) | %.1f | %.3f | %zu |\n", ours_ms,
                  ours_cpu * 1000 / kLogins, started.size());
      std::printf("\nloaders / plain, CPU per client: %.3f\n", ours_cpu / plain_cpu);
    }
    return 0;
  } catch (const tarnwick::AutomationError& e) {
    std::fprintf(stderr, "tarnwick-bench-providers: %s: %s\n", e.source().c_str(), e.description().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwick-bench-providers: %s\n", e.what());
  }
  return 1;
}
