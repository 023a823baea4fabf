// Calls that a sink makes back into the object while a pass raises its
// events: the pass must neither start twice nor lose a list, and the object
// must survive being released or re-initialised from inside an event.
#include "tests/core/combo_fixture.h"

namespace tarnwick::testing {
namespace {

using ::testing::ElementsAre;

// The handler adds Late while L1 is being announced, behind a pass that still ends after L2.
// AllLoaded then turns true although Late is marked, so ComboList returns null without waiting,
// and EveryListHasRows is the check that still tells the difference.
TEST_F(ComboTest, ListRegisteredDuringAPassWaitsForTheNextOne) {
  Add("A", "L1");
  Add("A", "L2");
  // The handler runs for L2 as well. A second Add of Late would be a repeated registration, which
  // stops the timer without arming it, and the armed check below would fail.
  bool once = false;
  sink->on_data_source_ready = [&](const std::string&) {
    if (once) return;
    once = true;
    Add("A", "Late");
  };
  TickNow();
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "DataSourceReady L2", "Ready"));
  EXPECT_EQ(peer.AllLoaded(), kTrue) << "the pass ends as usual";
  EXPECT_EQ(peer.Desc("Late")->m_Refresh, kTrue);
  EXPECT_EQ(db->ComboList("Late"), nullptr) << "answers at once with nothing until loaded";
  EXPECT_FALSE(db->EveryListHasRows()) << "what is published must not claim the late list";
  EXPECT_TRUE(sleeper.sleeps.empty());
  EXPECT_TRUE(timer().armed()) << "the registration armed the timer";
  sink->events.clear();
  TickNow();
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady Late", "Ready"));
  EXPECT_TRUE(db->EveryListHasRows());
  // A reload of lists that have rows keeps them counted once.
  db->Refresh("");
  // This pass loads the three lists a second time. A count of loads would stand at six, more than
  // the four lists there are once Later is added, so each list must count once.
  TickNow();
  EXPECT_TRUE(db->EveryListHasRows());
  Add("A", "Later");
  EXPECT_FALSE(db->EveryListHasRows());
}

// The pass looks at a list's mark when it reaches that list, not at a set fixed at the start. With
// the pass at L2, the mark on L3 is still ahead and is honoured at once, while L1 lies behind and
// stays marked for the next pass.
TEST_F(ComboTest, RefreshDuringAPassLoadsLaterListsNowAndEarlierOnesNextTime) {
  Add("A", "L1");
  Add("A", "L2");
  Add("A", "L3");
  TickNow();
  db->Refresh("L1");
  db->Refresh("L2");
  sink->events.clear();
  sink->on_data_source_ready = [&](const std::string& name) {
    if (name != "L2") return;
    db->Refresh("L1");  // at or before the current position: next pass
    db->Refresh("L3");  // after it: this pass
  };
  TickNow();
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "DataSourceReady L2", "DataSourceReady L3", "Ready"));
  EXPECT_EQ(peer.Desc("L1")->m_Refresh, kTrue);
  sink->on_data_source_ready = nullptr;
  sink->events.clear();
  TickNow();
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "Ready"));
}

TEST_F(ComboTest, TickInsideAPassReturnsAtOnce) {
  Add("A", "L1");
  Add("A", "L2");
  sink->on_data_source_ready = [&](const std::string&) {
    EXPECT_EQ(peer.InTick(), kTrue);
    peer.Tick();
  };
  TickNow();
  EXPECT_EQ(data.Count("connection.open"), 1) << "no second pass started";
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "DataSourceReady L2", "Ready"));
  EXPECT_EQ(peer.InTick(), kFalse);
}

// Registration leaves AllLoaded false until the pass ends, so ComboList waits even though L1
// already has its rows. Each attempt meets the running pass and returns at once, giving ten sleeps
// of 1000 ms and then the timeout.
TEST_F(ComboTest, ComboListFromDataSourceReadyAfterARegistrationTimesOut) {
  Add("A", "L1");
  std::optional<AutomationError> error;
  sink->on_data_source_ready = [&](const std::string&) {
    // The error has to be caught here, because an exception leaving a sink is swallowed by the
    // object and would not reach the test.
    try {
      db->ComboList("L1");
    } catch (const AutomationError& e) {
      error = e;
    }
  };
  TickNow();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->number(), hresult::kComboListTimeout);
  EXPECT_EQ(sleeper.sleeps, std::vector<std::int32_t>(10, 1000));
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "Ready")) << "the interrupted pass continues afterwards";
  EXPECT_EQ(data.Count("recordset.open"), 1);
}

TEST_F(ComboTest, ComboListFromReadyAnswersAtOnce) {
  Add("A", "L1");
  std::shared_ptr<Recordset> got;
  sink->on_ready = [&] { got = db->ComboList("L1"); };
  TickNow();
  ASSERT_TRUE(got);
  EXPECT_EQ(got, peer.Desc("L1")->m_RS);
  EXPECT_TRUE(sleeper.sleeps.empty());
}

TEST_F(ComboTest, ComboListDuringAReloadPassGivesNewOrEarlierRecordSets) {
  Add("A", "L1");
  Add("A", "L2");
  TickNow();
  auto old1 = db->ComboList("L1");
  auto old2 = db->ComboList("L2");
  // Refresh leaves AllLoaded true, so the calls made during the reload do not wait: each returns
  // the record set its list holds at that moment.
  db->Refresh();
  std::shared_ptr<Recordset> seen1, seen2;
  sink->on_data_source_ready = [&](const std::string& name) {
    if (name != "L1") return;
    seen1 = db->ComboList("L1");
    seen2 = db->ComboList("L2");
  };
  TickNow();
  EXPECT_NE(seen1, old1) << "already reloaded by this pass";
  EXPECT_EQ(seen2, old2) << "not reached yet";
  EXPECT_TRUE(sleeper.sleeps.empty());
}

TEST_F(ComboTest, RegistrationFromReadyMakesTheWaitingRetrievalLoadIt) {
  Add("A", "L1");
  bool once = false;
  sink->on_ready = [&] {
    if (once) return;
    once = true;
    Add("A", "L2");
  };
  // The first pass loads L1, and its Ready handler registers L2, which turns AllLoaded false
  // again. ComboList sees that, sleeps once and runs a second pass, although L1 itself was ready.
  EXPECT_TRUE(db->ComboList("L1"));
  EXPECT_EQ(sleeper.sleeps.size(), 1u) << "one sleep, then the next call loads L2";
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "Ready", "DataSourceReady L2", "Ready"));
}

TEST_F(ComboTest, ObjectReleasedFromInsideAnEventFinishesItsPassSafely) {
  Add("A", "L1");
  Add("A", "L2");
  std::weak_ptr<ADComboDB> weak = db;
  sink->on_data_source_ready = [&](const std::string&) { db.reset(); };
  TickNow();
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "DataSourceReady L2", "Ready"));
  EXPECT_TRUE(weak.expired()) << "released once the pass returned";
  EXPECT_EQ(data.Count("connection.close"), 1);
}

// The running pass keeps hold of the registry it began with, so L2 still loads and is announced
// after Init has put an empty one in its place.
TEST_F(ComboTest, InitFromInsideAPassLetsThePassFinishOnTheOldLists) {
  Add("A", "L1");
  Add("A", "L2");
  bool once = false;
  sink->on_data_source_ready = [&](const std::string&) {
    if (once) return;
    once = true;
    db->Init(0);
  };
  TickNow();
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "DataSourceReady L2", "Ready"));
  EXPECT_EQ(peer.Lists()->Count(), 0u);
  EXPECT_EQ(peer.InTick(), kFalse);
  // The old registry's loads do not count for the new one.
  Add("A", "New");
  EXPECT_FALSE(db->EveryListHasRows());
  TickNow();
  EXPECT_TRUE(db->EveryListHasRows());
}


// The name a pass hands to its sinks must not live in the registry's
// storage: a sink that registers lists grows that storage under the later
// sinks' feet.
TEST_F(ComboTest, EverySinkGetsTheListNameWhileAnEarlierSinkRegistersMore) {
  const std::string name = "A list name long enough to live on the heap, not inside the string";
  Add("A", name);
  auto second = std::make_shared<RecordingSink>();
  // Advised after the fixture's sink, so it is called when the registrations below have already
  // moved the storage.
  db->Advise(second);
  bool once = false;
  sink->on_data_source_ready = [&](const std::string&) {
    if (once) return;
    once = true;
    for (int i = 0; i < 64; ++i) Add("A", "Nested " + std::to_string(i));  // reallocates the key storage
  };
  TickNow();
  ASSERT_FALSE(second->events.empty());
  EXPECT_EQ(second->events.front(), "DataSourceReady " + name);
  EXPECT_EQ(sink->events.front(), "DataSourceReady " + name);
}

}  // namespace
}  // namespace tarnwick::testing
