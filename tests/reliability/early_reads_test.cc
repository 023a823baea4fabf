// Reads begun ahead of the load pass, against a real server, real loaders
// and real databases (the throwaway PostgreSQL cluster, a SQLite file): a
// client's lists are read several at once, yet announced in registry order
// with Ready last; an error fails its own list at its place with the same
// error as a server that reads each list in turn; a Refresh after a change
// never gets the read begun before it; a read whose list goes
// away (its object released, a new Init, its client killed) ends its query
// in the database; none of it holds up another client; and the reads of
// many clients at once cost the server one thread per client and a fixed
// few in all.
//
// Concurrency is seen in the database, never from timings: the gated lists
// are views whose rows wait for a shared advisory lock that the test holds
// exclusively, and pg_stat_activity shows each query waiting for it.
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick/combo_db.h"
#include "tarnwick/session.h"
#include "platform/base/automation_error.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/private_bus.h"
#include "tests/support/processes.h"
#include "tests/support/require.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using client::ComboDB;
using client::Session;

constexpr int kGated = 8;
constexpr auto kLimit = 60s;  // any wait for the server or the database, at most

// The administrator's own session, kept open: it holds the gate and looks
// at what the other sessions do.
class AdminSession {
 public:
  explicit AdminSession(const PgCluster& pg) {
    const std::string conninfo = "host=" + pg.Get("TARNWICK_PG_SOCKET_DIR") + " port=" + pg.Get("TARNWICK_PG_PORT") +
                                 " dbname=" + pg.Get("TARNWICK_PG_DATABASE") + " user=" + pg.Get("TARNWICK_PG_ADMIN");
    conn_.reset(PQconnectdb(conninfo.c_str()));
  }
  bool ok() const { return conn_ && PQstatus(conn_.get()) == CONNECTION_OK; }
  // The first column of every row, or nullopt on an error.
  std::optional<std::vector<std::string>> Query(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_.get(), sql.c_str()), &PQclear);
    const ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::nullopt;
    std::vector<std::string> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) out.emplace_back(PQgetvalue(r.get(), i, 0));
    return out;
  }
  // Sessions waiting for the gate now.
  int Waiting() {
    const auto rows = Query(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND wait_event = 'advisory' "
        "AND pid <> pg_backend_pid()");
    return rows && rows->size() == 1 ? std::stoi(rows->front()) : -1;
  }
  // Polls (bounded) until `done(Waiting())`; the last count seen.
  int AwaitWaiting(const std::function<bool(int)>& done) {
    int n = -1;
    for (int i = 0; i < 3000; ++i) {
      n = Waiting();
      if (done(n)) return n;
      std::this_thread::sleep_for(20ms);
    }
    return n;
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_{nullptr, &PQfinish};
};

constexpr const char* kGateKey = "4242";

// One server of the test's own private bus.
class EarlyReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_.emplace(PgCluster::FromEnv("TARNWICK_REL_PG_ENV"));
    if (!pg_->why().empty()) return;
    const std::string user = pg_->Get("TARNWICK_PG_USER");
    std::string sql =
        "DROP TABLE IF EXISTS early_items CASCADE; DROP TABLE IF EXISTS early_missing CASCADE; "
        "CREATE TABLE early_items(id integer, label text); "
        "INSERT INTO early_items VALUES (1, 'one'), (2, 'two'), (3, 'three'); "
        "CREATE OR REPLACE FUNCTION early_gate() RETURNS boolean LANGUAGE plpgsql AS "
        "$$ BEGIN PERFORM pg_advisory_xact_lock_shared(" + std::string(kGateKey) + "); RETURN true; END $$; "
        "CREATE VIEW early_open AS SELECT id, label FROM early_items; "
        "CREATE VIEW early_after AS SELECT id, label || ' after' AS label FROM early_items; "
        "GRANT SELECT ON early_open, early_after TO " + user + "; "
        // A loader killed while its query waits for the gate ends that query.
        "ALTER ROLE " + user + " SET client_connection_check_interval = '100ms'; ";
    for (int i = 0; i < kGated; ++i) {
      const std::string view = "early_gated_" + std::to_string(i);
      sql += "CREATE VIEW " + view + " AS SELECT id, label || ' " + std::to_string(i) +
             "' AS label FROM early_items WHERE early_gate(); GRANT SELECT ON " + view + " TO " + user + "; ";
    }
    ASSERT_TRUE(pg_->Admin(sql));
    admin_.emplace(*pg_);
    ASSERT_TRUE(admin_->ok());
  }
  void TearDown() override {
    if (pg_ && pg_->why().empty()) pg_->Admin("ALTER ROLE " + pg_->Get("TARNWICK_PG_USER") + " RESET client_connection_check_interval");
  }

  // A server on the bus; `environment` adds to its own.
  std::unique_ptr<ServerProcess> StartServer(std::vector<std::pair<std::string, std::string>> environment = {}) {
    ServerProcessOptions options;
    options.environment = std::move(environment);
    auto server = std::make_unique<ServerProcess>(bus_.address(), bus_.dir() + "/server.err", options);
    for (int i = 0; i < 400 && bus_.ServerPid() != server->pid(); ++i) std::this_thread::sleep_for(25ms);
    return server;
  }
  Session Connect() { return Session::ConnectTo(bus_.address()); }
  bool Lock() { return admin_->Query(std::string("SELECT pg_advisory_lock(") + kGateKey + ")").has_value(); }
  bool Unlock() { return admin_->Query(std::string("SELECT pg_advisory_unlock(") + kGateKey + ")").has_value(); }

  static std::vector<std::string> Column(client::Recordset& rs, const char* field) {
    std::vector<std::string> out;
    for (rs.MoveFirst(); !rs.IsEOF(); rs.MoveNext()) out.push_back(rs.Value(field).ToString());
    return out;
  }

  // A client with one object that registers `early_open` and gets its Ready
  // while whatever else the test set up goes on.
  void AnotherClientLoadsAtOnce() {
    auto s = Connect();
    auto db = s.CreateObject();
    db->Init(0);
    bool ready = false;
    db->OnReady([&] { ready = true; });
    db->AddComboList(pg_->ConnectionString(), "early_open", "label", "id");
    ASSERT_TRUE(s.RunUntil([&] { return ready; }, kLimit)) << "another client's lists held this one up";
    auto rs = db->ComboList("early_open");
    ASSERT_TRUE(rs);
    EXPECT_EQ(Column(*rs, "label"), (std::vector<std::string>{"one", "two", "three"}));
  }

  PrivateBus bus_{PrivateBusOptions{.activate_server = false, .descriptor_limit = 0}};
  std::optional<PgCluster> pg_;
  std::optional<AdminSession> admin_;
};

// Gated lists are read several at once (and no more than the client's share
// of the database's loaders); another client of the same database is served
// meanwhile; once the gate opens, every list is announced in registry order,
// Ready last, each with the rows a direct query gives.
TEST_F(EarlyReadsTest, ListsAreReadTogetherAndAnnouncedInRegistryOrder) {
  TARNWICK_REQUIRE(pg_->why());
  const auto server = StartServer();
  ASSERT_TRUE(Lock());
  auto s = Connect();
  auto db = s.CreateObject();
  db->Init(0);
  std::vector<std::string> events;
  db->OnDataSourceReady([&](const std::string& name) { events.push_back(name); });
  db->OnReady([&] { events.push_back("(Ready)"); });
  std::vector<std::string> names;
  for (int i = 0; i < kGated; ++i) names.push_back("early_gated_" + std::to_string(i));
  for (const std::string& name : names) db->AddComboList(pg_->ConnectionString(), name, "label", "id");

  const int together = admin_->AwaitWaiting([](int n) { return n >= 2; });
  EXPECT_GE(together, 2) << "the lists were read one after another";
  // The pool allows 4 loaders per database; a client's reads ahead take at
  // most one fewer, and its pass waits for them.
  for (int i = 0; i < 20; ++i) {
    const int n = admin_->Waiting();
    EXPECT_LE(n, 3) << "one client took every loader of the database";
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(events.empty());
  AnotherClientLoadsAtOnce();

  ASSERT_TRUE(Unlock());
  ASSERT_TRUE(s.RunUntil([&] { return !events.empty() && events.back() == "(Ready)"; }, kLimit));
  std::vector<std::string> expected = names;
  expected.push_back("(Ready)");
  EXPECT_EQ(events, expected);
  for (const std::string& name : names) {
    auto rs = db->ComboList(name);
    ASSERT_TRUE(rs) << name;
    const auto direct = admin_->Query("SELECT label FROM " + name + " ORDER BY id");
    ASSERT_TRUE(direct);
    EXPECT_EQ(Column(*rs, "label"), *direct) << name;
  }
}

// On both providers, a server that reads ahead and one that reads each list
// in turn (one loader per database leaves none to read ahead with) give the
// same events and the same error, at the same list; the next pass reads the
// failed list again and takes the read begun for the one after it.
TEST_F(EarlyReadsTest, AnErrorFailsOnlyItsListAtItsPlaceWithTheSameErrorAsReadingInTurn) {
  TARNWICK_REQUIRE(pg_->why());
  struct Outcome {
    std::vector<std::string> events;
    std::vector<std::string> failures;  // "list: number source description"
    std::vector<std::string> after;     // the events of the next pass
  };
  const std::string file = bus_.dir() + "/early.db";
  for (const char* provider : {"PostgreSQL", "SQLite"}) {
    SCOPED_TRACE(provider);
    const bool sqlite = std::string(provider) == "SQLite";
    std::vector<Outcome> outcomes;
    for (const bool ahead : {true, false}) {
      SCOPED_TRACE(ahead ? "reading ahead" : "reading in turn");
      std::string cs = pg_->ConnectionString();
      std::function<void(const std::string&)> run = [this](const std::string& sql) { ASSERT_TRUE(pg_->Admin(sql)); };
      if (sqlite) {
        std::filesystem::remove(file);
        CreateSqliteDatabase(file, "CREATE TABLE early_open(id INTEGER, label TEXT); "
                                   "INSERT INTO early_open VALUES (1, 'one'); "
                                   "CREATE VIEW early_after AS SELECT id, label || ' after' AS label FROM early_open");
        cs = "Data Source=" + file;
        run = [file](const std::string& sql) { ChangeSqliteDatabase(file, sql); };
      } else {
        run("DROP TABLE IF EXISTS early_missing");
      }
      const auto server = StartServer(
          ahead ? std::vector<std::pair<std::string, std::string>>{}
                : std::vector<std::pair<std::string, std::string>>{{"TARNWICK_MAX_LOADERS_PER_DATABASE", "1"}});
      Outcome o;
      auto s = Connect();
      auto db = s.CreateObject();
      db->Init(0);
      db->OnDataSourceReady([&](const std::string& name) { o.events.push_back(name); });
      db->OnReady([&] { o.events.push_back("(Ready)"); });
      db->OnLoadFailed([&](const std::string& list, const AutomationError& e) {
        o.failures.push_back(list + ": " + e.HexNumber() + " " + e.source() + " " + e.description());
      });
      for (const char* name : {"early_open", "early_missing", "early_after"})
        db->AddComboList(cs, name, "label", "id");
      ASSERT_TRUE(s.RunUntil([&] { return !o.failures.empty(); }, kLimit));
      EXPECT_EQ(o.events, std::vector<std::string>{"early_open"});
      // The list comes into being: the next pass reads it, and all load.
      run(sqlite ? "CREATE TABLE early_missing(id INTEGER, label TEXT)" : "CREATE TABLE early_missing(id integer, label text); GRANT SELECT ON early_missing TO " + pg_->Get("TARNWICK_PG_USER"));
      o.events.clear();
      ASSERT_TRUE(db->ComboList("early_after"));
      o.after = o.events;
      outcomes.push_back(o);
    }
    ASSERT_EQ(outcomes.size(), 2u);
    ASSERT_EQ(outcomes[0].failures.size(), 1u);
    EXPECT_EQ(outcomes[0].failures.front().rfind("early_missing: ", 0), 0u) << outcomes[0].failures.front();
    EXPECT_EQ(outcomes[0].failures, outcomes[1].failures);
    EXPECT_EQ(outcomes[0].after, (std::vector<std::string>{"early_missing", "early_after", "(Ready)"}));
    EXPECT_EQ(outcomes[0].after, outcomes[1].after);
  }
}

// A Refresh after a committed change drops the read begun before it, which
// runs in the database on the rows from before the change: the list shows
// the change (and so does the read of a list registered after it).
TEST_F(EarlyReadsTest, ARefreshAfterAChangeNeverGetsTheReadBegunBeforeIt) {
  TARNWICK_REQUIRE(pg_->why());
  const auto server = StartServer();
  const std::string cs = pg_->ConnectionString();
  ASSERT_TRUE(Lock());
  auto s = Connect();
  auto db = s.CreateObject();
  db->Init(0);
  bool ready = false;
  std::vector<std::string> failures;
  db->OnReady([&] { ready = true; });
  db->OnLoadFailed([&](const std::string& list, const AutomationError& e) {
    failures.push_back(list + ": " + e.description());
  });
  db->AddComboList(cs, "early_gated_0", "label", "id", "true ORDER BY id");
  // New lists keep postponing the pass until the read waits for the gate,
  // its rows read already.
  for (int i = 0; i < 1000 && admin_->Waiting() < 1; ++i)
    db->AddComboList(cs, "(SELECT id, label FROM early_open) AS more_" + std::to_string(i), "label", "id");
  ASSERT_EQ(admin_->Waiting(), 1);
  ASSERT_TRUE(pg_->Admin("UPDATE early_items SET label = 'ONE' WHERE id = 1"));
  db->Refresh("early_gated_0");
  db->AddComboList(cs, "early_gated_1", "label", "id", "true ORDER BY id");
  ASSERT_TRUE(Unlock());
  ASSERT_TRUE(s.RunUntil([&] { return ready || !failures.empty(); }, kLimit));
  EXPECT_EQ(failures, std::vector<std::string>{});
  for (const char* name : {"early_gated_0", "early_gated_1"}) {
    auto rs = db->ComboList(name);
    ASSERT_TRUE(rs) << name;
    const auto direct = admin_->Query(std::string("SELECT label FROM ") + name + " ORDER BY id");
    ASSERT_TRUE(direct);
    EXPECT_EQ(Column(*rs, "label"), *direct) << name;
    EXPECT_EQ(Column(*rs, "label").front().rfind("ONE", 0), 0u) << name << " shows the rows from before the change";
  }
}

// A read whose list goes away while it waits in the database ends there:
// its query is gone from the database while the gate is still shut, and
// another client loads meanwhile.
TEST_F(EarlyReadsTest, AReadWhoseListGoesAwayEndsItsQuery) {
  TARNWICK_REQUIRE(pg_->why());
  const auto server = StartServer();
  const std::string cs = pg_->ConnectionString();
  // Keeps the server from ending once the cases have released their objects.
  auto keeper = Connect();
  auto kept = keeper.CreateObject();
  struct Case {
    const char* what;
    std::function<void()> run;  // registers a gated list, waits for its read, makes it go away
  };
  // Registers the gated list, then new lists (each one postpones the pass
  // by the timer's interval) until the gated read waits in the database:
  // what goes away next is a read that no pass has taken yet.
  const auto register_gated = [&](ComboDB& db) {
    db.Init(0);
    db.AddComboList(cs, "early_gated_0", "label", "id");
    for (int i = 0; i < 1000 && admin_->Waiting() < 1; ++i)
      db.AddComboList(cs, "(SELECT id, label FROM early_open) AS more_" + std::to_string(i), "label", "id");
    ASSERT_EQ(admin_->Waiting(), 1);
  };
  const std::vector<Case> cases = {
      {"its object is released",
       [&] {
         auto s = Connect();
         auto db = s.CreateObject();
         register_gated(*db);
         db->Release();
       }},
      {"its object starts over with Init",
       [&] {
         auto s = Connect();
         auto db = s.CreateObject();
         register_gated(*db);
         db->Init(0);
       }},
      {"its client is killed mid-pass",
       [&] {
         ReportPipe report;
         ChildProcess child([&] {
           auto s = Connect();
           auto db = s.CreateObject();
           db->Init(0);
           db->AddComboList(cs, "early_gated_0", "label", "id");
           db->AddComboList(cs, "early_gated_1", "label", "id");
           report.Write("registered");
           // Waits inside the pass's ComboList until killed.
           try {
             db->ComboList("early_gated_0");
           } catch (...) {
           }
           return 0;
         });
         report.CloseWriteEnd();
         ASSERT_TRUE(report.ReadLine(kLimit));
         EXPECT_GE(admin_->AwaitWaiting([](int n) { return n >= 2; }), 2);
         child.Kill(SIGKILL);
         child.Wait(kLimit);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Lock());
    c.run();
    EXPECT_EQ(admin_->AwaitWaiting([](int n) { return n == 0; }), 0)
        << "a read no one will take still runs in the database";
    AnotherClientLoadsAtOnce();
    ASSERT_TRUE(Unlock());
  }
}

// Eight clients, each with four gated lists of its own (their statements
// differ, so no read joins another), read ahead while the gate is shut: the
// server has one thread more per client (its apartment) and, for the reads
// ahead of all of them, at most the three of the one database, never three
// per client. Once the gate opens every list loads with the rows a direct
// query gives, and the reading threads end.
TEST_F(EarlyReadsTest, ManyClientsReadingAheadCostTheServerOneThreadEachAndAFixedFewInAll) {
  TARNWICK_REQUIRE(pg_->why());
  constexpr int kClients = 8;
  constexpr int kListsEach = 4;
  constexpr int kReadingThreads = 3;  // one database: the pool's 4 loaders less one
  const auto server = StartServer();
  const std::string cs = pg_->ConnectionString();
  // A client that has loaded a list: whatever the server starts for its
  // first load is running, and counted here.
  auto keeper = Connect();
  auto kept = keeper.CreateObject();
  kept->Init(0);
  bool kept_ready = false;
  kept->OnReady([&] { kept_ready = true; });
  kept->AddComboList(cs, "early_open", "label", "id");
  ASSERT_TRUE(keeper.RunUntil([&] { return kept_ready; }, kLimit));
  const int base = ThreadsOf(server->pid());
  ASSERT_GT(base, 0);

  ASSERT_TRUE(Lock());
  struct Client {
    Session session;
    std::shared_ptr<ComboDB> db;
    bool ready = false;
    std::vector<std::string> failures;
  };
  std::vector<std::unique_ptr<Client>> clients;
  const auto list_of = [](int c, int i) { return "early_gated_" + std::to_string((c + i) % kGated); };
  for (int c = 0; c < kClients; ++c) {
    auto client = std::make_unique<Client>(Client{Connect(), nullptr, false, {}});
    client->db = client->session.CreateObject();
    client->db->Init(0);
    Client* self = client.get();
    client->db->OnReady([self] { self->ready = true; });
    client->db->OnLoadFailed([self](const std::string& list, const AutomationError& e) {
      self->failures.push_back(list + ": " + e.description());
    });
    for (int i = 0; i < kListsEach; ++i)
      client->db->AddComboList(cs, list_of(c, i), "label", "id", std::to_string(c) + " = " + std::to_string(c));
    clients.push_back(std::move(client));
  }
  EXPECT_GE(admin_->AwaitWaiting([](int n) { return n >= kReadingThreads; }), kReadingThreads)
      << "the lists were not read ahead";
  // While every client's reads wait at the gate (and their passes, after
  // the tick, wait for their own), the count stays within the bound.
  int most = 0;
  for (int i = 0; i < 50; ++i) {
    most = std::max(most, ThreadsOf(server->pid()));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(most, base + kClients + kReadingThreads)
      << "the server grew by more than one thread per client (" << base << " before " << kClients << " clients)";
  EXPECT_LE(admin_->Waiting(), 4) << "more sessions than the database's loaders";

  ASSERT_TRUE(Unlock());
  for (auto& client : clients) {
    Client* self = client.get();
    ASSERT_TRUE(client->session.RunUntil([self] { return self->ready || !self->failures.empty(); }, kLimit));
    EXPECT_EQ(client->failures, std::vector<std::string>{});
  }
  for (int c = 0; c < kClients; ++c)
    for (int i = 0; i < kListsEach; ++i) {
      const std::string name = list_of(c, i);
      auto rs = clients[c]->db->ComboList(name);
      ASSERT_TRUE(rs) << name;
      const auto direct = admin_->Query("SELECT label FROM " + name + " ORDER BY id");
      ASSERT_TRUE(direct);
      EXPECT_EQ(Column(*rs, "label"), *direct) << "client " << c << ", " << name;
    }
  // Nothing left to read: the reading threads end, the apartments stay.
  int now = ThreadsOf(server->pid());
  for (int i = 0; i < 500 && now > base + kClients; ++i) {
    std::this_thread::sleep_for(20ms);
    now = ThreadsOf(server->pid());
  }
  EXPECT_LE(now, base + kClients) << "threads stayed with nothing to read";
}

}  // namespace
}  // namespace tarnwick::testing
