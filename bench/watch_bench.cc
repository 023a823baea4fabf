// tarnwick-bench-watch: lists that follow their database.
//
//   tarnwick-bench-watch [CHANGES] [CLIENTS]     (default 100 256; CHANGES 0: the fleet only)
//
// 1. Latency: a committed change until a watching client's DataSourceReady,
//    CHANGES times, on SQLite (the folder's events) and PostgreSQL (a
//    channel), median and 90th percentile; side by side with its floor: the
//    same client calling Refresh right after the commit (the pass's timer
//    and the reload, which a watched change pays too).
// 2. A fleet: CLIENTS client processes, each watching the same 20 lists of
//    one PostgreSQL database through a channel: the listening connections
//    (pg_stat_activity), the server's CPU while idle over a minute (server,
//    loaders and watcher together), and for one change the reloads the
//    clients heard and the list queries that reached the database
//    (pg_stat_user_tables.seq_scan of the table under the 20 views), with
//    the server's shared reads on and off.
// Changes are 400 ms apart (longer than the 250 ms spacing of changes), so
// each is measured alone. Run it under `taskset -c 0,1` for two CPUs;
// TARNWICK_BENCH_LOG=1 prints each latency row's server log.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/combo_db.h"
#include "tarnwick/session.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/private_bus.h"
#include "tests/support/processes.h"
#include "tests/support/sample_database.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLists = 20;

std::string Conninfo(const PgCluster& pg) {
  return "host=" + pg.Get("TARNWICK_PG_SOCKET_DIR") + " port=" + pg.Get("TARNWICK_PG_PORT") +
         " dbname=" + pg.Get("TARNWICK_PG_DATABASE") + " user=" + pg.Get("TARNWICK_PG_ADMIN");
}

// The one value `sql` answers, as text ("" on failure).
std::string PgValue(PGconn* conn, const char* sql) {
  PGresult* r = PQexec(conn, sql);
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

struct Figures {
  double median_ms = 0, p90_ms = 0;
};
Figures Of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

// `changes` commits by `commit`, each timed until the watching object's
// DataSourceReady; with `refresh`, the client also calls Refresh after
// each commit (the floor).
std::optional<Figures> Latency(const std::string& address, const std::string& cs, int changes,
                               const std::function<void(int)>& commit, bool refresh) {
  auto s = client::Session::ConnectTo(address);
  auto db = s.CreateObject();
  db->Init(0);
  std::size_t loads = 0;
  db->OnDataSourceReady([&](const std::string&) { ++loads; });
  db->AddComboList(cs, "watched", "label", "id");
  if (!db->ComboList("watched")) return std::nullopt;
  std::vector<double> ms;
  for (int i = 0; i < changes; ++i) {
    s.RunUntil([] { return false; }, 400ms);
    const std::size_t before = loads;
    const auto start = Clock::now();
    commit(i);
    if (refresh) db->Refresh("watched");
    if (!s.RunUntil([&] { return loads > before; }, 10s)) return std::nullopt;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return Of(ms);
}

// One fleet client: watches the lists, tells "ready", then reports how many
// reloads it heard once the next change has reloaded all of them.
int FleetClient(const std::string& address, const std::string& cs, ReportPipe& report, int hold_fd) {
  try {
    auto s = client::Session::ConnectTo(address);
    auto db = s.CreateObject();
    db->Init(0);
    int loaded = 0;
    bool ready = false;
    db->OnDataSourceReady([&](const std::string&) { ++loaded; });
    db->OnReady([&] { ready = loaded >= kLists; });
    for (int l = 0; l < kLists; ++l) db->AddComboList(cs, "watch_" + std::to_string(l), "label", "id");
    if (!s.RunUntil([&] { return ready; }, 120s)) return 3;
    report.Write("ready");
    const int first = loaded;
    ready = false;
    if (!s.RunUntil([&] { return ready && loaded - first >= kLists; }, 300s)) return 4;
    report.Write(std::to_string(loaded - first));
    char c = 0;
    [[maybe_unused]] const ssize_t n = ::read(hold_fd, &c, 1);  // until the bench lets go
    return 0;
  } catch (...) {
    return 5;
  }
}

struct FleetFigures {
  bool ok = false;
  std::string listeners;
  double idle_cpu_percent = 0;
  long reloads = 0;
  long queries = 0;
};

FleetFigures Fleet(const PrivateBus& bus, const PgCluster& pg, PGconn* admin, int clients, bool shared) {
  FleetFigures f;
  ServerProcessOptions options;
  options.environment = {{"TARNWICK_SHARE_READS", shared ? "1" : "0"}, {"TARNWICK_LOADER_IDLE_MS", "200"}};
  ServerProcess server(bus.address(), bus.dir() + "/server.err", options);
  for (int i = 0; i < 200 && bus.ServerPid() != server.pid(); ++i) std::this_thread::sleep_for(25ms);
  const std::string cs = pg.ConnectionString() + ";Notify Channel=watch_fleet";
  ReportPipe report;
  int hold[2];
  if (::pipe(hold) != 0) return f;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int c = 0; c < clients; ++c)
    children.push_back(std::make_unique<ChildProcess>([&] {
      ::close(hold[1]);
      return FleetClient(bus.address(), cs, report, hold[0]);
    }));
  report.CloseWriteEnd();
  ::close(hold[0]);
  bool ok = true;
  for (int c = 0; c < clients && ok; ++c) ok = report.ReadLine(180s).has_value();
  // Idle: every client watching, nothing changing; the loaders of the
  // first loads end meanwhile (their exit counts), the watcher stays.
  for (int i = 0; i < 200 && ChildrenOf(server.pid()).size() > 1; ++i) std::this_thread::sleep_for(25ms);
  f.listeners = PgValue(admin, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tarnwick watcher'");
  const long before_ticks = TreeCpuTicks(server.pid());
  std::this_thread::sleep_for(60s);
  const long after_ticks = TreeCpuTicks(server.pid());
  f.idle_cpu_percent = 100.0 * static_cast<double>(after_ticks - before_ticks) / ::sysconf(_SC_CLK_TCK) / 60.0;
  std::this_thread::sleep_for(1s);  // the statistics of the first loads are in
  const long scans_before = std::atol(PgValue(admin, "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'watch_items'").c_str());
  PQclear(PQexec(admin, "UPDATE watch_items SET label = label || '.' WHERE id = 1"));
  for (int c = 0; c < clients && ok; ++c) {
    const auto line = report.ReadLine(300s);
    ok = line.has_value();
    if (ok) f.reloads += std::atol(line->c_str());
  }
  for (int i = 0; i < 200 && ChildrenOf(server.pid()).size() > 1; ++i) std::this_thread::sleep_for(25ms);
  std::this_thread::sleep_for(1500ms);
  f.queries = std::atol(PgValue(admin, "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'watch_items'").c_str()) -
              scans_before;
  ::close(hold[1]);
  for (auto& child : children) ok = child->Wait(60s) == 0 && ok;
  f.ok = ok;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::atoi(argv[1]) : 100;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 256;
  PrivateBus bus(PrivateBusOptions{.activate_server = false, .descriptor_limit = 0});
  ThrowawayPgCluster cluster("/tmp/tw-watch-" + std::to_string(::getpid()));
  const PgCluster& pg = cluster.cluster();
  PGconn* admin = PQconnectdb(Conninfo(pg).c_str());
  if (PQstatus(admin) != CONNECTION_OK) return 1;
  std::string setup =
      "CREATE TABLE watch_items(id integer, label text); "
      "INSERT INTO watch_items SELECT i, 'item ' || i FROM generate_series(1, 100) i; "
      "CREATE VIEW watched AS SELECT id, label FROM watch_items; GRANT SELECT ON watched TO " + pg.Get("TARNWICK_PG_USER") + "; "
      "CREATE FUNCTION watch_changed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "PERFORM pg_notify('watch_fleet', TG_TABLE_NAME); RETURN NULL; END $$; "
      "CREATE TRIGGER watch_changed AFTER INSERT OR UPDATE OR DELETE ON watch_items FOR EACH STATEMENT "
      "EXECUTE FUNCTION watch_changed(); ";
  for (int l = 0; l < kLists; ++l)
    setup += "CREATE VIEW watch_" + std::to_string(l) + " AS SELECT id, label FROM watch_items; GRANT SELECT ON watch_" +
             std::to_string(l) + " TO " + pg.Get("TARNWICK_PG_USER") + "; ";
  if (!pg.Admin(setup)) return 1;
  const std::string file = bus.dir() + "/watch.db";
  CreateSqliteDatabase(file, "PRAGMA journal_mode=WAL; CREATE TABLE watched(id INTEGER, label TEXT); "
                             "INSERT INTO watched VALUES (1, 'a'), (2, 'b')");
  sqlite3* lite = nullptr;
  if (sqlite3_open(file.c_str(), &lite) != SQLITE_OK) return 1;

  std::printf("path,changes,median_ms,p90_ms\n");
  {
    const auto sqlite_commit = [&](int i) {
      const std::string sql = "UPDATE watched SET label = 'v" + std::to_string(i) + "' WHERE id = 1";
      sqlite3_exec(lite, sql.c_str(), nullptr, nullptr, nullptr);
    };
    const auto pg_commit = [&](int i) {
      PQclear(PQexec(admin, ("UPDATE watch_items SET label = 'v" + std::to_string(i) + "' WHERE id = 1").c_str()));
    };
    const struct {
      const char* name;
      std::string cs;
      std::function<void(int)> commit;
      bool refresh;
    } paths[] = {
        {"sqlite_watched", "Data Source=" + file + ";Refresh On Change=Yes", sqlite_commit, false},
        {"sqlite_refresh_call", "Data Source=" + file, sqlite_commit, true},
        {"postgresql_channel", pg.ConnectionString() + ";Notify Channel=watch_fleet", pg_commit, false},
        {"postgresql_refresh_call", pg.ConnectionString(), pg_commit, true},
    };
    for (const auto& p : paths) {
      if (changes <= 0) break;  // the fleet only
      // A server of its own: one ends with its last object.
      ServerProcess server(bus.address(), bus.dir() + "/server.err");
      for (int i = 0; i < 200 && bus.ServerPid() != server.pid(); ++i) std::this_thread::sleep_for(25ms);
      std::optional<Figures> figures;
      try {
        figures = Latency(bus.address(), p.cs, changes, p.commit, p.refresh);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", p.name, e.what());
      }
      if (figures) std::printf("%s,%d,%.1f,%.1f\n", p.name, changes, figures->median_ms, figures->p90_ms);
      else std::printf("%s,%d,failed,failed\n", p.name, changes);
      std::fflush(stdout);
      if (std::getenv("TARNWICK_BENCH_LOG")) std::fprintf(stderr, "%s", server.Stderr().c_str());
    }
  }
  sqlite3_close(lite);

  std::printf("clients,lists_each,shared_reads,listening_connections,idle_cpu_percent_60s,reloads_heard,queries_reaching_database\n");
  for (const bool shared : {true, false}) {
    const FleetFigures f = Fleet(bus, pg, admin, clients, shared);
    std::printf("%d,%d,%s,%s,%.2f,%ld,%ld%s\n", clients, kLists, shared ? "yes" : "no", f.listeners.c_str(),
                f.idle_cpu_percent, f.reloads, f.queries, f.ok ? "" : ",failed");
    std::fflush(stdout);
  }
  PQfinish(admin);
  return 0;
}
