// Failures in the middle of an operation or a pass: whatever is thrown, and
// wherever, the object's flags are restored and later passes still load.
#include <new>
#include <stdexcept>

#include "tests/core/combo_fixture.h"

namespace tarnwick::testing {
namespace {

using ::testing::ElementsAre;

// Makes the timer's next Interval(ms) call with a matching value throw once.
void FailNextInterval(FakeTickTimer& timer, std::int32_t milliseconds) {
  timer.on_interval = [&timer, milliseconds](std::int32_t ms) {
    if (ms != milliseconds) return;
    timer.on_interval = nullptr;
    throw AutomationError(hresult::kFail, "Fake timer", "the timer cannot be set");
  };
}

struct EditFailure {
  const char* name;
  std::int32_t failing_interval;  // 0: stopping the timer fails; else arming it
  std::function<void(ADComboDB&)> edit;
};

TEST_F(ComboTest, RegistrationOrRefreshThatFailsMidwayLeavesLaterPassesLoading) {
  const std::vector<EditFailure> cases = {
      {"AddComboList, stopping the timer", 0, [](ADComboDB& d) { d.AddComboList("A", "L2", "Name", "ID"); }},
      {"AddComboList, arming the timer", ADComboDB::kTimerInterval,
       [](ADComboDB& d) { d.AddComboList("A", "L2", "Name", "ID"); }},
      {"Refresh of all, stopping the timer", 0, [](ADComboDB& d) { d.Refresh(); }},
      {"Refresh of one, arming the timer", ADComboDB::kTimerInterval, [](ADComboDB& d) { d.Refresh("L1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = ADComboDB::Create({timers, data, sleeper});
    fresh->Init(0);
    fresh->Advise(sink);
    db = fresh;
    ADComboDBTestPeer p{*db};
    Add("A", "L1");
    TickNow();
    sink->events.clear();

    FailNextInterval(timer(), c.failing_interval);
    EXPECT_THROW(c.edit(*db), AutomationError);
    EXPECT_EQ(p.Updating(), kFalse) << "the failed edit left the registry marked as being edited";

    // The next pass (whoever starts it) loads what is outstanding.
    p.Desc("L1")->m_Refresh = kTrue;
    p.Tick();
    EXPECT_THAT(sink->events, ::testing::Contains("DataSourceReady L1"));
    ASSERT_FALSE(sink->events.empty());
    EXPECT_EQ(sink->events.back(), "Ready");
    EXPECT_EQ(p.AllLoaded(), kTrue);
  }
}


// A timer-started pass has no caller to throw to: whatever the data access
// throws, the pass fails as any failed pass does (its error kept, flags
// restored, the held connection released) and the next pass loads.
TEST_F(ComboTest, TimerPassFailingWithAnyExceptionIsKeptAsAnAutomationError) {
  struct Case {
    const char* name;
    std::exception_ptr thrown;
    std::int32_t number;
    const char* description_part;
  };
  const std::vector<Case> cases = {
      {"out of memory", std::make_exception_ptr(std::bad_alloc()), hresult::kOutOfMemory, "memory"},
      {"length error", std::make_exception_ptr(std::length_error("block too long")), hresult::kUnexpected,
       "block too long"},
      {"logic error", std::make_exception_ptr(std::logic_error("column out of order")), hresult::kUnexpected,
       "column out of order"},
      {"unprintable text", std::make_exception_ptr(std::runtime_error("bad\xff\n byte")), hresult::kUnexpected,
       "bad?? byte"},
      {"not an exception class", std::make_exception_ptr(42), hresult::kUnexpected, "unknown"},
      {"automation error, unchanged", std::make_exception_ptr(DataError()), hresult::kNoSuchTable,
       "no such table: Missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Add("A", c.name);
    sink->events.clear();
    data.FailAt("recordset.open", 1, c.thrown);
    ASSERT_NO_THROW(TickNow());
    ASSERT_TRUE(db->LastTickError());
    EXPECT_EQ(db->LastTickError()->number(), c.number);
    EXPECT_THAT(db->LastTickError()->description(), ::testing::HasSubstr(c.description_part));
    EXPECT_TRUE(sink->events.empty()) << "a failed pass raises nothing";
    EXPECT_EQ(peer.InTick(), kFalse);
    EXPECT_EQ(peer.AllLoaded(), kFalse);
    EXPECT_EQ(peer.CurrentConnection(), "");

    // The next call's pass loads the list.
    EXPECT_TRUE(db->ComboList(c.name));
    EXPECT_THAT(sink->events, ElementsAre(std::string("DataSourceReady ") + c.name, "Ready"));
  }
}

// A call's own pass passes an exception on to its caller unchanged; the
// server's boundary turns it into an automation error. The object stays usable.
TEST_F(ComboTest, ComboListPassFailingWithOutOfMemoryLeavesTheObjectUsable) {
  Add("A", "L1");
  data.FailAt("connection.open", 1, std::make_exception_ptr(std::bad_alloc()));
  EXPECT_THROW(db->ComboList("L1"), std::bad_alloc);
  EXPECT_EQ(peer.InTick(), kFalse);
  EXPECT_EQ(peer.CurrentConnection(), "");
  EXPECT_TRUE(db->ComboList("L1"));
}

TEST(CurrentAutomationError, TurnsEveryExceptionIntoAnAutomationError) {
  struct Case {
    std::exception_ptr thrown;
    std::int32_t number;
    std::string description;
  };
  const std::string long_text(1000, 'x');
  const std::vector<Case> cases = {
      {std::make_exception_ptr(std::bad_alloc()), hresult::kOutOfMemory,
       "Not enough memory to complete the operation."},
      {std::make_exception_ptr(std::length_error("vector")), hresult::kUnexpected, "Unexpected failure: vector"},
      {std::make_exception_ptr(std::runtime_error("tab\there")), hresult::kUnexpected, "Unexpected failure: tab?here"},
      {std::make_exception_ptr(std::runtime_error(long_text)), hresult::kUnexpected,
       "Unexpected failure: " + std::string(300, 'x') + "..."},
      {std::make_exception_ptr(7), hresult::kUnexpected, "Unexpected failure of an unknown kind."},
      {std::make_exception_ptr(AutomationError(hresult::kFail, "Elsewhere", "kept")), hresult::kFail, "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    try {
      std::rethrow_exception(c.thrown);
    } catch (...) {
      const AutomationError e = CurrentAutomationError("Here");
      EXPECT_EQ(e.number(), c.number);
      EXPECT_EQ(e.description(), c.description);
      EXPECT_EQ(e.source(), c.number == hresult::kFail ? "Elsewhere" : "Here");
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing

namespace tarnwick::testing {
namespace {

// A load interrupted while it runs (here from inside the first list's
// event, the way a client that goes away meanwhile is noticed) loads nothing
// more on that connection: the pass fails as any failed pass does, the lists
// already loaded keep their rows, and the next pass loads the rest.
TEST_F(ComboTest, AnInterruptedLoadFailsThePassAndTheNextPassLoadsTheRest) {
  Add("cs", "A");
  Add("cs", "B");
  db->InterruptLoad();  // no pass runs: nothing to stop, nothing remembered
  sink->on_data_source_ready = [&](const std::string& name) {
    if (name == "A") db->InterruptLoad();
  };
  TickNow();
  ASSERT_TRUE(db->LastTickError().has_value());
  EXPECT_EQ(db->LastTickError()->number(), hresult::kCancelled);
  EXPECT_EQ(sink->events, (std::vector<std::string>{"DataSourceReady A"}));
  EXPECT_EQ(data.Count("connection.interrupt"), 1);

  sink->on_data_source_ready = nullptr;
  sink->events.clear();
  db->Refresh("B");
  TickNow();
  EXPECT_FALSE(db->LastTickError().has_value());
  EXPECT_EQ(sink->events, (std::vector<std::string>{"DataSourceReady B", "Ready"}));
}

}  // namespace
}  // namespace tarnwick::testing

namespace tarnwick::testing {
namespace {

TEST_F(ComboTest, RegistrationsPastTheTextLimitsAreRefusedAndNothingIsKept) {
  db->SetLimits({.max_name_bytes = 8, .max_text_bytes = 16});
  struct Case {
    const char* label;
    std::string cs, name, visible, where;
    const char* named;  // empty: accepted
  };
  const Case cases[] = {
      {"within", "cs", "12345678", "Name", "", ""},
      {"long name", "cs", "123456789", "Name", "", "list name bytes (8)"},
      {"long connection string", std::string(17, 'c'), "N2", "Name", "", "text bytes (16)"},
      {"long filter", "cs", "N3", "Name", std::string(17, 'w'), "text bytes (16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      db->AddComboList(c.cs, c.name, c.visible, "ID", c.where);
      EXPECT_STREQ(c.named, "");
    } catch (const AutomationError& e) {
      EXPECT_EQ(e.number(), hresult::kInvalidArg);
      EXPECT_NE(e.description().find(c.named), std::string::npos) << e.description();
      EXPECT_FALSE(peer.Lists()->Exists(c.name));
    }
  }
}

TEST_F(ComboTest, ALoadThatWouldTakeTheObjectPastItsByteLimitFailsAndKeepsTheOldRows) {
  Add("cs", "A");
  TickNow();
  ASSERT_FALSE(db->LastTickError().has_value());
  const std::uint64_t one = db->ComboList("A")->Rows()->bytes().size();
  // Room for one list of this size and a half: the second does not fit.
  db->SetLimits({.max_object_bytes = one + one / 2});
  Add("cs", "B");
  TickNow();
  ASSERT_TRUE(db->LastTickError().has_value());
  EXPECT_EQ(db->LastTickError()->number(), hresult::kOutOfMemory);
  EXPECT_NE(db->LastTickError()->description().find("bytes per object"), std::string::npos);
  EXPECT_EQ(peer.Lists()->Item("B")->m_RS, nullptr);
  EXPECT_NE(peer.Lists()->Item("A")->m_RS, nullptr);
  // A reload replaces A's rows: they count once, not twice, so A reloads
  // (and B, still pending, fails again).
  const auto before = peer.Lists()->Item("A")->m_RS;
  db->Refresh("A");
  TickNow();
  EXPECT_NE(peer.Lists()->Item("A")->m_RS, before);
  EXPECT_EQ(peer.Lists()->Item("B")->m_RS, nullptr);
  // A new registry starts from nothing: A fits again, and B still does not.
  db->Init(0);
  Add("cs", "A");
  TickNow();
  EXPECT_FALSE(db->LastTickError().has_value());
  Add("cs", "B");
  TickNow();
  ASSERT_TRUE(db->LastTickError().has_value());
  EXPECT_EQ(db->LastTickError()->number(), hresult::kOutOfMemory);
}

TEST_F(ComboTest, AdviseBeyondTheSinkLimitIsRefusedAndTheAdvisedSinksStay) {
  db->SetLimits({.max_sinks = 3});  // the fixture's sink is the first
  const auto second = std::make_shared<RecordingSink>(), third = std::make_shared<RecordingSink>();
  db->Advise(second);
  const std::uint32_t cookie = db->Advise(third);
  try {
    db->Advise(std::make_shared<RecordingSink>());
    ADD_FAILURE() << "a fourth sink was advised";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), hresult::kAdviseLimit);
    EXPECT_NE(e.description().find("sinks per object (3)"), std::string::npos) << e.description();
  }
  Add("cs", "A");
  TickNow();
  for (const auto& s : {sink, second, third}) EXPECT_THAT(s->events, ::testing::ElementsAre("DataSourceReady A", "Ready"));
  db->Unadvise(cookie);  // room again
  EXPECT_NO_THROW(db->Advise(std::make_shared<RecordingSink>()));
}

}  // namespace
}  // namespace tarnwick::testing
