// The same list in many clients of one real server, on SQLite and
// PostgreSQL: whatever other clients have read, or are reading, a list
// registered after a committed change shows the change, and so does a
// Refresh (with a new record set).
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tests/server/server_fixture.h"
#include "tests/support/pg_cluster.h"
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
  EXPECT_NE(RowsOf(*refreshed).get(), RowsOf(*first).get()) << "a Refresh made no new record set";

  // And a Refresh with nothing changed still reads anew.
  const auto again = ready;
  held->Refresh("shared_lists");
  ASSERT_TRUE(s.RunUntil([&] { return ready > again; }, 60s));
  const auto second = held->ComboList("shared_lists");
  ASSERT_TRUE(second);
  EXPECT_EQ(Column(*second, "label"), kNew);
  EXPECT_NE(RowsOf(*second).get(), RowsOf(*refreshed).get());
}

INSTANTIATE_TEST_SUITE_P(Providers, SharedListsTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tarnwick::testing
