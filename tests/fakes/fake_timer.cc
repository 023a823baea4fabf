#include "tests/fakes/fake_timer.h"

namespace tarnwick::testing {

bool FakeTickTimer::Tick() {
  if (!armed() || !TimerTicked) return false;
  auto handler = TimerTicked;  // the handler may replace this timer
  handler();
  return true;
}

std::unique_ptr<TickTimer> FakeTimerFactory::CreateTickTimer() {
  auto timer = std::make_unique<FakeTickTimer>();
  last_ = timer.get();
  ++created;
  return timer;
}

}  // namespace tarnwick::testing
