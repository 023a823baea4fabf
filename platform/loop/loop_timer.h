// LoopTimerFactory: the real TimerFactory. Its timers tick on the EventLoop
// they were made for, on the loop's thread; the loop must outlive the
// factory and every timer it made.
#pragma once

#include <memory>

#include "platform/loop/event_loop.h"
#include "platform/loop/tick_timer.h"

namespace tarnwick {

class LoopTimerFactory final : public TimerFactory {
 public:
  explicit LoopTimerFactory(EventLoop& loop) : loop_(loop) {}
  std::unique_ptr<TickTimer> CreateTickTimer() override;

 private:
  EventLoop& loop_;
};

}  // namespace tarnwick
