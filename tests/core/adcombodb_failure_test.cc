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

}  // namespace
}  // namespace tarnwick::testing
