// The load test: 32 client processes (tarnwick-load-client), each with 4
// objects of 20 lists on SQLite and PostgreSQL, each making CALLS ComboList
// calls mixed with Refresh storms and registrations, against one server
// that this test starts. Every client checks its events against the rules
// and reports; the test checks that all of them succeeded, that the
// server's resident memory returns near its level before the load once the
// clients have released their objects, and that the server exits cleanly
// after its last object.
//
// TARNWICK_LOAD_CALLS scales the calls per client (2,000 by default; the
// sanitizer build uses 500 and leaves out the memory bound, since its
// allocator holds freed memory in quarantine).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/pg_cluster.h"
#include "tests/support/processes.h"
#include "tests/support/require.h"
#include "tests/server/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

void MakeSqliteTables(const std::string& path) {
  std::ostringstream sql;
  for (int t = 0; t < 18; ++t) {
    sql << "CREATE TABLE t" << t << "(id INTEGER, label TEXT);";
    for (int r = 1; r <= 50; ++r) sql << "INSERT INTO t" << t << " VALUES (" << r << ",'item " << r << "');";
  }
  FILE* p = ::popen(("sqlite3 '" + path + "'").c_str(), "w");
  ASSERT_TRUE(p);
  std::fputs(sql.str().c_str(), p);
  ASSERT_EQ(::pclose(p), 0);
}

std::string PgTables() {
  std::ostringstream sql;
  for (int t = 0; t < 10; ++t) {
    sql << "DROP TABLE IF EXISTS load_" << t << "; CREATE TABLE load_" << t << "(id int, label text);"
        << "INSERT INTO load_" << t << " SELECT g, 'item ' || g FROM generate_series(1, 50) g;"
        << "GRANT SELECT ON load_" << t << " TO tarnwick_test;";
  }
  return sql.str();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long Field(const std::string& report, const std::string& key) {
  const auto at = report.find(key + "=");
  return at == std::string::npos ? -1 : std::atol(report.c_str() + at + key.size() + 1);
}

class LoadTest : public ServerTest {};

TEST_F(LoadTest, ThirtyTwoClientsAreServedAndTheServerReturnsToItsBaseline) {
  const PgCluster pg = PgCluster::FromEnv("TARNWICK_REL_PG_ENV");
  TARNWICK_REQUIRE_PG(pg);
  ASSERT_TRUE(pg.Admin(PgTables()));
  const std::string sqlite = bus_.dir() + "/load.db";
  MakeSqliteTables(sqlite);
  const char* calls_env = std::getenv("TARNWICK_LOAD_CALLS");
  const long calls = calls_env ? std::atol(calls_env) : TARNWICK_LOAD_CALLS_DEFAULT;
  const char* clients_env = std::getenv("TARNWICK_LOAD_CLIENTS");  // for investigating with fewer
  const int kClients = clients_env ? std::atoi(clients_env) : 32;

  ServerProcess server(bus_.address(), bus_.dir() + "/server.err");
  for (int i = 0; i < 200 && bus_.ServerPid() != server.pid(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(bus_.ServerPid(), server.pid());

  // A keeper object holds the server up; its own lists warm the providers
  // before the baseline is taken.
  auto s = Connect();
  auto keeper = s.CreateObject();
  keeper->Init(0);
  keeper->AddComboList("Data Source=" + sqlite, "t0", "label", "id");
  keeper->AddComboList(pg.ConnectionString(), "load_0", "label", "id");
  ASSERT_TRUE(keeper->ComboList("t0"));
  ASSERT_TRUE(keeper->ComboList("load_0"));
  const long baseline = ResidentKiB(server.pid());
  ASSERT_GT(baseline, 0);

  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int c = 0; c < kClients; ++c) {
    const std::string out = bus_.dir() + "/client-" + std::to_string(c) + ".out";
    const std::string pg_cs = pg.ConnectionString();
    const std::string address = bus_.address();
    const std::string calls_text = std::to_string(calls);
    clients.push_back(std::make_unique<ChildProcess>([=] {
      ::setenv("TARNWICK_LOAD_PG", pg_cs.c_str(), 1);
      if (!std::freopen(out.c_str(), "w", stdout)) return 126;
      ::execl(TARNWICK_LOAD_CLIENT_PATH, "tarnwick-load-client", address.c_str(), sqlite.c_str(),
              calls_text.c_str(), nullptr);
      return 127;
    }));
  }
  long peak = 0;
  long total_calls = 0, total_ready = 0, total_loaded = 0;
  for (int c = 0; c < kClients; ++c) {
    std::optional<int> status;
    for (int i = 0; i < 900 && !status; ++i) {  // 15 minutes at most, sampling the server's memory
      status = clients[c]->Wait(1s);
      peak = std::max(peak, ResidentKiB(server.pid()));
    }
    const std::string report = Slurp(bus_.dir() + "/client-" + std::to_string(c) + ".out");
    EXPECT_EQ(status, 0) << "client " << c << ": " << report;
    EXPECT_EQ(report.rfind("ok ", 0), 0u) << "client " << c << ": " << report;
    EXPECT_EQ(Field(report, "calls"), calls) << report;
    // At least: the first load (20 lists), each registration (1 list), the
    // final Refresh (every list) on each of the 4 objects.
    const long registrations = std::min(calls / 500, 8L);
    EXPECT_GE(Field(report, "loaded"), 4 * (20 + registrations + 20 + registrations)) << report;
    EXPECT_GE(Field(report, "ready"), 4 * (2 + registrations)) << report;
    total_calls += Field(report, "calls");
    total_ready += Field(report, "ready");
    total_loaded += Field(report, "loaded");
  }
  EXPECT_EQ(total_calls, calls * kClients);
  ASSERT_TRUE(keeper->ComboList("t0")) << "still serving after the load";

  // Once the clients' objects are gone the memory goes back near where it
  // was: within 32 MiB or a quarter above the baseline, whichever is more.
  const long allowed = baseline + std::max(32L * 1024, baseline / 4);
  long after = ResidentKiB(server.pid());
  for (int i = 0; i < 50 && after > allowed; ++i) {
    std::this_thread::sleep_for(200ms);
    after = ResidentKiB(server.pid());
  }
#ifndef TARNWICK_LOAD_SANITIZED
  EXPECT_LE(after, allowed) << "baseline " << baseline << " KiB, peak " << peak << " KiB";
#endif
  const std::string figures = "clients=" + std::to_string(kClients) + " calls=" + std::to_string(total_calls) +
                              " ready=" + std::to_string(total_ready) + " loaded=" + std::to_string(total_loaded) +
                              " rss_baseline_kib=" + std::to_string(baseline) + " rss_peak_kib=" +
                              std::to_string(peak) + " rss_after_kib=" + std::to_string(after);
  RecordProperty("figures", figures);
  std::cout << "load figures: " << figures << std::endl;

  keeper->Release();
  EXPECT_EQ(server.Wait(30s), 0) << server.Stderr();
}

}  // namespace
}  // namespace tarnwick::testing
