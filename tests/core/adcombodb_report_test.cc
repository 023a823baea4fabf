// Failed loads are made visible: each failed pass writes one line naming the
// list, the error number, source and description (never the connection
// string) and tells the load-failure listener; loads that succeed are
// written only at the detail level.
#include "tests/core/combo_fixture.h"
#include "tests/fakes/fake_logger.h"

namespace tarnwick::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Makes data-access steps fail on purpose and compares the records one pass leaves: the sink's
// events, the logger's lines and the text the load-failure listener gathers in `reported`.
// ReportTest rebuilds the fixture's object so that it carries a logger. The failure tests add
// lists, set the fault with FailAt and then run the pass through the timer or through ComboList. A
// timer pass keeps its error in LastTickError, while ComboList throws it to the caller.
constexpr const char* kSecretConnection = "Provider=SQLite;Data Source=x.db;Password=Sup3rS3cret";

class ReportTest : public ComboTest {
 protected:
  // Does not call the base SetUp: the object is replaced by one built with the logger, so Init and
  // Advise have to be done again on the new one.
  void SetUp() override {
    db = ADComboDB::Create({timers, data, sleeper, log});
    db->Init(0);
    db->Advise(sink);
    db->SetLoadFailureListener([this](const std::string& list, const AutomationError& e) {
      reported.push_back(list + " " + e.HexNumber() + " " + e.source() + ": " + e.description());
    });
  }
  FakeLogger log;
  std::vector<std::string> reported;
};

TEST_F(ReportTest, EachFailedPassIsLoggedOnceAndReportedWithTheListItStoppedAt) {
  struct Case {
    const char* step;      // the data-access step that fails
    int occurrence;        // counted from the start of the pass
    const char* list;      // the list the failure belongs to ("" for none)
    const char* events;    // what the sink heard, joined
  };
  // L1 and L2 share a connection string, so the second connection.open belongs to L3. The close
  // comes after the last list has loaded, so its failure names no list, and Ready is still
  // withheld.
  const Case cases[] = {
      {"connection.open", 1, "L1", ""},
      {"recordset.open", 2, "L2", "DataSourceReady L1"},
      {"connection.open", 2, "L3", "DataSourceReady L1,DataSourceReady L2"},
      {"connection.close", 1, "", "DataSourceReady L1,DataSourceReady L2,DataSourceReady L3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.occurrence));
    // Gives each case an empty registry and a new timer; the sink, log and `reported` outlive the
    // case and are cleared by hand.
    SetUp();
    sink->events.clear();
    log.lines.clear();
    reported.clear();
    Add(kSecretConnection, "L1");
    Add(kSecretConnection, "L2");
    Add("Data Source=other.db", "L3");
    data.FailAt(c.step, c.occurrence, DataError());
    ASSERT_NO_THROW(TickNow());

    std::string heard;
    for (const std::string& e : sink->events) heard += (heard.empty() ? "" : ",") + e;
    EXPECT_EQ(heard, c.events) << "the failure stops the pass: no Ready, nothing after it";
    const std::string want = std::string("list \"") + c.list + "\" failed to load: error 0x80040E37 from Fake "
                             "provider: no such table: Missing";
    EXPECT_THAT(log.At(Logger::Level::kNotice), ElementsAre(want));
    EXPECT_THAT(reported, ElementsAre(std::string(c.list) + " 0x80040E37 Fake provider: no such table: Missing"));
    for (const auto& line : log.lines) {
      EXPECT_THAT(line.text, Not(HasSubstr("Sup3rS3cret")));
      EXPECT_THAT(line.text, Not(HasSubstr("Data Source")));
    }
    EXPECT_TRUE(log.At(Logger::Level::kDetail).empty()) << "successes are not written unless asked for";
  }
}

TEST_F(ReportTest, APassThatComboListRunsIsReportedTooAndStillFailsTheCall) {
  Add("A", "L1");
  data.FailAt("recordset.open", 1, DataError());
  EXPECT_THROW(db->ComboList("L1"), AutomationError);
  EXPECT_THAT(reported, ElementsAre("L1 0x80040E37 Fake provider: no such table: Missing"));
  EXPECT_EQ(log.At(Logger::Level::kNotice).size(), 1u);
}

TEST_F(ReportTest, AnyExceptionIsReportedAsTheAutomationErrorTheCallerGets) {
  Add("A", "L1");
  // An exception that is not an AutomationError is converted first, so the listener and
  // LastTickError must agree on number, source and description.
  data.FailAt("recordset.open", 1, std::make_exception_ptr(std::bad_alloc()));
  ASSERT_NO_THROW(TickNow());
  ASSERT_TRUE(db->LastTickError());
  EXPECT_THAT(reported, ElementsAre("L1 " + db->LastTickError()->HexNumber() + " " + db->LastTickError()->source() +
                                    ": " + db->LastTickError()->description()));
  EXPECT_EQ(db->LastTickError()->number(), hresult::kOutOfMemory);
}

TEST_F(ReportTest, SuccessesAreWrittenAtTheDetailLevelOnlyWhenWanted) {
  log.verbose = true;
  Add("A", "L1");
  // The line break in the name would split the log entry in two if it were written as it stands.
  Add("A", "L\n2");
  TickNow();
  EXPECT_THAT(log.At(Logger::Level::kDetail), ElementsAre("list \"L1\" loaded: 1 rows", "list \"L 2\" loaded: 1 rows"))
      << "one line each, line ends in names shown as spaces";
  EXPECT_TRUE(log.At(Logger::Level::kNotice).empty());
  EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace tarnwick::testing
