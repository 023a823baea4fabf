// Fakes of the timer and of sleep. FakeTimerFactory's timers tick only when a
// test calls Tick; every Interval call is recorded. FakeSleeper records each
// sleep and returns at once, optionally running a hook first.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/loop/sleeper.h"
#include "platform/loop/tick_timer.h"

namespace tarnwick::testing {

class FakeTickTimer final : public TickTimer {
 public:
  // Records the call, then runs `on_interval` (which may throw, to fail the
  // caller at that point).
  void Interval(std::int32_t milliseconds) override {
    intervals.push_back(milliseconds);
    if (on_interval) on_interval(milliseconds);
  }
  bool armed() const { return !intervals.empty() && intervals.back() > 0; }
  // Raises TimerTicked if armed, as the real timer would; returns whether it did.
  bool Tick();
  std::vector<std::int32_t> intervals;
  std::function<void(std::int32_t)> on_interval;
};

class FakeTimerFactory final : public TimerFactory {
 public:
  std::unique_ptr<TickTimer> CreateTickTimer() override;
  // The most recently created timer (owned by its object), or null.
  FakeTickTimer* last() const { return last_; }
  int created = 0;

 private:
  FakeTickTimer* last_ = nullptr;
};

class FakeSleeper final : public Sleeper {
 public:
  void Sleep(std::int32_t milliseconds) override {
    sleeps.push_back(milliseconds);
    if (on_sleep) on_sleep();
  }
  std::vector<std::int32_t> sleeps;
  std::function<void()> on_sleep;
};

}  // namespace tarnwick::testing
