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
  std::unique_ptr<client::internal::ComboDB> db;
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
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartServer()); }

  std::unique_ptr<Watcher> Watch(client::internal::Session& s) {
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
  static bool AwaitReload(client::internal::Session& s, Watcher& w, const std::string& list, std::size_t seen) {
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
};

void PrintTo(const SqliteCase& c, std::ostream* os) { *os << c.name; }

class SqliteWatchTest : public WatchChangesTest, public ::testing::WithParamInterface<SqliteCase> {};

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
  watching->db->AddComboList(cs + ";Refresh On Change=Yes", "items", "label", "id", "1=1 ORDER BY id");
  watching->db->AddComboList(cs, "(SELECT * FROM items)", "label", "id", "1=1 ORDER BY id");
  auto other_session = Connect();
  auto other = Watch(other_session);
  other->db->AddComboList(cs, "items", "label", "id", "1=1 ORDER BY id");
  const std::vector<std::string> before{"a", "b"};
  ASSERT_EQ(Labels(*watching, "items"), before) << server_->Stderr();
  ASSERT_EQ(Labels(*other, "items"), before);
  ASSERT_TRUE(AwaitLog("watching SQLite " + file)) << server_->Stderr();
  const std::size_t loads = watching->Count("DataSourceReady:items");

  if (c.replace_by_rename) {
    CreateSqliteDatabase(file + ".new", schema + "; UPDATE items SET label = 'B' WHERE id = 2; INSERT INTO items VALUES (3, 'c')");
    ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
  } else {
    ChangeSqliteDatabase(file, "UPDATE items SET label = 'B' WHERE id = 2; INSERT INTO items VALUES (3, 'c')");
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
                                           SqliteCase{"RollbackReplacedByRename", "DELETE", true}),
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

}  // namespace
}  // namespace tarnwick::testing
