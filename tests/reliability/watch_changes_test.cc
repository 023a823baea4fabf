// Lists that follow their database, against the real server: a change
// committed by another process reaches a watching object as DataSourceReady
// and Ready with the new rows, on SQLite (WAL and rollback journal, a file
// replaced by rename), PostgreSQL (a channel, the token polled, the
// listener's backend killed, a burst of changes) and ODBC (an interval);
// an object, or a list, that did not opt in is not reloaded; options that
// cannot be used are refused at registration. Every wait is bounded.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error_numbers.h"
#include "tests/server/server_fixture.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/processes.h"
#include "tests/support/require.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kChangeSeen = 30s;  // far beyond any detection; the bound of a wait, not a target

// One object and what its sinks heard, in order.
struct Watcher {
  std::unique_ptr<client::ComboDB> db;
  std::vector<std::string> events;  // "DataSourceReady:<name>", "Ready"
  std::size_t Count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
};

class WatchChangesTest : public ServerTest {
 protected:
  void StartServer(ServerProcessOptions options = {}) {
    for (const auto& [key, value] : ReadEnvFile(TARNWICK_REL_ODBC_ENV)) options.environment.emplace_back(key, value);
    server_.emplace(bus_.address(), bus_.dir() + "/server.err", options);
    for (int i = 0; i < 200 && bus_.ServerPid() != server_->pid(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(bus_.ServerPid(), server_->pid()) << server_->Stderr();
  }
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartServer(ServerOptions())); }
  virtual ServerProcessOptions ServerOptions() const { return {}; }

  std::unique_ptr<Watcher> Watch(client::Session& s) {
    auto w = std::make_unique<Watcher>();
    w->db = s.CreateObject();
    w->db->Init(0);
    Watcher* raw = w.get();
    w->db->OnDataSourceReady([raw](const std::string& name) { raw->events.push_back("DataSourceReady:" + name); });
    w->db->OnReady([raw] { raw->events.push_back("Ready"); });
    return w;
  }
  // The labels of `list`, loaded.
  static std::vector<std::string> Labels(Watcher& w, const std::string& list) {
    const auto rs = w.db->ComboList(list);
    if (!rs) return {"(no record set)"};
    return Column(*rs, "label");
  }
  // Runs `s` until `w` has heard `list` reloaded past `seen` times and the
  // pass's Ready after it.
  static bool AwaitReload(client::Session& s, Watcher& w, const std::string& list, std::size_t seen) {
    const std::string event = "DataSourceReady:" + list;
    return s.RunUntil([&] { return w.Count(event) > seen && w.events.back() == "Ready"; }, kChangeSeen);
  }
  bool AwaitLog(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (server_->Stderr().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::optional<ServerProcess> server_;
};

// The labels of table `table` ordered by id, read by a direct query.
std::vector<std::string> SqliteLabels(const std::string& file, const std::string& table) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT label FROM " + table + " ORDER BY id";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
      while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

struct SqliteCase {
  const char* name;
  const char* journal_mode;
  bool replace_by_rename;
  // The writer's connection stays open: nothing but its commit changes the
  // files (no checkpoint, no -wal removed at its close).
  bool writer_kept_open = false;
};

void PrintTo(const SqliteCase& c, std::ostream* os) { *os << c.name; }

class SqliteWatchTest : public WatchChangesTest, public ::testing::WithParamInterface<SqliteCase> {
 protected:
  // Nothing else touches the files within a wait: the loaders stay (their
  // end would close connections), and the lists' interval is longer than it.
  ServerProcessOptions ServerOptions() const override {
    return ServerProcessOptions{.environment = {{"TARNWICK_LOADER_IDLE_MS", "600000"}}};
  }
};

// A watched list of one object reloads after another process's commit;
// the same object's unwatched list, and another client's object with the
// same list unwatched, keep their rows and hear nothing.
TEST_P(SqliteWatchTest, ACommittedChangeReloadsOnlyTheWatchedList) {
  const SqliteCase& c = GetParam();
  const std::string file = bus_.dir() + "/watched.db";
  const std::string schema = std::string("PRAGMA journal_mode=") + c.journal_mode +
                             "; CREATE TABLE items(id INTEGER, label TEXT); INSERT INTO items VALUES (1, 'a'), (2, 'b')";
  CreateSqliteDatabase(file, schema);
  const std::string cs = "Data Source=" + file;

  auto s = Connect();
  auto watching = Watch(s);
  watching->db->AddComboList(cs + ";Refresh On Change=Yes;Refresh Interval=3600", "items", "label", "id", "1=1 ORDER BY id");
  watching->db->AddComboList(cs, "(SELECT * FROM items)", "label", "id", "1=1 ORDER BY id");
  auto other_session = Connect();
  auto other = Watch(other_session);
  other->db->AddComboList(cs, "items", "label", "id", "1=1 ORDER BY id");
  const std::vector<std::string> before{"a", "b"};
  ASSERT_EQ(Labels(*watching, "items"), before) << server_->Stderr();
  ASSERT_EQ(Labels(*other, "items"), before);
  ASSERT_TRUE(AwaitLog("watching SQLite " + file)) << server_->Stderr();
  std::size_t loads = watching->Count("DataSourceReady:items");

  sqlite3* writer = nullptr;
  struct Closer {
    sqlite3*& db;
    ~Closer() { sqlite3_close(db); }
  } closer{writer};
  if (c.replace_by_rename) {
    CreateSqliteDatabase(file + ".new", schema + "; UPDATE items SET label = 'B' WHERE id = 2; INSERT INTO items VALUES (3, 'c')");
    ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
  } else if (c.writer_kept_open) {
    ASSERT_EQ(sqlite3_open(file.c_str(), &writer), SQLITE_OK);
    // A first commit warms the connection (its first write also sets up
    // the -wal); the second one then touches the files only with its frames.
    ASSERT_EQ(sqlite3_exec(writer, "INSERT INTO items VALUES (9, 'z')", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(AwaitReload(s, *watching, "items", loads)) << server_->Stderr();
    loads = watching->Count("DataSourceReady:items");
    // One transaction: its frames are written at its commit, an instant
    // before the commit becomes visible.
    ASSERT_EQ(sqlite3_exec(writer,
                           "BEGIN; DELETE FROM items WHERE id = 9; UPDATE items SET label = 'B' WHERE id = 2;"
                           "INSERT INTO items VALUES (3, 'c'); COMMIT",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  } else {
    // One commit: each statement alone would be a change of its own, and
    // the reload after the first may come before the second.
    ChangeSqliteDatabase(file, "BEGIN; UPDATE items SET label = 'B' WHERE id = 2; INSERT INTO items VALUES (3, 'c'); COMMIT");
  }
  const std::vector<std::string> after = SqliteLabels(file, "items");
  ASSERT_EQ(after, (std::vector<std::string>{"a", "B", "c"}));

  ASSERT_TRUE(AwaitReload(s, *watching, "items", loads)) << server_->Stderr();
  EXPECT_EQ(Labels(*watching, "items"), after);
  // The unwatched list of the same object was not part of any pass since.
  EXPECT_EQ(watching->Count("DataSourceReady:(SELECT * FROM items)"), 1u);
  EXPECT_EQ(Labels(*watching, "(SELECT * FROM items)"), before);
  // Nor was the other client's: it answers its rows from before.
  other_session.RunUntil([] { return false; }, 0ms);
  EXPECT_EQ(other->Count("DataSourceReady:items"), 1u);
  EXPECT_EQ(Labels(*other, "items"), before);
}

INSTANTIATE_TEST_SUITE_P(Modes, SqliteWatchTest,
                         ::testing::Values(SqliteCase{"Wal", "WAL", false}, SqliteCase{"RollbackJournal", "DELETE", false},
                                           SqliteCase{"WalReplacedByRename", "WAL", true},
                                           SqliteCase{"RollbackReplacedByRename", "DELETE", true},
                                           SqliteCase{"WalWriterKeptOpen", "WAL", false, true},
                                           SqliteCase{"RollbackWriterKeptOpen", "DELETE", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Registrations whose watch keys cannot be used are refused, and leave the
// object without the list.
TEST_F(WatchChangesTest, UnusableWatchOptionsAreRefusedAtRegistration) {
  const std::string sqlite = bus_.ConnectionString();
  const std::string odbc = "Driver={SQLite3};Database=" + bus_.dir() + "/lookup.db";
  const struct {
    std::string cs;
    const char* says;
  } cases[] = {
      {sqlite + ";Refresh On Change=Maybe", "Refresh On Change"},
      {sqlite + ";Refresh Interval=0", "Refresh Interval"},
      {sqlite + ";Refresh Interval=ten", "Refresh Interval"},
      {sqlite + ";Refresh Interval=86401", "Refresh Interval"},
      {sqlite + ";Notify Channel=lists", "PostgreSQL"},
      {sqlite + ";Refresh On Change=Yes;Notify Channel=", "Notify Channel"},
      {odbc + ";Refresh On Change=Yes", "Refresh Interval"},
  };
  auto s = Connect();
  auto w = Watch(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cs);
    const auto e = ErrorOf([&] { w->db->AddComboList(c.cs, "Countries", "name", "code"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->number(), hresult::kInvalidArg);
    EXPECT_NE(e->description().find(c.says), std::string::npos) << e->description();
    EXPECT_EQ(w->db->ComboList("Countries"), nullptr);
  }
  // A string the keys are taken out of still loads the list.
  w->db->AddComboList(sqlite + ";Refresh On Change=No", "Countries", "name", "code");
  const auto rs = w->db->ComboList("Countries");
  ASSERT_TRUE(rs) << server_->Stderr();
  EXPECT_EQ(Column(*rs, "name"), (std::vector<std::string>{"Germany", "France", "Italy"}));
}

// ODBC cannot see changes: with an interval its watched list reloads at
// each one, and sees what was committed meanwhile.
TEST_F(WatchChangesTest, AnOdbcListWithAnIntervalReloadsAtEachInterval) {
  TARNWICK_REQUIRE(ReadEnvFile(TARNWICK_REL_ODBC_ENV).empty() ? "no ODBC configuration" : "");
  const std::string file = bus_.dir() + "/odbc.db";
  CreateSqliteDatabase(file, "CREATE TABLE items(id INTEGER, label TEXT); INSERT INTO items VALUES (1, 'a')");
  auto s = Connect();
  auto w = Watch(s);
  w->db->AddComboList("Driver={SQLite3};Database=" + file + ";Refresh Interval=1", "items", "label", "id", "1=1 ORDER BY id");
  ASSERT_EQ(Labels(*w, "items"), (std::vector<std::string>{"a"})) << server_->Stderr();
  // One reload at the interval with nothing changed: it reloads, not detects.
  std::size_t loads = w->Count("DataSourceReady:items");
  ASSERT_TRUE(AwaitReload(s, *w, "items", loads)) << server_->Stderr();
  loads = w->Count("DataSourceReady:items");
  ChangeSqliteDatabase(file, "INSERT INTO items VALUES (2, 'b')");
  ASSERT_TRUE(AwaitReload(s, *w, "items", loads)) << server_->Stderr();
  EXPECT_EQ(Labels(*w, "items"), SqliteLabels(file, "items"));
  EXPECT_EQ(SqliteLabels(file, "items"), (std::vector<std::string>{"a", "b"}));
}

// What psql prints for `sql` run as the administrator (unaligned, tuples only).
std::string PgOutput(const PgCluster& pg, const std::string& sql) {
  const std::string cmd = "psql -X -A -t -q -h '" + pg.Get("TARNWICK_PG_SOCKET_DIR") + "' -p " + pg.Get("TARNWICK_PG_PORT") +
                          " -U " + pg.Get("TARNWICK_PG_ADMIN") + " -d " + pg.Get("TARNWICK_PG_DATABASE") + " -c \"" + sql + "\"";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The labels of pg_watched by id, read by a direct query.
std::vector<std::string> PgLabels(const PgCluster& pg) {
  std::vector<std::string> out;
  std::string all = PgOutput(pg, "SELECT label FROM pg_watched ORDER BY id");
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    out.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The trigger recipe of docs/connection-strings.md, on a channel whose name
// would be a second statement if it were spliced into SQL unquoted.
constexpr const char* kChannel = "lists; DROP TABLE pg_watched";

class PgWatchTest : public WatchChangesTest {
 protected:
  void SetUp() override {
    WatchChangesTest::SetUp();
    pg_.emplace(PgCluster::FromEnv("TARNWICK_REL_PG_ENV"));
    if (!pg_->why().empty()) return;
    ASSERT_TRUE(pg_->Admin(
        "DROP TABLE IF EXISTS pg_watched CASCADE; CREATE TABLE pg_watched(id integer, label text);"
        "INSERT INTO pg_watched VALUES (1, 'a'), (2, 'b');"
        "GRANT SELECT ON pg_watched TO " + pg_->Get("TARNWICK_PG_USER") + ";"
        "CREATE OR REPLACE FUNCTION pg_watched_changed() RETURNS trigger LANGUAGE plpgsql AS $$"
        " BEGIN PERFORM pg_notify('" + std::string(kChannel) + "', TG_TABLE_NAME); RETURN NULL; END $$;"
        "CREATE TRIGGER pg_watched_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON pg_watched"
        " FOR EACH STATEMENT EXECUTE FUNCTION pg_watched_changed();"));
  }
  std::string why_not() const { return pg_ ? pg_->why() : "no cluster"; }
  // An object watching pg_watched through the channel, its first rows
  // loaded; null when they are not the table's.
  std::unique_ptr<Watcher> WatchChannelList(client::Session& s) {
    auto w = Watch(s);
    w->db->AddComboList(pg_->ConnectionString() + ";Refresh On Change=Yes;Notify Channel='" + kChannel + "'", "pg_watched",
                        "label", "id", "true ORDER BY id");
    if (Labels(*w, "pg_watched") != std::vector<std::string>{"a", "b"}) return nullptr;
    return w;
  }
  std::string Listening() const {
    return PgOutput(*pg_, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tarnwick watcher' AND query LIKE 'LISTEN%'");
  }
  std::optional<PgCluster> pg_;
};

TEST_F(PgWatchTest, AChannelsNotificationReloadsTheListAndSurvivesTheListenerBeingKilled) {
  TARNWICK_REQUIRE(why_not());
  auto s = Connect();
  auto w = WatchChannelList(s);
  ASSERT_TRUE(w) << server_->Stderr();
  // The registration came after the first look: one listening connection.
  EXPECT_EQ(Listening(), "1") << server_->Stderr();

  std::size_t loads = w->Count("DataSourceReady:pg_watched");
  ASSERT_TRUE(pg_->Admin("UPDATE pg_watched SET label = 'B' WHERE id = 2"));
  ASSERT_TRUE(AwaitReload(s, *w, "pg_watched", loads)) << server_->Stderr();
  EXPECT_EQ(Labels(*w, "pg_watched"), PgLabels(*pg_));
  EXPECT_EQ(PgLabels(*pg_), (std::vector<std::string>{"a", "B"}));

  // The listener's backend killed, and a change committed at once, while it
  // is reconnecting: the change still arrives.
  loads = w->Count("DataSourceReady:pg_watched");
  EXPECT_EQ(PgOutput(*pg_, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = 'tarnwick watcher'"),
            "1");
  ASSERT_TRUE(pg_->Admin("INSERT INTO pg_watched VALUES (3, 'c')"));
  ASSERT_TRUE(AwaitReload(s, *w, "pg_watched", loads)) << server_->Stderr();
  ASSERT_TRUE(s.RunUntil([&] { return Labels(*w, "pg_watched").size() == 3; }, kChangeSeen)) << server_->Stderr();
  EXPECT_EQ(Labels(*w, "pg_watched"), PgLabels(*pg_));
  EXPECT_TRUE(AwaitLog("lost (")) << server_->Stderr();
  EXPECT_TRUE(AwaitLog(": back; its lists are reloaded")) << server_->Stderr();
  // Back on one listening connection; and the channel's name stayed a name.
  for (int i = 0; i < 200 && Listening() != "1"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Listening(), "1");
  EXPECT_EQ(PgOutput(*pg_, "SELECT count(*) FROM pg_watched"), "3");
}

TEST_F(PgWatchTest, WithoutAChannelTheTokenIsPolledAtTheInterval) {
  TARNWICK_REQUIRE(why_not());
  auto s = Connect();
  auto w = Watch(s);
  w->db->AddComboList(pg_->ConnectionString() + ";Refresh Interval=1", "pg_watched", "label", "id", "true ORDER BY id");
  ASSERT_EQ(Labels(*w, "pg_watched"), (std::vector<std::string>{"a", "b"})) << server_->Stderr();
  const std::size_t loads = w->Count("DataSourceReady:pg_watched");
  ASSERT_TRUE(pg_->Admin("DELETE FROM pg_watched WHERE id = 1"));
  ASSERT_TRUE(AwaitReload(s, *w, "pg_watched", loads)) << server_->Stderr();
  EXPECT_EQ(Labels(*w, "pg_watched"), PgLabels(*pg_));
  EXPECT_EQ(PgLabels(*pg_), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Listening(), "0");
}

// A thousand changes, each its own transaction and notification, cost a
// few reloads (one per pass), not one each; the last pass shows the last.
TEST_F(PgWatchTest, ABurstOfChangesCostsAFewReloads) {
  TARNWICK_REQUIRE(why_not());
  auto s = Connect();
  auto w = WatchChannelList(s);
  ASSERT_TRUE(w) << server_->Stderr();
  const std::size_t loads = w->Count("DataSourceReady:pg_watched");
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += "UPDATE pg_watched SET label = 'b" + std::to_string(i) + "' WHERE id = 2;\n";
  ASSERT_TRUE(pg_->Admin(burst));
  const std::vector<std::string> last{"a", "b999"};
  ASSERT_EQ(PgLabels(*pg_), last);
  ASSERT_TRUE(s.RunUntil([&] { return w->events.back() == "Ready" && Labels(*w, "pg_watched") == last; }, kChangeSeen))
      << server_->Stderr();
  const std::size_t reloads = w->Count("DataSourceReady:pg_watched") - loads;
  EXPECT_GE(reloads, 1u);
  EXPECT_LE(reloads, 100u) << "a reload per change, or nearly";
}

// Many clients watching the same lists: a change costs the database one
// query per list, however many objects reload it (their requests share the
// read that follows the change, or take its result with a token's proof).
class PgSharedWatchTest : public PgWatchTest {
 protected:
  // Loaders end soon after their work: PostgreSQL counts a session's scans
  // once it ends.
  ServerProcessOptions ServerOptions() const override {
    ServerProcessOptions options;
    options.environment = {{"TARNWICK_LOADER_IDLE_MS", "200"}};
    return options;
  }
  // Full scans of pg_watched, once only the watcher is left of the server's
  // children.
  std::int64_t ScansOnceLoadersEnded() {
    for (int i = 0; i < 400 && ChildrenOf(server_->pid()).size() > 1; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_LE(ChildrenOf(server_->pid()).size(), 1u) << "loaders outlived their idle time";
    std::string last, now = PgOutput(*pg_, "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'pg_watched'");
    // A session's counts reach the statistics an instant after it ends.
    for (int i = 0; i < 40 && now != last; ++i) {
      std::this_thread::sleep_for(250ms);
      last = now;
      now = PgOutput(*pg_, "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'pg_watched'");
    }
    return std::stoll(now);
  }
};

TEST_F(PgSharedWatchTest, AChangeSeenByManyClientsCostsOneQueryPerList) {
  TARNWICK_REQUIRE(why_not());
  const std::string cs = pg_->ConnectionString() + ";Refresh On Change=Yes;Notify Channel='" + kChannel + "'";
  std::vector<std::string> lists;
  for (int l = 0; l < 3; ++l) {
    lists.push_back("pg_watched_" + std::to_string(l));
    ASSERT_TRUE(pg_->Admin("CREATE OR REPLACE VIEW " + lists.back() + " AS SELECT id, label FROM pg_watched; GRANT SELECT ON " +
                           lists.back() + " TO " + pg_->Get("TARNWICK_PG_USER")));
  }
  std::vector<client::Session> sessions;
  std::vector<std::unique_ptr<Watcher>> objects;
  for (int c = 0; c < 12; ++c) {
    sessions.push_back(Connect());
    objects.push_back(Watch(sessions.back()));
    for (const std::string& list : lists) objects.back()->db->AddComboList(cs, list, "label", "id", "true ORDER BY id");
  }
  for (auto& w : objects)
    for (const std::string& list : lists)
      ASSERT_EQ(Labels(*w, list), (std::vector<std::string>{"a", "b"})) << server_->Stderr();
  std::vector<std::map<std::string, std::size_t>> loads(objects.size());
  for (std::size_t c = 0; c < objects.size(); ++c)
    for (const std::string& list : lists) loads[c][list] = objects[c]->Count("DataSourceReady:" + list);
  const std::int64_t before = ScansOnceLoadersEnded();

  ASSERT_TRUE(pg_->Admin("UPDATE pg_watched SET label = 'B' WHERE id = 2"));
  const std::vector<std::string> changed{"a", "B"};
  for (std::size_t c = 0; c < objects.size(); ++c)
    for (const std::string& list : lists) {
      ASSERT_TRUE(AwaitReload(sessions[c], *objects[c], list, loads[c][list])) << server_->Stderr();
      EXPECT_EQ(Labels(*objects[c], list), changed);
    }
  // The UPDATE's own scan, and one query per list.
  EXPECT_EQ(ScansOnceLoadersEnded() - before, 1 + static_cast<std::int64_t>(lists.size()))
      << "queries that reached the database for one change of " << lists.size() << " lists watched by "
      << objects.size() << " clients";
  EXPECT_EQ(PgLabels(*pg_), changed);
}

// What `tarnwick status` prints of the test's server.
std::string Status(const PrivateBus& bus, const char* format = "table") {
  const std::string cmd = std::string(TARNWICK_CLI_PATH) + " --address '" + bus.address() + "' status --format " + format;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
  }
  return out;
}

// One watcher for the database however many objects and clients watch it;
// status names it without its secrets; it ends with the last list.
TEST_F(PgWatchTest, StatusShowsOneWatcherPerDatabaseWithoutSecretsUntilItsLastListGoes) {
  TARNWICK_REQUIRE(why_not());
  const std::string cs = pg_->ConnectionString() + ";Refresh On Change=Yes;Notify Channel=lists";
  std::vector<client::Session> sessions;
  std::vector<std::unique_ptr<Watcher>> objects;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(Connect());
    for (int j = 0; j < 2; ++j) {
      objects.push_back(Watch(sessions.back()));
      objects.back()->db->AddComboList(cs, "pg_watched", "label", "id");
    }
  }
  EXPECT_EQ(Listening(), "1");
  const std::string text = Status(bus_);
  EXPECT_NE(text.find("Watching:    PostgreSQL " + pg_->Get("TARNWICK_PG_SOCKET_DIR") + ":" + pg_->Get("TARNWICK_PG_PORT") +
                      "/" + pg_->Get("TARNWICK_PG_DATABASE") + " (listen on channel lists), 6 lists"),
            std::string::npos)
      << text;
  const std::string json = Status(bus_, "json");
  for (const std::string& out : {text, json}) {
    EXPECT_EQ(out.find(pg_->password()), std::string::npos) << out;
    EXPECT_EQ(out.find("User ID"), std::string::npos) << out;
  }
  objects.clear();  // released: the watcher ends with the last of them
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = Listening() == "0" && Status(bus_).find("Watching:") == std::string::npos;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << Status(bus_);
}

// Watchers count against the server's limit; one freed makes room.
TEST_F(WatchChangesTest, ADatabasePastTheWatcherLimitIsRefused) {
  ServerProcessOptions options;
  options.environment = {{"TARNWICK_MAX_WATCHERS", "1"}};
  server_.reset();
  for (int i = 0; i < 200 && bus_.ServerPid() != 0; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  const std::string first = bus_.dir() + "/first.db", second = bus_.dir() + "/second.db";
  for (const std::string& f : {first, second}) CreateSqliteDatabase(f, "CREATE TABLE items(id INTEGER, label TEXT)");
  auto s = Connect();
  auto a = Watch(s);
  a->db->AddComboList("Data Source=" + first + ";Refresh On Change=Yes", "items", "label", "id");
  a->db->AddComboList("Data Source=" + first + ";Refresh On Change=Yes", "(SELECT * FROM items)", "label", "id");
  auto b = Watch(s);
  const auto refused = ErrorOf([&] { b->db->AddComboList("Data Source=" + second + ";Refresh On Change=Yes", "items", "label", "id"); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->number(), hresult::kQuotaExceeded);
  EXPECT_NE(refused->description().find("TARNWICK_MAX_WATCHERS"), std::string::npos) << refused->description();
  EXPECT_EQ(b->db->ComboList("items"), nullptr);
  a.reset();
  b->db->AddComboList("Data Source=" + second + ";Refresh On Change=Yes", "items", "label", "id");
  EXPECT_TRUE(b->db->ComboList("items")) << server_->Stderr();
}

}  // namespace
}  // namespace tarnwick::testing
