// ADComboDB on the real platform: an SQLite file, the event loop and its
// timer. Registration arms the timer, the loop's tick runs the pass, and the
// lists come back with their rows and types.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "combo/ADComboDB.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/loop_timer.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/provider_data_access.h"
#include "platform/records/record_cursor.h"
#include "tests/core/combo_fixture.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

// Runs ADComboDB against a real SQLite file with the platform's event loop, loop timer and
// built-in providers. Each test creates its tables through TempDatabase, which deletes the file
// when it goes out of scope, and registers lists with a connection string pointing at that file.
// In the first test the loop's tick starts the pass and the rows are then read through
// RecordCursor; in the second the loop does not run, and ComboList starts the pass itself.
class TempDatabase {
 public:
  explicit TempDatabase(const char* sql) {
    // The process id keeps parallel runs apart. Tests in one process get the same path, so a file
    // left behind is removed before the new one is created; removing a file that does not exist is
    // not an error.
    path_ = std::filesystem::temp_directory_path() / ("tarnwick-e2e-" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path_);
    CreateSqliteDatabase(path_.string(), sql);
  }
  ~TempDatabase() { std::filesystem::remove(path_); }
  std::string ConnectionString() const { return "Provider=SQLite;Data Source=" + path_.string(); }

 private:
  std::filesystem::path path_;
};

TEST(EndToEnd, TimerTicksOnTheLoopLoadRealListsFromSQLite) {
  TempDatabase file(
      "CREATE TABLE Articles(ID INTEGER PRIMARY KEY, Name TEXT NOT NULL, Active INTEGER);"
      "INSERT INTO Articles VALUES (1,'Bolt',1),(2,'Nut',0),(3,'Washer',1);"
      "CREATE TABLE Units(Code TEXT, Label TEXT);"
      "INSERT INTO Units VALUES ('kg','Kilogram'),('m',NULL);");
  EventLoop loop;
  LoopTimerFactory timers(loop);
  ProviderDataAccess data(std::make_shared<ProviderRegistry>(BuiltinProviders()));
  FakeSleeper sleeper;  // ComboList must not need to wait here
  auto db = ADComboDB::Create({timers, data, sleeper});
  auto sink = std::make_shared<RecordingSink>();
  db->Init(0);
  db->Advise(sink);

  // The condition leaves out Nut, whose Active is 0, so two of the three rows come back: Bolt with
  // ID 1 and Washer with ID 3.
  db->AddComboList(file.ConnectionString(), "Articles", "Name", "ID", "Active=1");
  db->AddComboList(file.ConnectionString(), "Units", "Label", "Code");
  // Ready is the last event of a successful pass, so waiting for it covers both lists; the five
  // seconds are just an upper limit.
  ASSERT_TRUE(loop.RunUntil([&] { return !sink->events.empty() && sink->events.back() == "Ready"; },
                            std::chrono::seconds(5)));
  EXPECT_THAT(sink->events, ::testing::ElementsAre("DataSourceReady Articles", "DataSourceReady Units", "Ready"));
  EXPECT_FALSE(db->LastTickError());

  RecordCursor articles(db->ComboList("Articles")->Rows());
  ASSERT_EQ(articles.RecordCount(), 2);
  EXPECT_EQ(articles.Field(0).name, "Name");
  EXPECT_EQ(articles.Field(0).type, DataType::kVarWChar);
  // Follows from NOT NULL in the table definition, which must survive the way through the
  // provider.
  EXPECT_FALSE(articles.Field(0).nullable);
  EXPECT_EQ(articles.Field(1).type, DataType::kBigInt);
  // The column is called "Name"; the lookup by name ignores case, unlike the list names.
  EXPECT_EQ(articles.Value("name").AsBytes(), "Bolt");
  articles.MoveNext();
  EXPECT_EQ(articles.Value(1), Variant::Int64(3));

  RecordCursor units(db->ComboList("Units")->Rows());
  units.MoveLast();
  // The label of 'm' is NULL in the table and has to arrive as null, not as empty text.
  EXPECT_TRUE(units.Value("Label").IsNull());
  EXPECT_EQ(units.Value("Code"), Variant::Text("m"));
  EXPECT_TRUE(sleeper.sleeps.empty());

  // No further pass runs by itself: the loop stays quiet.
  sink->events.clear();
  // The condition is never true, so the loop runs for the whole 300 milliseconds.
  loop.RunUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(sink->events.empty());
}

TEST(EndToEnd, PassFailureFromSQLiteReachesTheCallerUnchanged) {
  TempDatabase file("CREATE TABLE T(a);");
  EventLoop loop;
  LoopTimerFactory timers(loop);
  ProviderDataAccess data(std::make_shared<ProviderRegistry>(BuiltinProviders()));
  FakeSleeper sleeper;
  auto db = ADComboDB::Create({timers, data, sleeper});
  db->Init(0);
  // The file holds just table T. Registration does not touch the database, so the missing table
  // shows up when the pass runs.
  db->AddComboList(file.ConnectionString(), "Missing", "Name", "ID");
  try {
    db->ComboList("Missing");
    FAIL() << "expected the provider's error";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), hresult::kNoSuchTable);
    EXPECT_EQ(e.source(), "Tarnwick.SQLite");
    EXPECT_THAT(e.description(), ::testing::HasSubstr("no such table: Missing"));
    // The temporary file's name contains this text, so the check shows that the message does not
    // reveal the database path.
    EXPECT_THAT(e.description(), ::testing::Not(::testing::HasSubstr("tarnwick-e2e")));
  }
  EXPECT_TRUE(sleeper.sleeps.empty());
}

}  // namespace
}  // namespace tarnwick::testing
