// tarnwick-bench-fleet: a fleet of client processes starting at once, each
// registering the same 20 lists on one object, against one server: the time
// until every client has had its Ready, and (PostgreSQL) the list queries
// that reached the database, with the server's shared reads on and off
// (TARNWICK_SHARE_READS=0: no joins and no kept results), and the same
// processes querying PostgreSQL themselves ("direct"), side by side in one
// run.
//
//   tarnwick-bench-fleet [CLIENTS...]      (default 1 8 64 256)
//
// Queries are counted from PostgreSQL's own statistics: the 20 lists are
// views over one table, so each query that reaches the database is one
// sequential scan of it (pg_stat_user_tables.seq_scan, read once the
// loaders, and with them their sessions, have ended). SQLite keeps no such
// count: its row shows the time only. Run it under `taskset -c 0,1` for the
// two-CPU figures.
#include <libpq-fe.h>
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

#include "client/combo_db.h"
#include "client/session.h"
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
constexpr int kRows = 100;

// One client: connects, makes its object, says so, waits for the start,
// registers the lists and waits (bounded) for all of them and a Ready.
int Client(const std::string& address, const std::string& cs, ReportPipe& report, int go_fd) {
  try {
    auto s = client::internal::Session::ConnectTo(address);
    auto db = s.CreateObject();
    db->Init(0);
    int loaded = 0;
    bool ready = false;
    db->OnDataSourceReady([&](const std::string&) { ++loaded; });
    db->OnReady([&] { ready = loaded == kLists; });
    report.Write("connected");
    char go = 0;
    if (::read(go_fd, &go, 1) != 1) return 2;
    for (int l = 0; l < kLists; ++l) db->AddComboList(cs, "fleet_" + std::to_string(l), "label", "id");
    if (!s.RunUntil([&] { return ready; }, 120s)) return 3;
    // The monotonic clock is the same in every process.
    report.Write(std::to_string(Clock::now().time_since_epoch().count()));
    return 0;
  } catch (...) {
    return 4;
  }
}

// Seconds from the start until every one of `clients` processes running
// `client` (which reports "connected", waits for the start on `go_fd`, does
// its part and reports its monotonic clock) has reported its end.
std::optional<double> RunFleet(int clients, const std::function<int(ReportPipe& report, int go_fd)>& client) {
  ReportPipe report;
  int go[2];
  if (::pipe(go) != 0) return std::nullopt;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int c = 0; c < clients; ++c)
    children.push_back(std::make_unique<ChildProcess>([&] {
      ::close(go[1]);
      return client(report, go[0]);
    }));
  report.CloseWriteEnd();
  ::close(go[0]);
  for (int c = 0; c < clients; ++c)
    if (!report.ReadLine(60s)) {
      ::close(go[1]);
      return std::nullopt;
    }
  const auto start = Clock::now();
  const std::string bytes(static_cast<std::size_t>(clients), 'g');
  const bool sent = ::write(go[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(go[1]);
  bool ok = sent;
  Clock::rep last = start.time_since_epoch().count();
  for (int c = 0; c < clients && ok; ++c) {
    const std::optional<std::string> line = report.ReadLine(180s);
    ok = line.has_value();
    if (ok) last = std::max(last, static_cast<Clock::rep>(std::stoll(*line)));
  }
  for (auto& child : children) ok = child->Wait(180s) == 0 && ok;
  if (!ok) return std::nullopt;
  return std::chrono::duration<double>(Clock::duration(last) - start.time_since_epoch()).count();
}

// Seconds from the start until every one of `clients` processes has its Ready.
std::optional<double> Fleet(const std::string& address, const std::string& cs, int clients) {
  return RunFleet(clients, [&](ReportPipe& report, int go_fd) { return Client(address, cs, report, go_fd); });
}

// The peer side: each of `clients` processes logs in to PostgreSQL itself
// at the start and runs the 20 lists' queries, as an application without
// the server would.
std::optional<double> DirectFleet(const std::string& uri, int clients) {
  return RunFleet(clients, [&](ReportPipe& report, int go_fd) {
    report.Write("connected");
    char go = 0;
    if (::read(go_fd, &go, 1) != 1) return 2;
    PGconn* conn = PQconnectdb(uri.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    for (int l = 0; l < kLists && ok; ++l) {
      PGresult* r = PQexec(conn, ("SELECT label, id FROM fleet_" + std::to_string(l)).c_str());
      ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == kRows;
      PQclear(r);
    }
    PQfinish(conn);
    if (!ok) return 3;
    report.Write(std::to_string(Clock::now().time_since_epoch().count()));
    return 0;
  });
}

long SeqScans(const PgCluster& pg) {
  const std::string conninfo = "host=" + pg.Get("TARNWICK_PG_SOCKET_DIR") + " port=" + pg.Get("TARNWICK_PG_PORT") +
                               " dbname=" + pg.Get("TARNWICK_PG_DATABASE") + " user=" + pg.Get("TARNWICK_PG_ADMIN");
  PGconn* conn = PQconnectdb(conninfo.c_str());
  long scans = -1;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* r = PQexec(conn, "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'fleet_items'");
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) scans = std::atol(PQgetvalue(r, 0, 0));
    PQclear(r);
  }
  PQfinish(conn);
  return scans;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1, 8, 64, 256};
  const int sizes_max = *std::max_element(sizes.begin(), sizes.end());
  PrivateBus bus(PrivateBusOptions{.activate_server = false, .descriptor_limit = 0});
  ThrowawayPgCluster cluster("/tmp/tw-fleet-" + std::to_string(::getpid()));
  const PgCluster& pg = cluster.cluster();

  std::string setup = "CREATE TABLE fleet_items(id integer, label text); "
                      "INSERT INTO fleet_items SELECT i, 'item ' || i FROM generate_series(1, " +
                      std::to_string(kRows) + ") i; ";
  std::string lite = "CREATE TABLE fleet_items(id INTEGER, label TEXT); "
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(kRows) + ") INSERT INTO fleet_items SELECT i, 'item ' || i FROM n; ";
  for (int l = 0; l < kLists; ++l) {
    const std::string view = "fleet_" + std::to_string(l);
    setup += "CREATE VIEW " + view + " AS SELECT id, label FROM fleet_items; GRANT SELECT ON " + view + " TO " +
             pg.Get("TARNWICK_PG_USER") + "; ";
    lite += "CREATE VIEW " + view + " AS SELECT id, label FROM fleet_items; ";
  }
  if (!pg.Admin(setup)) {
    std::fprintf(stderr, "could not set up PostgreSQL\n");
    return 1;
  }
  const std::string file = bus.dir() + "/fleet.db";
  CreateSqliteDatabase(file, lite);

  std::printf("provider,clients,shared,seconds_to_all_ready,queries_reaching_database\n");
  for (const char* provider : {"PostgreSQL", "SQLite"}) {
    const std::string cs = std::string(provider) == "SQLite" ? "Data Source=" + file : pg.ConnectionString();
    for (const int clients : sizes)
      for (const bool shared : {false, true}) {
        ServerProcessOptions options;
        options.environment = {{"TARNWICK_SHARE_READS", shared ? "1" : "0"}, {"TARNWICK_LOADER_IDLE_MS", "200"}};
        std::optional<double> seconds;
        long before = 0, after = 0;
        {
          ServerProcess server(bus.address(), bus.dir() + "/server.err", options);
          for (int i = 0; i < 200 && bus.ServerPid() != server.pid(); ++i) std::this_thread::sleep_for(25ms);
          before = SeqScans(pg);
          seconds = Fleet(bus.address(), cs, clients);
          // The loaders end once idle, and their sessions report their counts.
          for (int i = 0; i < 200 && !ChildrenOf(server.pid()).empty(); ++i) std::this_thread::sleep_for(25ms);
          std::this_thread::sleep_for(300ms);
          after = SeqScans(pg);
        }
        const std::string queries =
            std::string(provider) == "SQLite" ? "-" : std::to_string(after - before);
        if (seconds)
          std::printf("%s,%d,%s,%.3f,%s\n", provider, clients, shared ? "yes" : "no", *seconds, queries.c_str());
        else
          std::printf("%s,%d,%s,failed,%s\n", provider, clients, shared ? "yes" : "no", queries.c_str());
        std::fflush(stdout);
      }
  }
  // PostgreSQL queried by the clients themselves, side by side with the
  // server's rows above (one connection each: room for the largest fleet).
  if (!pg.Admin("ALTER SYSTEM SET max_connections = " + std::to_string(std::max(100, sizes_max + 20))) || !pg.Stop() ||
      !pg.Start()) {
    std::fprintf(stderr, "could not raise max_connections\n");
    return 1;
  }
  for (const int clients : sizes) {
    const long before = SeqScans(pg);
    const std::optional<double> seconds = DirectFleet(pg.Uri(), clients);
    // Every client's session has ended; their counts arrive with their ends.
    std::this_thread::sleep_for(500ms);
    const long after = SeqScans(pg);
    if (seconds)
      std::printf("PostgreSQL,%d,direct,%.3f,%ld\n", clients, *seconds, after - before);
    else
      std::printf("PostgreSQL,%d,direct,failed,%ld\n", clients, after - before);
    std::fflush(stdout);
  }
  return 0;
}
