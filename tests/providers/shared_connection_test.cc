// A load pass over real providers: consecutive lists with the same
// connection string share one driver session; a change of connection string
// opens a new one. Sessions are counted by a registry that wraps the real
// providers.
#include <gtest/gtest.h>

#include "combo/ADComboDB.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/provider_data_access.h"
#include "tests/fakes/fake_timer.h"
#include "tests/providers/backends.h"

namespace tarnwick::testing {
namespace {

class EventLog final : public ADComboDBEvents {
 public:
  void DataSourceReady(const std::string& name) override { events.push_back(name); }
  void Ready() override { events.push_back("<Ready>"); }
  std::vector<std::string> events;
};

// Counts the sessions each provider opens, delegating to the real ones.
struct CountingRegistry {
  std::shared_ptr<const ProviderRegistry> real = std::make_shared<ProviderRegistry>(BuiltinProviders());
  std::shared_ptr<ProviderRegistry> counting = std::make_shared<ProviderRegistry>();
  std::vector<std::string> opened;

  CountingRegistry() {
    for (const char* name : {"SQLite", "PostgreSQL", "ODBC"}) {
      counting->Register(name, [this, name](std::string_view raw, const ConnectionString&, const QueryLimits& limits) {
        opened.push_back(name);
        return real->Connect(raw, limits.interrupt);
      });
    }
  }
};

TEST(SharedConnection, ConsecutiveListsOnOneConnectionStringShareOneSession) {
  BackendFixture backends;
  TARNWICK_REQUIRE_BACKENDS(backends);
  CountingRegistry providers;
  ProviderDataAccess data(providers.counting);
  FakeTimerFactory timers;
  FakeSleeper sleeper;
  auto db = ADComboDB::Create({timers, data, sleeper});
  auto log = std::make_shared<EventLog>();
  db->Init(0);
  db->Advise(log);

  // Lists in registration order (each a new name, hence the aliases), and
  // the sessions they need: a new one only where the connection string
  // changes from the list before.
  struct Step {
    Backend backend;
    const char* table;
  };
  const Step steps[] = {
      {Backend::kPostgreSQL, "fruit"},           {Backend::kPostgreSQL, "fruit AS f2"},
      {Backend::kODBCSQLite, "fruit AS f3"},     {Backend::kODBCSQLite, "fruit AS f4"},
      {Backend::kODBCPostgreSQL, "fruit AS f5"}, {Backend::kSQLite, "fruit AS f6"},
      {Backend::kSQLite, "fruit AS f7"},         {Backend::kPostgreSQL, "fruit AS f8"},
  };
  std::vector<std::string> names;
  for (const Step& s : steps) {
    names.push_back(s.table);
    db->AddComboList(backends.ConnectionString(s.backend), s.table, "name", "id", "price > 0");
  }
  ASSERT_TRUE(timers.last()->Tick());

  EXPECT_FALSE(db->LastTickError().has_value())
      << (db->LastTickError() ? db->LastTickError()->description() : std::string());
  std::vector<std::string> want_events = names;
  want_events.push_back("<Ready>");
  EXPECT_EQ(log->events, want_events);
  EXPECT_EQ(providers.opened,
            (std::vector<std::string>{"PostgreSQL", "ODBC", "ODBC", "SQLite", "PostgreSQL"}));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto rs = db->ComboList(name);
    ASSERT_TRUE(rs);
    const auto rows = rs->Rows();
    ASSERT_EQ(rows->row_count(), 2u);
    EXPECT_TRUE(rows->Value(1, 0) == Variant::Int64(1));
    EXPECT_TRUE(rows->Value(1, 1) == Variant::Int64(4));
  }
}

}  // namespace
}  // namespace tarnwick::testing
