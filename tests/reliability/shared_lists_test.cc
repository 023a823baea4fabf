// The same list in many clients of one real server, on SQLite and
// PostgreSQL: whatever other clients have read, or are reading, a list
// registered after a committed change shows the change, and so does a
// Refresh (with a new record set). A large list kept by the server is the
// same file for every client until a commit anywhere, or a file renamed
// over the database, makes it read anew; Share Results=No never shares it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/server/server_fixture.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/processes.h"
#include "tests/support/require.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

class SharedListsTest : public ServerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "SQLite") {
      const std::string file = bus_.dir() + "/shared.db";
      CreateSqliteDatabase(file, "CREATE TABLE shared_lists(id INTEGER, label TEXT)");
      cs_ = "Data Source=" + file;
      run_ = [file](const std::string& sql) { ChangeSqliteDatabase(file, sql); };
    } else {
      pg_.emplace(PgCluster::FromEnv("TARNWICK_REL_PG_ENV"));
      if (!pg_->why().empty()) return;
      cs_ = pg_->ConnectionString();
      const PgCluster* pg = &*pg_;
      run_ = [pg](const std::string& sql) { ASSERT_TRUE(pg->Admin(sql)) << sql; };
      run_("DROP TABLE IF EXISTS shared_lists; CREATE TABLE shared_lists(id integer, label text); "
           "GRANT SELECT ON shared_lists TO " + pg_->Get("TARNWICK_PG_USER"));
    }
    run_("INSERT INTO shared_lists VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  }
  std::string why_not() const { return pg_ ? pg_->why() : std::string(); }

  // A new client's object with the list registered, and its rows.
  std::vector<std::string> RegisterAndRead() {
    auto s = Connect();
    auto db = s.CreateObject();
    db->Init(0);
    db->AddComboList(cs_, "shared_lists", "label", "id", "true ORDER BY id");
    const auto rs = db->ComboList("shared_lists");
    if (!rs) return {"(no record set)"};
    return Column(*rs, "label");
  }

  // A new client's large list (past what is copied into each client's own
  // files): its first value, its row count and its file's inode.
  struct Large {
    std::string first;
    std::int64_t rows = 0;
    ino_t inode = 0;
  };
  Large RegisterLarge(const std::string& more = "") {
    auto s = Connect();
    auto db = s.CreateObject();
    db->Init(0);
    db->AddComboList(cs_ + more, "large_items", "label", "id", "true ORDER BY id");
    const auto rs = db->ComboList("large_items");
    if (!rs) return {};
    struct stat st {};
    EXPECT_EQ(::fstat(rs->FileDescriptor(), &st), 0);
    return {Column(*rs, "label").front(), rs->RecordCount(), st.st_ino};
  }
  // Commits `sql` from another process.
  void RunElsewhere(const std::string& sql) {
    if (pg_) {
      run_(sql);  // psql
      return;
    }
    ChildProcess child([&] {
      run_(sql);
      return 0;
    });
    ASSERT_EQ(child.Wait(30s), 0);
  }

  std::string cs_;
  std::function<void(const std::string&)> run_;
  std::optional<PgCluster> pg_;
};

const std::vector<std::string> kOld{"a", "b", "c"};
const std::vector<std::string> kNew{"a", "B", "c", "d"};

TEST_P(SharedListsTest, AListRegisteredOrRefreshedAfterAChangeShowsIt) {
  TARNWICK_REQUIRE(why_not());
  auto s = Connect();
  auto held = s.CreateObject();
  held->Init(0);
  std::size_t ready = 0;
  held->OnReady([&] { ++ready; });
  held->AddComboList(cs_, "shared_lists", "label", "id", "true ORDER BY id");
  const auto first = held->ComboList("shared_lists");
  ASSERT_TRUE(first);
  ASSERT_EQ(Column(*first, "label"), kOld);
  EXPECT_EQ(RegisterAndRead(), kOld);

  run_("UPDATE shared_lists SET label = 'B' WHERE id = 2; INSERT INTO shared_lists VALUES (4, 'd')");
  // Many clients at once, each after the change: reads shared between them
  // or not, none shows the rows from before it.
  std::vector<std::future<std::vector<std::string>>> fleet;
  for (int c = 0; c < 8; ++c) fleet.push_back(std::async(std::launch::async, [this] { return RegisterAndRead(); }));
  for (auto& f : fleet) EXPECT_EQ(f.get(), kNew);

  const std::size_t before = ready;
  held->Refresh("shared_lists");
  ASSERT_TRUE(s.RunUntil([&] { return ready > before; }, 60s));
  const auto refreshed = held->ComboList("shared_lists");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(Column(*refreshed, "label"), kNew);
  EXPECT_NE(refreshed->Block().get(), first->Block().get()) << "a Refresh made no new record set";

  // And a Refresh with nothing changed still reads anew.
  const auto again = ready;
  held->Refresh("shared_lists");
  ASSERT_TRUE(s.RunUntil([&] { return ready > again; }, 60s));
  const auto second = held->ComboList("shared_lists");
  ASSERT_TRUE(second);
  EXPECT_EQ(Column(*second, "label"), kNew);
  EXPECT_NE(second->Block().get(), refreshed->Block().get());
}

TEST_P(SharedListsTest, ALargeListIsOneFileForEveryClientUntilACommitAnywhere) {
  TARNWICK_REQUIRE(why_not());
  const bool sqlite = std::string(GetParam()) == "SQLite";
  const std::string make =
      sqlite ? "CREATE TABLE large_items AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
               "WHERE i < 20000) SELECT i AS id, printf('%0100d', i) AS label FROM n"
             : "DROP TABLE IF EXISTS large_items; CREATE TABLE large_items AS SELECT i AS id, lpad(i::text, 100, '0') "
               "AS label FROM generate_series(1, 20000) i; GRANT SELECT ON large_items TO " +
                   pg_->Get("TARNWICK_PG_USER");
  run_(make);
  struct Case {
    const char* name;
    std::function<void()> change;  // null: nothing changes
    const char* first;             // the first label after it
  };
  int next_id = 0;
  const auto prepend = [&](const char* journal) {
    return [&, journal] {
      if (journal) run_(std::string("PRAGMA journal_mode=") + journal);
      const std::string id = std::to_string(--next_id);
      RunElsewhere("INSERT INTO large_items VALUES (" + id + ", 'first " + id + "')");
    };
  };
  std::vector<Case> cases{{"nothing changed", nullptr, nullptr},
                          {"a commit by another process", prepend(sqlite ? "delete" : nullptr), "first -1"},
                          {"nothing changed again", nullptr, nullptr}};
  if (sqlite) {
    cases.push_back({"a commit in WAL mode", prepend("wal"), "first -2"});
    cases.push_back({"a file renamed over the database", [&] {
                       const std::string next = bus_.dir() + "/next.db";
                       CreateSqliteDatabase(next, make + "; UPDATE large_items SET label = 'renamed' WHERE id = 1");
                       std::filesystem::rename(next, bus_.dir() + "/shared.db");
                     }, "renamed"});
  }
  // A client's object that stays: the server (and what it keeps) lives on.
  auto stays = Connect();
  auto stays_object = stays.CreateObject();
  stays_object->Init(0);
  Large last = RegisterLarge();
  ASSERT_EQ(last.rows, 20000);
  ASSERT_NE(last.inode, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.change) c.change();
    const Large a = RegisterLarge();
    const Large b = RegisterLarge();
    if (c.change) {
      EXPECT_EQ(a.first, c.first) << "rows from before the change";
      EXPECT_NE(a.inode, last.inode);
    } else {
      EXPECT_EQ(a.first, last.first);
      EXPECT_EQ(a.inode, last.inode) << "read again with nothing changed";
    }
    EXPECT_EQ(b.first, a.first);
    EXPECT_EQ(b.inode, a.inode);
    last = a;
  }
  // Share Results=No: a file of its own each time.
  const Large own = RegisterLarge(";Share Results=No");
  EXPECT_EQ(own.first, last.first);
  EXPECT_NE(own.inode, last.inode);
  EXPECT_NE(RegisterLarge(";Share Results=No").inode, own.inode);
}

INSTANTIATE_TEST_SUITE_P(Providers, SharedListsTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tarnwick::testing
