// tarnwick-bench-fleet: a fleet of client processes starting at once, each
// registering the same 20 lists on one object, against one server: the time
// until every client has had its Ready, and (PostgreSQL) the list queries
// that reached the database, with the server's shared reads on and off
// (TARNWICK_SHARE_READS=0: no joins and no kept results), and the same
// processes querying PostgreSQL themselves ("direct"), side by side in one
// run.
//
//   tarnwick-bench-fleet [--leave-at-ready] [CLIENTS...]   (default 1 8 64 256)
//   tarnwick-bench-fleet passes            one object's load pass (below)
//
// Each client holds its object until every client of the fleet has had its
// Ready (the server's CPU and RSS are read then, and its RSS again once
// calls have been quiet for 1.5 s); with --leave-at-ready each ends at its
// own Ready, so the server tears clients down while others still load.
// After the table, where the time went: for the median and the slowest
// client, the seconds from the start to each of its steps.
//
// Queries are counted from PostgreSQL's own statistics: the 20 lists are
// views over one table, so each query that reaches the database is one
// sequential scan of it (pg_stat_user_tables.seq_scan, read once the
// loaders, and with them their sessions, have ended). SQLite keeps no such
// count: its row shows the time only. Run it under `taskset -c 0,1` for the
// two-CPU figures.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
constexpr int kRows = 100;

// When a client reached each step after the start (monotonic clock, the
// same in every process): woken by the start, its lists registered, its
// first DataSourceReady, its Ready.
constexpr int kSteps = 4;

std::string Now() { return std::to_string(Clock::now().time_since_epoch().count()); }

// One client: connects, makes its object, says so, waits for the start,
// registers the lists and waits (bounded) for all of them and a Ready,
// reports its steps, and holds its object until the end of the fleet, or
// ends at once (`leave_at_ready`).
int Client(const std::string& address, const std::string& cs, ReportPipe& report, int go_fd, int end_fd,
           bool leave_at_ready) {
  try {
    const auto begun = Clock::now();
    auto s = client::Session::ConnectTo(address);
    const auto connected = Clock::now();
    auto db = s.CreateObject();
    db->Init(0);
    const auto created = Clock::now();
    int loaded = 0;
    bool ready = false;
    std::string first;
    db->OnDataSourceReady([&](const std::string&) {
      if (++loaded == 1) first = Now();
    });
    db->OnReady([&] { ready = loaded == kLists; });
    // Before the start: how long the bus connection and the object took.
    report.Write("connected " + std::to_string((connected - begun).count()) + " " +
                 std::to_string((created - connected).count()));
    char go = 0;
    if (::read(go_fd, &go, 1) != 1) return 2;
    const std::string woken = Now();
    for (int l = 0; l < kLists; ++l) db->AddComboList(cs, "fleet_" + std::to_string(l), "label", "id");
    const std::string registered = Now();
    if (!s.RunUntil([&] { return ready; }, 120s)) {
      report.Write("failed");
      return 3;
    }
    report.Write(woken + " " + registered + " " + first + " " + Now());
    // Connected until the fleet is measured: EOF on `end_fd`.
    if (!leave_at_ready) static_cast<void>(::read(end_fd, &go, 1));
    return 0;
  } catch (const AutomationError& e) {
    std::fprintf(stderr, "client: error 0x%08X from %s: %s\n", static_cast<unsigned>(e.number()), e.source().c_str(),
                 e.description().c_str());
    report.Write("failed");
    return 4;
  } catch (...) {
    report.Write("failed");
    return 4;
  }
}

// A fleet's figures: seconds from the start until every client had reached
// each of its steps (the median client and the last one), and what
// `at_end` measured while every client was still connected.
struct FleetTimes {
  std::vector<double> median, last;  // per step
  // What each client did before the start (connecting, its object), in
  // seconds: the median client's and the slowest one's.
  std::vector<double> before_median, before_last;
  double all() const { return last.back(); }
};

// Seconds of each clock count in `text` (separated by spaces) since `since`.
std::vector<double> Seconds(const std::string& text, Clock::duration since) {
  std::vector<double> seconds;
  for (std::size_t at = text.find_first_not_of(' '); at < text.size(); at = text.find_first_not_of(' ', at)) {
    std::size_t used = 0;
    const long long count = std::stoll(text.substr(at), &used);
    seconds.push_back(std::chrono::duration<double>(Clock::duration(count) - since).count());
    at += used;
  }
  return seconds;
}

// Per column of `rows` (one row per client, all of one length): the
// median and the largest value.
void MedianAndLast(const std::vector<std::vector<double>>& rows, std::vector<double>& median,
                   std::vector<double>& last) {
  for (std::size_t column = 0; !rows.empty() && column < rows.front().size(); ++column) {
    std::vector<double> at;
    for (const auto& row : rows) at.push_back(row.size() > column ? row[column] : 0.0);
    std::sort(at.begin(), at.end());
    median.push_back(at[at.size() / 2]);
    last.push_back(at.back());
  }
}

// Runs `clients` processes of `client`, which reports "connected", waits for
// the start on `go_fd`, does its part, reports its steps (monotonic clock
// counts, separated by spaces, the last one its end; or "failed") and then
// waits for EOF on `end_fd`. `at_end` runs once every client has reported,
// before they end.
std::optional<FleetTimes> RunFleet(int clients,
                                   const std::function<int(ReportPipe& report, int go_fd, int end_fd)>& client,
                                   const std::function<void()>& at_end = {}) {
  ReportPipe report;
  int go[2], end[2];
  if (::pipe(go) != 0) return std::nullopt;
  if (::pipe(end) != 0) {
    ::close(go[0]);
    ::close(go[1]);
    return std::nullopt;
  }
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int c = 0; c < clients; ++c)
    children.push_back(std::make_unique<ChildProcess>([&] {
      ::close(go[1]);
      ::close(end[1]);
      return client(report, go[0], end[0]);
    }));
  report.CloseWriteEnd();
  ::close(go[0]);
  ::close(end[0]);
  bool ok = true;
  // "connected", then the durations (clock counts) of what came before the start.
  std::vector<std::vector<double>> before;
  for (int c = 0; c < clients && ok; ++c) {
    const std::optional<std::string> line = report.ReadLine(60s);
    ok = line && *line != "failed";
    if (ok) before.push_back(Seconds(line->substr(std::string_view("connected").size()), Clock::duration::zero()));
  }
  const auto start = Clock::now();
  const std::string bytes(static_cast<std::size_t>(clients), 'g');
  ok = ok && ::write(go[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(go[1]);
  std::vector<std::vector<double>> steps;
  for (int c = 0; c < clients && ok; ++c) {
    const std::optional<std::string> line = report.ReadLine(180s);
    ok = line && *line != "failed";  // a client that failed says so, rather than keep the others waiting
    if (!ok) break;
    std::vector<double> times = Seconds(*line, start.time_since_epoch());
    if (!steps.empty() && times.size() != steps.front().size()) ok = false;
    steps.push_back(std::move(times));
  }
  if (ok && at_end) at_end();
  ::close(end[1]);
  // How clients that failed ended (Client's return codes), on stderr.
  std::map<int, int> failures;
  for (auto& child : children) {
    const std::optional<int> status = child->Wait(180s);
    if (status != 0) ++failures[status.value_or(-1)];
  }
  for (const auto& [status, count] : failures) std::fprintf(stderr, "%d clients ended with status %d\n", count, status);
  ok = ok && failures.empty();
  if (!ok || steps.empty()) return std::nullopt;
  FleetTimes fleet;
  MedianAndLast(steps, fleet.median, fleet.last);
  MedianAndLast(before, fleet.before_median, fleet.before_last);
  return fleet;
}

// The fleet against a server: times, and the server's CPU (its own
// process, and its loaders) and RSS with every client connected.
struct ServedFleet {
  FleetTimes times;
  double server_cpu_s = 0, loaders_cpu_s = 0;
  long rss_kib = 0, settled_rss_kib = 0;
};

std::optional<ServedFleet> Fleet(const std::string& address, const std::string& cs, int clients, pid_t server,
                                 bool leave_at_ready) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const long own = CpuTicks(server), tree = TreeCpuTicks(server);
  ServedFleet served;
  const auto times = RunFleet(
      clients,
      [&](ReportPipe& report, int go_fd, int end_fd) {
        return Client(address, cs, report, go_fd, end_fd, leave_at_ready);
      },
      [&] {
        served.rss_kib = ResidentKiB(server);
        const long own_now = CpuTicks(server), tree_now = TreeCpuTicks(server);
        served.server_cpu_s = static_cast<double>(own_now - own) / tick;
        served.loaders_cpu_s = static_cast<double>((tree_now - own_now) - (tree - own)) / tick;
        if (leave_at_ready) return;  // the clients are leaving: no memory of theirs to measure
        // Once calls have been quiet for a while the server hands freed
        // memory back: what the clients hold from then on.
        std::this_thread::sleep_for(1500ms);
        served.settled_rss_kib = ResidentKiB(server);
      });
  if (!times) return std::nullopt;
  served.times = *times;
  return served;
}

// The peer side: each of `clients` processes logs in to PostgreSQL itself
// at the start and runs the 20 lists' queries, as an application without
// the server would.
std::optional<FleetTimes> DirectFleet(const std::string& uri, int clients) {
  return RunFleet(clients, [&](ReportPipe& report, int go_fd, int) {
    report.Write("connected");
    char go = 0;
    if (::read(go_fd, &go, 1) != 1) return 2;
    const std::string woken = Now();
    PGconn* conn = PQconnectdb(uri.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    const std::string logged_in = Now();
    for (int l = 0; l < kLists && ok; ++l) {
      PGresult* r = PQexec(conn, ("SELECT label, id FROM fleet_" + std::to_string(l)).c_str());
      ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == kRows;
      PQclear(r);
    }
    PQfinish(conn);
    if (!ok) return 3;
    report.Write(woken + " " + logged_in + " " + Now());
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

// ---- One object's load pass ----
//
//   tarnwick-bench-fleet passes [ROUNDS]   (default 5; each figure a median)
//
// slow: 20 lists whose query takes 50 ms (views that sleep first), on one
// object of a running server: seconds from the first registration to Ready,
// with reads ahead (default) and read in turn (TARNWICK_MAX_LOADERS_PER_DATABASE
// =1 leaves no loader to read ahead with), against the same 20 queries on 4
// libpq connections at once (logins included).
// lists: 1 ... 10,000 SQLite lists on one object, to Ready.
// start: an application's start (connect, one object, 20 lists of 100 rows,
// Ready) with the server running and another client's object holding the
// same lists, against querying PostgreSQL and SQLite directly (open, the 20
// queries, every value read).

constexpr int kSlowLists = 20;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds from the first registration of `lists` on a new object of the
// server at `address` (connected already) to its Ready.
std::optional<double> PassSeconds(client::Session& s, const std::vector<client::ListToAdd>& lists) {
  auto db = s.CreateObject();
  db->Init(0);
  bool ready = false;
  db->OnReady([&] { ready = true; });
  const auto start = Clock::now();
  db->AddComboLists(lists);
  if (!s.RunUntil([&] { return ready; }, 600s)) return std::nullopt;
  const double seconds = SecondsSince(start);
  db->Release();
  return seconds;
}

std::vector<client::ListToAdd> Lists(const std::string& cs, const std::vector<std::string>& names) {
  std::vector<client::ListToAdd> lists;
  for (const std::string& name : names) lists.push_back({cs, name, "label", "id", {}});
  return lists;
}

std::string Conninfo(const PgCluster& pg, bool admin) {
  return "host=" + pg.Get("TARNWICK_PG_SOCKET_DIR") + " port=" + pg.Get("TARNWICK_PG_PORT") +
         " dbname=" + pg.Get("TARNWICK_PG_DATABASE") + " user=" +
         (admin ? pg.Get("TARNWICK_PG_ADMIN") : pg.Get("TARNWICK_PG_USER") + " password=" + pg.password());
}

// `statements` on `connections` libpq connections at once (each its share in
// turn, every value read); seconds, logins included. Negative on a failure.
double DirectPostgreSQL(const PgCluster& pg, const std::vector<std::string>& statements, int connections) {
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::vector<int> failed(static_cast<std::size_t>(connections), 0);
  for (int c = 0; c < connections; ++c)
    threads.emplace_back([&, c] {
      PGconn* conn = PQconnectdb(Conninfo(pg, false).c_str());
      if (PQstatus(conn) != CONNECTION_OK) failed[c] = 1;
      for (std::size_t i = static_cast<std::size_t>(c); i < statements.size() && !failed[c]; i += connections) {
        PGresult* r = PQexec(conn, statements[i].c_str());
        if (PQresultStatus(r) != PGRES_TUPLES_OK) failed[c] = 1;
        std::size_t bytes = 0;
        for (int row = 0; row < PQntuples(r); ++row)
          for (int col = 0; col < PQnfields(r); ++col) bytes += std::strlen(PQgetvalue(r, row, col));
        static_cast<void>(bytes);
        PQclear(r);
      }
      PQfinish(conn);
    });
  for (auto& t : threads) t.join();
  const double seconds = SecondsSince(start);
  return std::any_of(failed.begin(), failed.end(), [](int f) { return f != 0; }) ? -1.0 : seconds;
}

double DirectSqlite(const std::string& file, const std::vector<std::string>& statements) {
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  for (const std::string& sql : statements) {
    sqlite3_stmt* st = nullptr;
    ok = ok && sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
    std::size_t bytes = 0;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(st)) == SQLITE_ROW)
      for (int col = 0; col < sqlite3_column_count(st); ++col) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, col));
    ok = ok && rc == SQLITE_DONE;
    static_cast<void>(bytes);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  const double seconds = SecondsSince(start);
  return ok ? seconds : -1.0;
}

int LoadPasses(PrivateBus& bus, const PgCluster& pg, const std::string& file, int rounds) {
  std::string setup;
  std::vector<std::string> slow_names, slow_statements;
  for (int l = 0; l < kSlowLists; ++l) {
    const std::string view = "slow_" + std::to_string(l);
    setup += "CREATE VIEW " + view +
             " AS WITH pause AS MATERIALIZED (SELECT pg_sleep(0.05)) SELECT id, label FROM fleet_items, pause; "
             "GRANT SELECT ON " + view + " TO " + pg.Get("TARNWICK_PG_USER") + "; ";
    slow_names.push_back(view);
    slow_statements.push_back("SELECT label,id FROM " + view);
  }
  if (!pg.Admin(setup)) {
    std::fprintf(stderr, "could not set up the slow lists\n");
    return 1;
  }
  // A server, kept from ending when idle by an object of its own.
  struct Served {
    std::unique_ptr<ServerProcess> server;
    std::optional<client::Session> keeper;
    std::unique_ptr<client::ComboDB> kept;
  };
  const auto serve = [&](bool ahead) {
    ServerProcessOptions options;
    if (!ahead) options.environment = {{"TARNWICK_MAX_LOADERS_PER_DATABASE", "1"}};
    Served served;
    served.server = std::make_unique<ServerProcess>(bus.address(), bus.dir() + "/server.err", options);
    for (int i = 0; i < 200 && bus.ServerPid() != served.server->pid(); ++i) std::this_thread::sleep_for(25ms);
    served.keeper.emplace(client::Session::ConnectTo(bus.address()));
    served.kept = served.keeper->CreateObject();
    return served;
  };

  std::printf("slow lists: %d lists of a 50 ms query, one object; median of %d\n", kSlowLists, rounds);
  std::printf("reads_ahead_s,read_in_turn_s,4_connections_s,20_connections_s,ahead/4_connections,target\n");
  {
    std::vector<double> ahead, in_turn, four, twenty;
    for (const bool reads_ahead : {true, false}) {
      const auto server = serve(reads_ahead);
      auto s = client::Session::ConnectTo(bus.address());
      for (int r = 0; r < rounds; ++r) {
        const auto seconds = PassSeconds(s, Lists(pg.ConnectionString(), slow_names));
        if (!seconds) return 1;
        (reads_ahead ? ahead : in_turn).push_back(*seconds);
        if (reads_ahead) {
          four.push_back(DirectPostgreSQL(pg, slow_statements, 4));
          twenty.push_back(DirectPostgreSQL(pg, slow_statements, kSlowLists));
        }
      }
    }
    const double a = Median(ahead), f = Median(four);
    std::printf("%.3f,%.3f,%.3f,%.3f,%.2f,%s (<= 1.5 x %.3f + 0.100 = %.3f)\n", a, Median(in_turn), f,
                Median(twenty), a / f, a <= 1.5 * f + 0.1 ? "met" : "missed", f, 1.5 * f + 0.1);
  }

  std::printf("\nlists on one object (SQLite, 10 rows each): seconds to Ready; median of %d\n", rounds);
  std::printf("lists,reads_ahead_s,read_in_turn_s,ahead/1000_lists\n");
  {
    const std::vector<int> counts{1, 10, 100, 1000, 10000};
    std::map<int, std::pair<double, double>> figures;
    for (const bool reads_ahead : {true, false}) {
      const auto server = serve(reads_ahead);
      auto s = client::Session::ConnectTo(bus.address());
      for (const int n : counts) {
        std::vector<std::string> names;
        for (int l = 0; l < n; ++l) names.push_back("(SELECT id, label FROM few_items) AS l" + std::to_string(l));
        std::vector<double> times;
        for (int r = 0; r < (n >= 10000 ? std::max(1, rounds / 2) : rounds); ++r) {
          const auto seconds = PassSeconds(s, Lists("Data Source=" + file, names));
          if (!seconds) return 1;
          times.push_back(*seconds);
        }
        (reads_ahead ? figures[n].first : figures[n].second) = Median(times);
      }
    }
    for (const int n : counts)
      std::printf("%d,%.3f,%.3f,%.2f\n", n, figures[n].first, figures[n].second,
                  figures[n].first / figures[1000].first);
  }

  std::printf("\nan application's start: connect, one object, %d lists of %d rows, Ready; another client's object\n"
              "holds the same lists; median of %d\n", kLists, kRows, rounds);
  std::printf("provider,server_s,server_after_tick_s,direct_s,after_tick/direct,target\n");
  for (const char* provider : {"PostgreSQL", "SQLite"}) {
    const bool sqlite = std::string(provider) == "SQLite";
    const std::string cs = sqlite ? "Data Source=" + file : pg.ConnectionString();
    std::vector<std::string> names, statements;
    for (int l = 0; l < kLists; ++l) {
      names.push_back("fleet_" + std::to_string(l));
      statements.push_back("SELECT label,id FROM fleet_" + std::to_string(l));
    }
    const auto server = serve(true);
    auto holder = client::Session::ConnectTo(bus.address());
    auto held = holder.CreateObject();
    held->Init(0);
    bool ready = false;
    held->OnReady([&] { ready = true; });
    held->AddComboLists(Lists(cs, names));
    if (!holder.RunUntil([&] { return ready; }, 60s)) return 1;
    std::vector<double> ours, direct;
    for (int r = 0; r < rounds; ++r) {
      const auto start = Clock::now();
      {
        auto s = client::Session::ConnectTo(bus.address());
        if (!PassSeconds(s, Lists(cs, names))) return 1;
      }
      ours.push_back(SecondsSince(start));
      direct.push_back(sqlite ? DirectSqlite(file, statements) : DirectPostgreSQL(pg, statements, 1));
    }
    const double o = Median(ours), d = Median(direct);
    std::printf("%s,%.4f,%.4f,%.4f,%.2f,%s (<= 0.5 x %.4f + 0.100 = %.4f)\n", provider, o, o - 0.1, d,
                (o - 0.1) / d, o <= 0.5 * d + 0.1 ? "met" : "missed", d, 0.5 * d + 0.1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool passes = argc > 1 && std::string(argv[1]) == "passes";
  bool leave_at_ready = false;
  std::vector<int> sizes;
  for (int i = 1; i < argc && !passes; ++i) {
    if (std::string(argv[i]) == "--leave-at-ready") leave_at_ready = true;
    else sizes.push_back(std::atoi(argv[i]));
  }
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
  lite += "CREATE TABLE few_items(id INTEGER, label TEXT); "
          "INSERT INTO few_items SELECT id, label FROM fleet_items LIMIT 10; ";
  CreateSqliteDatabase(file, lite);
  if (passes) return LoadPasses(bus, pg, file, argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);

  std::printf("provider,clients,shared,seconds_to_all_ready,queries_reaching_database,server_cpu_s,loaders_cpu_s,"
              "server_rss_kib,settled_rss_kib\n");
  // Each row's steps, printed after the table: median and last client.
  std::vector<std::pair<std::string, FleetTimes>> steps;
  std::map<std::pair<std::string, int>, double> shared_ready, direct_ready;
  std::map<int, std::pair<long, long>> shared_rss;  // PostgreSQL, shared: at all Ready, settled
  for (const char* provider : {"PostgreSQL", "SQLite"}) {
    const bool sqlite = std::string(provider) == "SQLite";
    const std::string cs = sqlite ? "Data Source=" + file : pg.ConnectionString();
    for (const int clients : sizes)
      for (const bool shared : {false, true}) {
        ServerProcessOptions options;
        options.environment = {{"TARNWICK_SHARE_READS", shared ? "1" : "0"}, {"TARNWICK_LOADER_IDLE_MS", "200"}};
        std::optional<ServedFleet> fleet;
        long before = 0, after = 0;
        {
          ServerProcess server(bus.address(), bus.dir() + "/server.err", options);
          for (int i = 0; i < 200 && bus.ServerPid() != server.pid(); ++i) std::this_thread::sleep_for(25ms);
          before = SeqScans(pg);
          fleet = Fleet(bus.address(), cs, clients, server.pid(), leave_at_ready);
          // The loaders end once idle, and their sessions report their counts.
          for (int i = 0; i < 200 && !ChildrenOf(server.pid()).empty(); ++i) std::this_thread::sleep_for(25ms);
          std::this_thread::sleep_for(300ms);
          after = SeqScans(pg);
        }
        const std::string queries = sqlite ? "-" : std::to_string(after - before);
        const char* sharing = shared ? "yes" : "no";
        if (fleet) {
          std::printf("%s,%d,%s,%.3f,%s,%.2f,%.2f,%ld,%ld\n", provider, clients, sharing, fleet->times.all(),
                      queries.c_str(), fleet->server_cpu_s, fleet->loaders_cpu_s, fleet->rss_kib,
                      fleet->settled_rss_kib);
          steps.emplace_back(std::string(provider) + "," + std::to_string(clients) + "," + sharing, fleet->times);
          if (shared) shared_ready[{provider, clients}] = fleet->times.all();
          if (shared && !sqlite && !leave_at_ready) shared_rss[clients] = {fleet->rss_kib, fleet->settled_rss_kib};
        } else {
          std::printf("%s,%d,%s,failed,%s,,,,\n", provider, clients, sharing, queries.c_str());
        }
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
    const std::optional<FleetTimes> fleet = DirectFleet(pg.Uri(), clients);
    // Every client's session has ended; their counts arrive with their ends.
    std::this_thread::sleep_for(500ms);
    const long after = SeqScans(pg);
    if (fleet) {
      std::printf("PostgreSQL,%d,direct,%.3f,%ld,,,,\n", clients, fleet->all(), after - before);
      steps.emplace_back("PostgreSQL," + std::to_string(clients) + ",direct", *fleet);
      direct_ready[{"PostgreSQL", clients}] = fleet->all();
    } else {
      std::printf("PostgreSQL,%d,direct,failed,%ld,,,,\n", clients, after - before);
    }
    std::fflush(stdout);
  }

  // Where the time goes: seconds from the start to each step, for the
  // median client and the last one. Through the server: woken by the start,
  // 20 lists registered, first DataSourceReady, Ready; before the start,
  // how long connecting and making the object took. Direct: woken, logged
  // in, 20 queries read.
  std::printf("\nsteps (median / last client, seconds from the start)\n");
  std::printf("provider,clients,shared,connect_before_start,object_before_start,woken,registered_or_logged_in,"
              "first_list_or_read,ready\n");
  for (const auto& [row, times] : steps) {
    std::printf("%s", row.c_str());
    for (std::size_t at = 0; at < 2; ++at)
      if (at < times.before_median.size()) std::printf(",%.3f / %.3f", times.before_median[at], times.before_last[at]);
      else std::printf(",");
    // A direct client has no first list of its own: that column is blank.
    const bool direct = times.median.size() == kSteps - 1;
    for (std::size_t at = 0; at < times.median.size(); ++at) {
      if (direct && at == kSteps - 2) std::printf(",");
      std::printf(",%.3f / %.3f", times.median[at], times.last[at]);
    }
    std::printf("\n");
  }

  std::printf("\ntargets\n");
  for (const int clients : sizes) {
    const auto ours = shared_ready.find({"PostgreSQL", clients});
    const auto direct = direct_ready.find({"PostgreSQL", clients});
    if (ours == shared_ready.end() || direct == direct_ready.end()) continue;
    const double bound = 0.5 * direct->second + 0.1;
    std::printf("PostgreSQL %d clients: shared %.3f s / direct %.3f s = %.2f; %s (<= 0.5 x direct + 0.100 = %.3f)\n",
                clients, ours->second, direct->second, ours->second / direct->second,
                ours->second <= bound ? "met" : "missed", bound);
  }
  if (shared_rss.size() >= 2) {
    const auto& [few, few_kib] = shared_rss.contains(8) ? *shared_rss.find(8) : *shared_rss.begin();
    const auto& [many, many_kib] = *shared_rss.rbegin();
    const double at_ready = static_cast<double>(many_kib.first - few_kib.first) / (many - few);
    const double settled = static_cast<double>(many_kib.second - few_kib.second) / (many - few);
    std::printf("server RSS per further client (PostgreSQL, shared, %d to %d clients): %.1f KiB at all Ready, "
                "%.1f KiB settled; %s (<= 64)\n",
                few, many, at_ready, settled, at_ready <= 64 ? "met" : "missed");
  }
  return 0;
}
