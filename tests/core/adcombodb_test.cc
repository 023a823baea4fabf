// ADComboDB on fakes: registration, the load pass, retrieval and their
// failures, observed through the fake timer, data access and sleeper.
#include "platform/base/utf8.h"
#include "tests/core/combo_fixture.h"

namespace tarnwick::testing {
namespace {

using ::testing::ElementsAre;

struct SelectCase {
  const char* table;
  const char* visible;
  const char* item_data;
  const char* where;
  const char* expected;
};

// The text is visible, a comma, item_data, FROM and the table, with WHERE only when there is a
// filter. Nothing is trimmed, quoted or checked: a filter of one space still gives WHERE followed
// by two spaces, and a missing piece leaves a gap in the statement, not an error.
TEST(ComposeSelect, JoinsThePiecesUnchanged) {
  const SelectCase cases[] = {
      {"Articles", "Name", "ID", "", "SELECT Name,ID FROM Articles"},
      {"Articles", "Name", "ID", "Active=1", "SELECT Name,ID FROM Articles WHERE Active=1"},
      {"Articles", "Name", "ID", " ", "SELECT Name,ID FROM Articles WHERE  "},
      {"Articles", "", "ID", "", "SELECT ,ID FROM Articles"},
      {"Articles", "Name", "", "", "SELECT Name, FROM Articles"},
      {" a b ", " Name ", "[ID]", "x = 'y'", "SELECT  Name ,[ID] FROM  a b  WHERE x = 'y'"},
      {"", "", "", "", "SELECT , FROM "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ADComboDB::ComposeSelect(c.table, c.visible, c.item_data, c.where), c.expected)
        << "table '" << c.table << "' where '" << c.where << "'";
  }
}

TEST_F(ComboTest, InitGivesAnEmptyRegistryAStoppedTimerAndAllLoaded) {
  EXPECT_EQ(peer.Lists()->Count(), 0u);
  EXPECT_THAT(timer().intervals, ElementsAre(0));
  EXPECT_EQ(peer.AllLoaded(), kTrue);
  EXPECT_EQ(peer.Updating(), kFalse);
  EXPECT_EQ(peer.InTick(), kFalse);
}

TEST_F(ComboTest, AddComboListStoresTheListAndArmsTheTimer) {
  db->AddComboList("A", "Articles", "Name", "ID", "Active=1");
  auto d = peer.Desc("Articles");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->m_SQL, "SELECT Name,ID FROM Articles WHERE Active=1");
  EXPECT_EQ(d->m_Connection, "A");
  EXPECT_EQ(d->m_Refresh, kTrue);
  EXPECT_FALSE(d->m_RS);
  EXPECT_EQ(peer.AllLoaded(), kFalse);
  EXPECT_EQ(peer.Updating(), kFalse);
  // The first 0 comes from Init. AddComboList then stops the timer with another 0 while it edits
  // the registry and arms it with 100 when done.
  EXPECT_THAT(timer().intervals, ElementsAre(0, 0, 100));
  EXPECT_EQ(data.log.size(), 0u) << "registration never touches a database";
}

// Keys are compared exactly, so two spellings that differ in case are two lists, each with its own
// statement. The order of the keys matters because the pass loads in that order.
TEST_F(ComboTest, NamesAreExactKeysInRegistrationOrder) {
  Add("A", "Articles");
  db->AddComboList("A", "articles", "Title", "No");
  Add("A", "");
  ASSERT_EQ(peer.Lists()->Count(), 3u);
  EXPECT_EQ(peer.Lists()->KeyAt(0), "Articles");
  EXPECT_EQ(peer.Lists()->KeyAt(1), "articles");
  EXPECT_EQ(peer.Lists()->KeyAt(2), "");
  EXPECT_EQ(peer.Desc("articles")->m_SQL, "SELECT Title,No FROM articles");
  EXPECT_EQ(peer.Desc("")->m_SQL, "SELECT Name,ID FROM ");
}

TEST_F(ComboTest, ARepeatedRegistrationChangesNothingAndLeavesTheTimerStopped) {
  Add("A", "Articles");
  TickNow();
  ASSERT_EQ(peer.AllLoaded(), kTrue);
  const auto intervals_before = timer().intervals.size();
  db->AddComboList("B", "Articles", "Other", "Cols", "X=1");
  auto d = peer.Desc("Articles");
  EXPECT_EQ(d->m_SQL, "SELECT Name,ID FROM Articles");
  EXPECT_EQ(d->m_Connection, "A");
  EXPECT_EQ(d->m_Refresh, kFalse);
  EXPECT_EQ(peer.AllLoaded(), kTrue);
  ASSERT_EQ(timer().intervals.size(), intervals_before + 1);
  EXPECT_EQ(timer().intervals.back(), 0) << "stopped, not armed again";
  EXPECT_EQ(peer.Lists()->Count(), 1u);
}

// The second call stops the timer that the first one armed and leaves L1 pending. AllLoaded is
// still false, so the next ComboList call would run the pass itself.
TEST_F(ComboTest, RepeatedRegistrationDoesNotArmForListsStillWaiting) {
  Add("A", "L1");
  Add("A", "L1");
  EXPECT_FALSE(timer().armed());
  EXPECT_EQ(peer.AllLoaded(), kFalse);
  EXPECT_EQ(peer.Desc("L1")->m_Refresh, kTrue);
}

// Each Init asks the factory for a timer of its own, here the second after the fixture's. The new
// registry is empty and counts as all loaded, so asking for the old L1 gives null at once, without
// a pass.
TEST_F(ComboTest, SecondInitStartsOverWithANewStoppedTimer) {
  Add("A", "L1");
  FakeTickTimer* first = timers.last();
  db->Init(7);
  EXPECT_NE(timers.last(), first);
  EXPECT_EQ(timers.created, 2);
  EXPECT_EQ(peer.Lists()->Count(), 0u);
  EXPECT_EQ(peer.AllLoaded(), kTrue);
  EXPECT_THAT(timer().intervals, ElementsAre(0));
  EXPECT_EQ(db->ComboList("L1"), nullptr);
}

// Because the all-loaded flag stays true, ComboList goes on answering with the earlier record set
// until the next pass has replaced it. A registration, in contrast, turns the flag false and makes
// callers run or await a pass.
TEST_F(ComboTest, RefreshMarksOneOrAllListsAndArmsTheTimer) {
  Add("A", "L1");
  Add("A", "L2");
  TickNow();
  db->Refresh("L2");
  EXPECT_EQ(peer.Desc("L1")->m_Refresh, kFalse);
  EXPECT_EQ(peer.Desc("L2")->m_Refresh, kTrue);
  EXPECT_EQ(peer.AllLoaded(), kTrue) << "Refresh leaves the all-loaded flag alone";
  EXPECT_TRUE(timer().armed());
  db->Refresh();
  EXPECT_EQ(peer.Desc("L1")->m_Refresh, kTrue);
  EXPECT_EQ(peer.Updating(), kFalse);
  const auto n = timer().intervals.size();
  EXPECT_EQ(timer().intervals[n - 2], 0);
  EXPECT_EQ(timer().intervals[n - 1], 100);
}

// A reload for a Refresh reads anew; one for its database's change may take
// a result proven current, unless a Refresh waits as well.
TEST_F(ComboTest, AReloadAfterAChangeMayTakeAProvenResultButARefreshReadsAnew) {
  const struct {
    const char* what;
    std::vector<const char*> marks;  // "refresh", "refresh all", "change"
    bool anew;
  } cases[] = {
      {"a Refresh", {"refresh"}, true},
      {"a Refresh of all", {"refresh all"}, true},
      {"a change", {"change"}, false},
      {"changes", {"change", "change"}, false},
      {"a Refresh, then a change", {"refresh", "change"}, true},
      {"a change, then a Refresh", {"change", "refresh"}, true},
      {"a change, then a Refresh of all", {"change", "refresh all"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    db->Init(0);
    Add("A", "Articles");
    TickNow();
    ASSERT_EQ(data.reads_anew, std::vector<bool>{false}) << "a first load has nothing to read anew";
    // The marks add up until a pass takes them. A Refresh in any place makes the read anew: a
    // change followed by a Refresh, or the reverse, gives false for the first load and true for
    // the reload.
    for (const char* mark : c.marks) {
      const std::string m = mark;
      if (m == "refresh") db->Refresh("Articles");
      else if (m == "refresh all") db->Refresh();
      else db->RefreshAfterChange("Articles");
    }
    TickNow();
    EXPECT_EQ(data.reads_anew, (std::vector<bool>{false, c.anew}));
    // Marked again by a change after that pass: the Refresh is no longer pending.
    db->RefreshAfterChange("Articles");
    // The first reload used up the Refresh, so a change alone now gives a third entry of false,
    // whatever the marks above were.
    TickNow();
    EXPECT_EQ(data.reads_anew, (std::vector<bool>{false, c.anew, false}));
    data.reads_anew.clear();
  }
}

TEST_F(ComboTest, RefreshOfAllOnAnEmptyRegistryStillArmsTheTimer) {
  db->Refresh("");
  EXPECT_THAT(timer().intervals, ElementsAre(0, 0, 100));
}

// A long name is quoted shortened, and never cut inside a character: the
// description crosses the bus, which takes valid UTF-8 only.
TEST_F(ComboTest, RefreshOfAnUnknownLongNameQuotesItShortenedOnACharacterBoundary) {
  for (std::size_t lead : {198u, 199u}) {  // the cut falls inside the two-byte letter, or after it
    SCOPED_TRACE(lead);
    // With 198 leading letters the two-byte one fills bytes 199 and 200, with 199 it fills 200 and
    // 201. The name is 300 or 301 bytes long, so a description under 300 bytes cannot hold it
    // whole.
    const std::string name = std::string(lead, 'a') + "\xC3\xA4" + std::string(100, 'b');
    try {
      db->Refresh(name);
      FAIL() << "expected an error";
    } catch (const AutomationError& e) {
      EXPECT_TRUE(IsValidUtf8(e.description())) << e.description();
      EXPECT_NE(e.description().find(std::string(lead, 'a')), std::string::npos);
      EXPECT_NE(e.description().find("...\""), std::string::npos) << "marked as shortened";
      EXPECT_LT(e.description().size(), 300u);
    }
  }
}

TEST_F(ComboTest, RefreshOfAnUnknownNameFailsAndLeavesEverythingAsItWas) {
  Add("A", "L1");
  // A copy taken before the call. The name has to be checked before the timer is touched, since a
  // stop followed by the error would lose the tick that L1 is waiting for.
  const auto intervals = timer().intervals;
  try {
    db->Refresh("Nope");
    FAIL() << "expected an error";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), hresult::kInvalidArg);
    EXPECT_NE(e.description().find("\"Nope\""), std::string::npos) << e.description();
  }
  EXPECT_FALSE(peer.Lists()->Exists("Nope"));
  EXPECT_EQ(peer.Lists()->Count(), 1u);
  EXPECT_EQ(peer.Updating(), kFalse);
  EXPECT_EQ(timer().intervals, intervals) << "the pending tick is kept";
  TickNow();
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "Ready"));
}

// Written without the fixture, whose object has already been through Init. Create alone makes no
// timer, so each operation must refuse at once, naming itself and Init in the description and
// leaving the data layer untouched.
TEST(ComboBeforeInit, EveryOperationFailsWithAClearError) {
  FakeTimerFactory timers;
  FakeDataAccess data;
  FakeSleeper sleeper;
  auto db = ADComboDB::Create({timers, data, sleeper});
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"AddComboList", [&] { db->AddComboList("A", "L", "N", "I"); }},
      {"Refresh", [&] { db->Refresh(); }},
      {"Refresh", [&] { db->Refresh("L"); }},
      {"ComboList", [&] { db->ComboList("L"); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << " did not fail";
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), hresult::kUnexpected) << name;
      EXPECT_NE(e.description().find(name), std::string::npos) << e.description();
      EXPECT_NE(e.description().find("Init"), std::string::npos) << e.description();
    }
  }
  EXPECT_EQ(timers.created, 0);
  EXPECT_TRUE(data.log.empty());
}

// ---- the load pass ----

TEST_F(ComboTest, PassLoadsEveryPendingListAnnouncesItAndEnds) {
  Add("A", "Articles");
  Add("A", "Units");
  TickNow();
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady Articles", "DataSourceReady Units", "Ready"));
  EXPECT_EQ(peer.AllLoaded(), kTrue);
  EXPECT_EQ(peer.InTick(), kFalse);
  EXPECT_EQ(peer.CurrentConnection(), "");
  EXPECT_FALSE(timer().armed());
  EXPECT_EQ(peer.Desc("Articles")->m_Refresh, kFalse);
  EXPECT_EQ(SourceOf(peer.Desc("Units")->m_RS), "SELECT Name,ID FROM Units");
  EXPECT_THAT(data.Lines("recordset.cursorlocation"), ::testing::SizeIs(2));
  EXPECT_EQ(data.Count("recordset.detach"), 2);
  EXPECT_EQ(data.Count("connection.close"), 1);
  EXPECT_FALSE(timer().Tick()) << "no pass runs by itself after a completed one";
}

// The layer hears of each read when its list is marked (registered or
// refreshed), a read marked again replaces the earlier one, the pass hands
// each read to its connection in registry order, and a read whose list is
// gone (a new Init, the object released) or whose pass failed before it is
// dropped or kept for the next pass, never lost or taken twice.
TEST_F(ComboTest, EachMarkedListsReadIsBegunThenTakenInOrderOrDropped) {
  // The reference stays on the same log through each clear and after the object is gone, so the
  // reads ended by its destruction are still seen.
  const std::vector<std::string>& early = *data.early_log;
  const std::string s1 = "SELECT Name,ID FROM L1", s2 = "SELECT Name,ID FROM L2", s3 = "SELECT Name,ID FROM L3";
  Add("A", "L1");
  Add("B", "L2");
  Add("A", "L1");  // already registered: no new read
  EXPECT_THAT(early, ElementsAre("begin " + s1, "begin " + s2));
  db->Refresh("L1");  // the new read begins before the one it replaces ends
  EXPECT_THAT(early, ElementsAre("begin " + s1, "begin " + s2, "begin " + s1, "end " + s1));

  data.early_log->clear();
  TickNow();
  EXPECT_THAT(early, ElementsAre("take " + s1, "end " + s1, "take " + s2, "end " + s2));
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "DataSourceReady L2", "Ready"));

  // A failed pass keeps the reads of the lists it did not reach.
  Add("A", "L3");
  db->Refresh();
  data.early_log->clear();
  // Opens are counted from this call on: L1 is the first, L2 the second and fails, and L3 is not
  // reached. L2's read is used up all the same, so only L3 still holds one.
  data.FailAt("recordset.open", 2, DataError());
  TickNow();
  EXPECT_THAT(early, ElementsAre("take " + s1, "end " + s1, "take " + s2, "end " + s2));
  EXPECT_EQ(peer.Desc("L3")->m_Refresh, kTrue);
  ASSERT_TRUE(peer.Desc("L3")->m_Early) << "the read of a list the pass did not reach was dropped";
  data.early_log->clear();
  // The failed pass left AllLoaded false, so this call runs another. L2 loads without an early
  // read and leaves no line in the log, then L3 takes the one it kept.
  EXPECT_NE(db->ComboList("L3"), nullptr);
  EXPECT_THAT(early, ElementsAre("take " + s3, "end " + s3))
      << "the failed list is read anew (its read was used up), the next takes its own";

  // Lists that go away take their reads with them.
  db->Refresh();
  data.early_log->clear();
  // Refresh had begun a read for each of the three lists. Init drops the lists that hold them, and
  // the test does not fix the order in which they end.
  db->Init(0);
  EXPECT_THAT(early, ::testing::UnorderedElementsAre("end " + s1, "end " + s2, "end " + s3));
  Add("A", "L1");
  data.early_log->clear();
  db.reset();  // the peer is not used from here on
  EXPECT_THAT(early, ElementsAre("end " + s1));
}

TEST_F(ComboTest, EmptyRegistryPassStillEndsWithReady) {
  peer.Tick();
  EXPECT_THAT(sink->events, ElementsAre("Ready"));
  EXPECT_EQ(data.Count("connection.create"), 0);
  EXPECT_THAT(timer().intervals, ElementsAre(0, 0));
}

struct SharingCase {
  std::vector<std::string> connections;  // one list per entry, in order
  std::vector<bool> pending;             // which of them are pending at the pass
  int expected_connections;
};

// Runs of equal strings count, not distinct strings. A, A, B, A needs three connections because
// the pass holds one at a time and the last A comes after B; a list that is not pending does not
// break a run. Strings differing in case or spaces are different.
TEST_F(ComboTest, ConsecutivePendingListsOnOneStringShareAConnection) {
  const SharingCase cases[] = {
      {{"A", "A", "B", "A"}, {true, true, true, true}, 3},
      {{"A", "A", "A"}, {true, false, true}, 1},
      {{"A", "a", "A ", " A"}, {true, true, true, true}, 4},
      {{"A", "B"}, {false, false}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    db->Init(0);
    data.log.clear();
    for (std::size_t i = 0; i < c.connections.size(); ++i) Add(c.connections[i], "L" + std::to_string(n) + "_" + std::to_string(i));
    TickNow();
    // Mark the chosen lists pending again, the rest stay loaded.
    for (std::size_t i = 0; i < c.connections.size(); ++i)
      if (c.pending[i]) db->Refresh("L" + std::to_string(n) + "_" + std::to_string(i));
    data.log.clear();
    // Called directly, since the case that marks no list leaves the timer unarmed after the first
    // pass.
    peer.Tick();
    EXPECT_EQ(data.Count("connection.open"), c.expected_connections);
    EXPECT_EQ(data.Count("connection.release"), c.expected_connections);
    EXPECT_EQ(data.Count("connection.close"), c.expected_connections ? 1 : 0) << "only the last one is closed";
    ++n;
  }
}

TEST_F(ComboTest, ConnectionIsReplacedOnlyAfterTheNextOneIsOpen) {
  Add("A", "L1");
  Add("B", "L2");
  TickNow();
  auto opens = data.Lines("connection.open");
  ASSERT_EQ(opens.size(), 2u);
  const auto at = [&](const std::string& line) {
    return std::find(data.log.begin(), data.log.end(), line) - data.log.begin();
  };
  EXPECT_LT(at(opens[1]), at("connection.release #1")) << "the held connection lives until the next is open";
  EXPECT_EQ(data.Lines("connection.close"), std::vector<std::string>{"connection.close #3"});
}

TEST_F(ComboTest, PassDoesNothingWhileTheRegistryIsBeingEdited) {
  Add("A", "L1");
  peer.SetUpdating(kTrue);
  // The pass gives up before it stops the timer, so the timer stays armed and the list is not
  // forgotten when the edit is over.
  const auto intervals = timer().intervals;
  TickNow();
  EXPECT_TRUE(sink->events.empty());
  EXPECT_EQ(timer().intervals, intervals) << "the timer is not stopped";
  EXPECT_TRUE(data.log.empty());
  EXPECT_EQ(peer.AllLoaded(), kFalse);
  peer.SetUpdating(kFalse);
  TickNow();
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "Ready"));
}

TEST_F(ComboTest, FailureAtTheThirdOfFivePendingListsLeavesTheDescribedState) {
  for (int i = 1; i <= 5; ++i) Add("A", "L" + std::to_string(i));
  // L1 and L2 load and are announced, the third open throws, and L3, L4 and L5 keep their marks.
  // No Ready is raised and the timer stays stopped, so nothing retries until a call or a new mark
  // does.
  data.FailAt("recordset.open", 3, DataError());
  TickNow();
  ASSERT_TRUE(db->LastTickError());
  EXPECT_EQ(db->LastTickError()->number(), hresult::kNoSuchTable);
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "DataSourceReady L2"));
  EXPECT_EQ(peer.AllLoaded(), kFalse);
  EXPECT_EQ(peer.InTick(), kFalse);
  EXPECT_EQ(peer.CurrentConnection(), "");
  EXPECT_FALSE(timer().armed());
  EXPECT_EQ(data.Count("connection.close"), 0) << "a failed pass releases, it does not close";
  EXPECT_EQ(data.Count("connection.release"), 1);
  EXPECT_TRUE(peer.Desc("L2")->m_RS);
  EXPECT_EQ(peer.Desc("L3")->m_Refresh, kTrue);
  EXPECT_FALSE(peer.Desc("L3")->m_RS) << "a first load that fails leaves no record set";
  EXPECT_EQ(peer.Desc("L4")->m_Refresh, kTrue);
  EXPECT_EQ(peer.Desc("L5")->m_Refresh, kTrue);

  // The next pass starts its loading with the third list.
  data.log.clear();
  sink->events.clear();
  EXPECT_NE(db->ComboList("L1"), nullptr);
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L3", "DataSourceReady L4", "DataSourceReady L5", "Ready"));
  EXPECT_THAT(data.Lines("recordset.open").front(), ::testing::EndsWith(" SELECT Name,ID FROM L3"));
}

TEST_F(ComboTest, FailedReloadKeepsTheListsPreviousRecordSet) {
  Add("A", "L1");
  TickNow();
  auto before = db->ComboList("L1");
  ASSERT_TRUE(before);
  db->Refresh("L1");
  data.FailAt("recordset.open", 1, DataError());
  TickNow();
  EXPECT_EQ(peer.Desc("L1")->m_RS, before);
  EXPECT_EQ(peer.Desc("L1")->m_Refresh, kTrue) << "the next pass retries";
  // This call runs no pass: the planned failure is used up, so a pass would have replaced the
  // record set. Refresh had left AllLoaded true and the failure did not change it.
  EXPECT_EQ(db->ComboList("L1"), before);
}

TEST_F(ComboTest, FailureToOpenTheConnectionLeavesTheListUntouched) {
  Add("A", "L1");
  // Opening fails before a record set is created, so the list keeps its mark, and the connection
  // that did not open is released rather than kept for the next list.
  data.FailAt("connection.open", 1, AutomationError(hresult::kLoginFailed, "Fake provider", "login failed"));
  TickNow();
  EXPECT_EQ(peer.Desc("L1")->m_Refresh, kTrue);
  EXPECT_EQ(data.Count("recordset.create"), 0);
  EXPECT_EQ(data.Count("connection.release"), 1);
  EXPECT_EQ(peer.CurrentConnection(), "");
}

// By the time the record set is detached, the list already holds it and its mark is cleared. A
// failure at that step therefore keeps the record set but skips the event, and the next pass does
// not load the list again.
TEST_F(ComboTest, FailureAfterOpenLeavesTheOpenedRecordSet) {
  Add("A", "L1");
  data.FailAt("recordset.detach", 1, DataError());
  TickNow();
  EXPECT_EQ(peer.Desc("L1")->m_Refresh, kFalse);
  ASSERT_TRUE(peer.Desc("L1")->m_RS);
  EXPECT_TRUE(sink->events.empty());
}

TEST_F(ComboTest, ReloadGivesANewRecordSetWhileAHoldersOldOneStaysReadable) {
  Add("A", "L1");
  TickNow();
  auto old = db->ComboList("L1");
  db->Refresh("L1");
  EXPECT_EQ(db->ComboList("L1"), old) << "until the next pass, the earlier record set";
  TickNow();
  auto fresh = db->ComboList("L1");
  ASSERT_TRUE(fresh);
  // A reload puts a new record set in the list and does not refill the old one, so whoever still
  // holds the earlier pointer can go on reading it.
  EXPECT_NE(fresh, old);
  EXPECT_EQ(SourceOf(old), "SELECT Name,ID FROM L1");
  EXPECT_EQ(SourceOf(fresh), "SELECT Name,ID FROM L1");
}

// ---- retrieval ----

TEST_F(ComboTest, ComboListOfALoadedListAnswersWithoutAPass) {
  Add("A", "L1");
  TickNow();
  data.log.clear();
  auto rs = db->ComboList("L1");
  ASSERT_TRUE(rs);
  EXPECT_TRUE(rs->IsOpen());
  EXPECT_TRUE(data.log.empty());
  EXPECT_TRUE(sleeper.sleeps.empty());
}

TEST_F(ComboTest, ComboListOfAnUnknownNameGivesNothingAndAddsNoEntry) {
  Add("A", "L1");
  TickNow();
  // The name differs from L1 only in case and is unknown. Looking it up must not add an entry,
  // which a later pass might otherwise try to load.
  EXPECT_EQ(db->ComboList("l1"), nullptr);
  EXPECT_EQ(db->ComboList(""), nullptr);
  EXPECT_FALSE(peer.Lists()->Exists("l1"));
  EXPECT_FALSE(peer.Lists()->Exists(""));
  EXPECT_TRUE(sleeper.sleeps.empty());
}

TEST_F(ComboTest, ComboListRunsThePassItselfWhenListsAreOutstanding) {
  Add("A", "L1");
  TickNow();
  // The flag covers the whole object: with L2 outstanding, even a request for the loaded L1 runs a
  // pass, which loads L2 and leaves L1 alone.
  Add("A", "L2");
  sink->events.clear();
  auto rs = db->ComboList("L1");
  ASSERT_TRUE(rs);
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L2", "Ready"));
  EXPECT_TRUE(sleeper.sleeps.empty());
  EXPECT_FALSE(timer().armed()) << "the pass stopped the timer";
}

TEST_F(ComboTest, ComboListPassFailureEndsAtOnceWithThatError) {
  Add("A", "L1");
  // A pass that throws ends the wait: the error goes to the caller with its number, source and
  // text unchanged, and no sleep or second attempt follows.
  data.FailAt("recordset.open", 1, DataError());
  try {
    db->ComboList("L1");
    FAIL() << "expected the pass's error";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), hresult::kNoSuchTable);
    EXPECT_EQ(e.source(), "Fake provider");
    EXPECT_EQ(e.description(), "no such table: Missing");
  }
  EXPECT_TRUE(sleeper.sleeps.empty());
}

TEST_F(ComboTest, ComboListTimesOutAfterTenSleepsWhenNoPassCanRun) {
  Add("A", "L1");
  // While the registry counts as being edited, a pass returns at once without an error, so each
  // attempt finds the list still outstanding. Ten sleeps of 1000 ms on the fake sleeper end in the
  // timeout.
  peer.SetUpdating(kTrue);
  try {
    db->ComboList("L1");
    FAIL() << "expected the timeout";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), -2147216504);
    EXPECT_EQ(e.source(), "Vellorin");
    EXPECT_EQ(e.description(), "Es dauerte zu lange, bis die Aktion ausgeführt werden konnte.");
    EXPECT_EQ(e.help_file(), "");
    EXPECT_EQ(e.help_context(), 0u);
  }
  EXPECT_EQ(sleeper.sleeps, std::vector<std::int32_t>(10, 1000));
}

TEST_F(ComboTest, ComboListMakesAnEleventhAttemptAfterTheLastSleep) {
  Add("A", "L1");
  peer.SetUpdating(kTrue);
  sleeper.on_sleep = [&] {
    // The count already includes the sleep in progress, so the edit ends during the tenth. The
    // loop must try once more after it: ten sleeps, eleven attempts.
    if (sleeper.sleeps.size() == 10) peer.SetUpdating(kFalse);
  };
  auto rs = db->ComboList("L1");
  ASSERT_TRUE(rs);
  EXPECT_EQ(sleeper.sleeps.size(), 10u);
  EXPECT_THAT(sink->events, ElementsAre("DataSourceReady L1", "Ready"));
}

TEST_F(ComboTest, ComboListStopsWaitingOnceAPassCompletes) {
  Add("A", "L1");
  peer.SetUpdating(kTrue);
  sleeper.on_sleep = [&] {
    if (sleeper.sleeps.size() == 3) peer.SetUpdating(kFalse);
  };
  EXPECT_TRUE(db->ComboList("L1"));
  EXPECT_EQ(sleeper.sleeps.size(), 3u);
}

// ---- events ----

TEST_F(ComboTest, EventsReachEverySinkInAdviseOrderAndAFailingSinkStopsNoOne) {
  struct Throwing : ADComboDBEvents {
    void DataSourceReady(const std::string&) override { throw AutomationError(1, "sink", "boom"); }
    void Ready() override { throw std::runtime_error("boom"); }
  };
  std::vector<std::string> order;
  auto second = std::make_shared<RecordingSink>();
  second->on_data_source_ready = [&](const std::string&) { order.push_back("second"); };
  sink->on_data_source_ready = [&](const std::string&) { order.push_back("first"); };
  // Advised between the two recording sinks: the second one hears both events only if the
  // exceptions are caught sink by sink. Neither makes the pass fail, as AllLoaded shows.
  db->Advise(std::make_shared<Throwing>());
  const auto cookie = db->Advise(second);
  Add("A", "L1");
  TickNow();
  EXPECT_THAT(order, ElementsAre("first", "second"));
  EXPECT_THAT(second->events, ElementsAre("DataSourceReady L1", "Ready"));
  EXPECT_EQ(peer.AllLoaded(), kTrue);

  // The cookie is used up here: the two events in the second sink are those of the first pass, and
  // another Unadvise with the same cookie is an error.
  db->Unadvise(cookie);
  db->Refresh();
  TickNow();
  EXPECT_EQ(second->events.size(), 2u) << "an unadvised sink hears nothing more";
  EXPECT_THROW(db->Unadvise(cookie), AutomationError);
}

}  // namespace
}  // namespace tarnwick::testing
