// Faults: a database that goes away in the middle of a load pass, a client
// killed while the server waits on its sink, a sink that never answers, a
// killed server and a bus that goes away. Each test is bounded: waits have
// limits, child processes are killed by their owners.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "silent_client.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/processes.h"
#include "tests/support/require.h"
#include "tests/server/server_fixture.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kEventWait = 60s;  // an upper bound for events to arrive, never a speed target

std::vector<std::string> Rows(const std::shared_ptr<client::Recordset>& rs) {
  std::vector<std::string> out;
  for (rs->MoveFirst(); !rs->IsEOF(); rs->MoveNext()) out.push_back(rs->Value(std::size_t{0}).ToString());
  return out;
}

// An object whose events are logged: list names, and "<Ready>" for Ready.
struct LoggedObject {
  std::unique_ptr<client::ComboDB> db;
  std::vector<std::string> events;
  std::function<void(const std::string&)> on_list;  // runs inside the handler

  explicit LoggedObject(client::Session& s) : db(s.CreateObject()) {
    db->Init(0);
    db->OnDataSourceReady([this](const std::string& name) {
      events.push_back(name);
      if (on_list) on_list(name);
    });
    db->OnReady([this] { events.push_back("<Ready>"); });
  }
  std::size_t ReadyCount() const { return static_cast<std::size_t>(std::count(events.begin(), events.end(), "<Ready>")); }
};

class FaultTest : public ServerTest {};

TEST_F(FaultTest, ADatabaseStoppedBetweenTwoListsFailsThePassAndTheNextPassLoadsTheRest) {
  const PgCluster pg = PgCluster::FromEnv("TARNWICK_REL_PG_ENV");
  TARNWICK_REQUIRE_PG(pg);
  // rel_b's rows wait for rel_pause's seconds first: its reload, read
  // beside rel_a's, is still running when the database stops.
  ASSERT_TRUE(pg.Admin(
      "DROP VIEW IF EXISTS rel_b; DROP TABLE IF EXISTS rel_a, rel_b_rows, rel_c, rel_pause;"
      "CREATE TABLE rel_a(id int, label text); INSERT INTO rel_a VALUES (1,'a1'),(2,'a2');"
      "CREATE TABLE rel_b_rows(id int, label text); INSERT INTO rel_b_rows VALUES (1,'b1'),(2,'b2'),(3,'b3');"
      "CREATE TABLE rel_pause(seconds float8); INSERT INTO rel_pause VALUES (0);"
      "CREATE OR REPLACE FUNCTION rel_paused() RETURNS boolean LANGUAGE plpgsql AS "
      "$$ BEGIN PERFORM pg_sleep(seconds) FROM rel_pause; RETURN true; END $$;"
      "CREATE VIEW rel_b AS SELECT id, label FROM rel_b_rows WHERE rel_paused();"
      "CREATE TABLE rel_c(id int, label text); INSERT INTO rel_c VALUES (1,'c1');"
      "GRANT SELECT ON rel_a, rel_b, rel_c, rel_pause TO tarnwick_test;"));
  const std::string cs = pg.ConnectionString();
  auto s = Connect();
  LoggedObject obj(s);
  obj.db->AddComboList(cs, "rel_a", "label", "id", "true ORDER BY id");
  obj.db->AddComboList(cs, "rel_b", "label", "id", "true ORDER BY id");
  ASSERT_TRUE(s.RunUntil([&] { return obj.ReadyCount() == 1; }, kEventWait));
  const auto held_a = obj.db->ComboList("rel_a");
  const auto held_b = obj.db->ComboList("rel_b");
  ASSERT_TRUE(held_a && held_b);
  ASSERT_EQ(Rows(held_b), (std::vector<std::string>{"b1", "b2", "b3"}));

  // The next pass reloads both lists; the database stops as soon as the
  // first one is in, before the second is read to its end.
  ASSERT_TRUE(pg.Admin("INSERT INTO rel_b_rows VALUES (4,'b4'); UPDATE rel_pause SET seconds = 3600;"));
  bool stopped = false;
  obj.on_list = [&](const std::string& name) {
    if (name == "rel_a" && !stopped) stopped = pg.Stop();
  };
  obj.events.clear();
  obj.db->Refresh();
  ASSERT_TRUE(s.RunUntil([&] { return stopped; }, kEventWait));
  obj.on_list = nullptr;
  obj.db->GetIDsOfNames({"ComboList"});  // a round trip: the failed pass has ended after it

  // A new registration makes ComboList run a pass itself: it reaches the
  // unreachable database and reports that, not a timeout.
  obj.db->AddComboList(cs, "rel_c", "label", "id");
  const auto failure = ErrorOf([&] { obj.db->ComboList("rel_a"); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->number(), hresult::kComboListTimeout) << "a data-access failure, not the timeout";
  EXPECT_FALSE(failure->source().empty());
  EXPECT_FALSE(failure->description().empty());
  EXPECT_EQ(failure->description().find(pg.password()), std::string::npos);
  EXPECT_EQ(obj.events, (std::vector<std::string>{"rel_a"})) << "the failed passes raise no Ready";

  // What clients hold is untouched.
  EXPECT_EQ(Rows(held_a), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(Rows(held_b), (std::vector<std::string>{"b1", "b2", "b3"}));

  // Back again: the next pass loads exactly what is still outstanding.
  ASSERT_TRUE(pg.Start());
  ASSERT_TRUE(pg.Admin("UPDATE rel_pause SET seconds = 0;"));
  obj.events.clear();
  const auto b = obj.db->ComboList("rel_b");
  ASSERT_TRUE(b);
  EXPECT_EQ(Rows(b), (std::vector<std::string>{"b1", "b2", "b3", "b4"}));
  EXPECT_EQ(obj.events, (std::vector<std::string>{"rel_b", "rel_c", "<Ready>"}));
  const auto c = obj.db->ComboList("rel_c");
  ASSERT_TRUE(c);
  EXPECT_EQ(Rows(c), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(Rows(held_b), (std::vector<std::string>{"b1", "b2", "b3"}));
}

// A client in another process: creates an object with the Countries list and
// calls `on_event` from its DataSourceReady handler; reports "ready" on Ready.
int StallingClient(const std::string& address, const std::string& connection, const ReportPipe& report,
                   const std::function<void(client::Session&)>& on_event) {
  auto s = client::Session::ConnectTo(address);
  auto db = s.CreateObject();
  db->Init(0);
  bool first = true, ready = false;
  std::vector<std::string> seen;
  db->OnDataSourceReady([&](const std::string& name) {
    seen.push_back(name);
    if (first) {
      first = false;
      on_event(s);
    }
  });
  db->OnReady([&] { ready = true; });
  db->AddComboList(connection, "Countries", "name", "code");
  db->AddComboList(connection, "Units", "label", "id");
  s.RunUntil([&] { return ready; }, 120s);
  std::string lists;
  for (const auto& n : seen) lists += n + ",";
  report.Write("events " + lists + (ready ? "<Ready>" : ""));
  return ready ? 0 : 1;
}

TEST_F(FaultTest, AClientKilledWhileTheServerWaitsOnItsSinkIsReleasedAndOthersGoOn) {
  ReportPipe report;
  ChildProcess child([&] {
    return StallingClient(bus_.address(), bus_.ConnectionString(), report, [&](client::Session&) {
      report.Write("waiting");
      for (int i = 0; i < 120; ++i) ::sleep(1);  // never answers; killed long before
    });
  });
  report.CloseWriteEnd();
  ASSERT_EQ(report.ReadLine(kEventWait), "waiting");
  const pid_t server = bus_.ServerPid();
  ASSERT_GT(server, 0);

  auto s = Connect();
  LoggedObject before(s);  // served while the server waits on the child's sink
  before.db->AddComboList(bus_.ConnectionString(), "Units", "label", "id");
  ASSERT_TRUE(s.RunUntil([&] { return before.ReadyCount() == 1; }, kEventWait));
  EXPECT_EQ(before.events, (std::vector<std::string>{"Units", "<Ready>"}));

  child.Kill(SIGKILL);
  ASSERT_EQ(child.Wait(10s), 128 + SIGKILL);
  LoggedObject after(s);
  after.db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  ASSERT_TRUE(s.RunUntil([&] { return after.ReadyCount() == 1; }, kEventWait));
  EXPECT_EQ(Rows(after.db->ComboList("Countries")), (std::vector<std::string>{"Germany", "France", "Italy"}));

  // Once this client's objects are gone the server ends: the dead client's
  // object was released too.
  before.db->Release();
  after.db->Release();
  EXPECT_TRUE(PrivateBus::WaitForExit(server));
}

TEST_F(FaultTest, ASinkThatNeverAnswersIsSkippedAfterTheDeliveryTimeoutAndOthersAreServed) {
  // The child's first handler sleeps past the server's 25 s delivery
  // timeout without serving its connection. When it wakes, the server must
  // already have sent the next event (it skipped the first): bytes wait on
  // the child's socket before its late reply has even been sent.
  ReportPipe report;
  ChildProcess child([&] {
    return StallingClient(bus_.address(), bus_.ConnectionString(), report, [&](client::Session& s) {
      report.Write("stalled");
      for (int i = 0; i < 35; ++i) ::sleep(1);
      int pending = 0;
      ::ioctl(s.Fd(), FIONREAD, &pending);
      report.Write("pending " + std::to_string(pending));
    });
  });
  report.CloseWriteEnd();
  ASSERT_EQ(report.ReadLine(kEventWait), "stalled");

  // Meanwhile another client is served completely.
  auto s = Connect();
  LoggedObject other(s);
  other.db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  ASSERT_TRUE(s.RunUntil([&] { return other.ReadyCount() == 1; }, kEventWait));
  EXPECT_EQ(Rows(other.db->ComboList("Countries")), (std::vector<std::string>{"Germany", "France", "Italy"}));
  EXPECT_EQ(report.ReadLine(0ms), std::nullopt) << "served while the child was still stalled";

  const auto pending = report.ReadLine(90s);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->rfind("pending ", 0), 0u) << *pending;
  EXPECT_GT(std::stoi(pending->substr(8)), 0) << "the next event was sent before the stalled call returned";
  EXPECT_EQ(report.ReadLine(90s), "events Countries,Units,<Ready>") << "the raising went on after the skip";
  EXPECT_EQ(child.Wait(30s), 0);
}

TEST_F(FaultTest, AKilledServerFailsTheNextCallClearlyAndTheNextCreationStartsANewOne) {
  auto s = Connect();
  auto db = CountriesObject(s);
  const auto held = db->ComboList("Countries");
  ASSERT_TRUE(held);
  const pid_t server = bus_.ServerPid();
  ASSERT_GT(server, 0);
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(PrivateBus::WaitForExit(server));

  const auto failure = ErrorOf([&] { db->ComboList("Countries"); });
  ASSERT_TRUE(failure.has_value()) << "a call to a dead server must fail";
  EXPECT_NE(failure->number(), 0);
  EXPECT_FALSE(failure->source().empty());
  EXPECT_FALSE(failure->description().empty());
  EXPECT_EQ(Rows(held), (std::vector<std::string>{"Germany", "France", "Italy"})) << "a held record set stays";

  auto fresh = CountriesObject(s);
  const pid_t next = bus_.ServerPid();
  EXPECT_GT(next, 0);
  EXPECT_NE(next, server);
  EXPECT_EQ(Rows(fresh->ComboList("Countries")), (std::vector<std::string>{"Germany", "France", "Italy"}));
}

TEST_F(FaultTest, TheServerExitsCleanlyWhenTheBusGoesAway) {
  PrivateBus bare({.activate_server = false});
  ServerProcess server(bare.address(), bus_.dir() + "/server.err");
  auto s = client::Session::ConnectTo(bare.address());
  // The bare bus cannot start servers: wait until ours owns the name.
  std::unique_ptr<client::ComboDB> db;
  for (int i = 0; i < 100 && !db; ++i) {
    try {
      db = s.CreateObject();
    } catch (const AutomationError&) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(db);
  db->Init(0);
  db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code");
  const auto held = db->ComboList("Countries");
  ASSERT_TRUE(held);

  bare.Kill();
  EXPECT_EQ(server.Wait(30s), 0) << server.Stderr();
  EXPECT_TRUE(ErrorOf([&] { db->Init(0); }).has_value()) << "the client's next call fails";
  EXPECT_EQ(Rows(held), (std::vector<std::string>{"Germany", "France", "Italy"}));
}

// The server's standard error a pipe that nobody drains (a terminal
// session's pipe, a supervisor that hung): a thread about to log must not
// stop on it. Verbose, every loaded list is a line; twenty passes of forty
// lists write far more than the pipe holds, and every pass must still end.
TEST_F(FaultTest, AServerWhoseStderrIsAFullPipeGoesOnServing) {
  const std::string fifo = bus_.dir() + "/stderr.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open and never read: the server's writes fill it.
  const int undrained = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(undrained, 0);
  ServerProcess server(bus_.address(), fifo,
                       ServerProcessOptions{.address_space_bytes = 0, .descriptor_limit = 0,
                                            .environment = {{"TARNWICK_VERBOSE", "1"}}});
  for (int i = 0; i < 200 && bus_.ServerPid() != server.pid(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(bus_.ServerPid(), server.pid());

  auto s = Connect();
  LoggedObject obj(s);
  constexpr int kLists = 40, kPasses = 20;  // about 100 KB of lines: more than a pipe holds
  for (int i = 0; i < kLists; ++i)
    obj.db->AddComboList(bus_.ConnectionString(), "Countries", "name", "code", "'" + std::to_string(i) + "' <> ''");
  for (int i = 0; i < kLists; ++i)
    obj.db->AddComboList(bus_.ConnectionString(), "(SELECT name, code FROM Countries) AS c" + std::to_string(i),
                         "name", "code");
  ASSERT_TRUE(s.RunUntil([&] { return obj.ReadyCount() == 1; }, kEventWait));
  for (int pass = 2; pass <= kPasses; ++pass) {
    obj.db->Refresh("");
    ASSERT_TRUE(s.RunUntil([&] { return obj.ReadyCount() == static_cast<std::size_t>(pass); }, kEventWait))
        << "pass " << pass << " did not end: the server stopped on its standard error";
  }
  // Another client is served as well.
  auto other_session = Connect();
  const auto other = CountriesObject(other_session);
  const auto rs = other->ComboList("Countries");
  ASSERT_TRUE(rs);
  EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
  int queued = 0;
  ASSERT_EQ(::ioctl(undrained, FIONREAD, &queued), 0);
  EXPECT_GT(queued, 60000) << "the pipe was full, so lines were dropped rather than waited for";
  ::close(undrained);
}

// SIGTERM while passes wait, nested, on sinks that never answer: the server
// does not wait out each delivery (25 s, one after another), on the bus or
// on a direct connection.
TEST_F(FaultTest, SigtermEndsTheServerAtOnceWhileItsSinksNeverAnswer) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "bus");
    ServerProcess server(bus_.address(), bus_.dir() + "/server.err");
    for (int i = 0; i < 200 && bus_.ServerPid() != server.pid(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(bus_.ServerPid(), server.pid());
    SilentClient silent(bus_.address(), direct);
    constexpr int kObjects = 8;
    for (int i = 0; i < kObjects; ++i) silent.CreateWithList(bus_.ConnectionString());
    // Each object's pass waits on its silent sink, nested in the one before.
    for (int i = 0; i < 200 && silent.events() < static_cast<std::size_t>(kObjects); ++i) {
      std::this_thread::sleep_for(20ms);
      silent.Sync();
    }
    ASSERT_EQ(silent.events(), static_cast<std::size_t>(kObjects)) << "every pass waits on its sink";
    const auto start = std::chrono::steady_clock::now();
    ::kill(server.pid(), SIGTERM);
    const std::optional<int> status = server.Wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_EQ(*status, 0) << server.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a wide bound; each delivery alone waits 25 s";
  }
}

}  // namespace
}  // namespace tarnwick::testing
