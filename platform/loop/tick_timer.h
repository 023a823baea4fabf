// TickTimer: a repeating timer with the two operations the list cache uses.
// Interval(ms) with ms > 0 arms it with a fresh delay (re-arming restarts the
// delay); Interval(0) stops it. While armed it raises TimerTicked on the
// loop's thread after each interval. The handler may stop, re-arm or even
// destroy the timer from inside TimerTicked.
//
// TimerFactory creates timers; the real one (loop_timer.h) runs them on an
// EventLoop, tests use a fake that ticks on demand. This header is the
// interface only, so that users of timers need not see the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tarnwick {

class TickTimer {
 public:
  virtual ~TickTimer() = default;
  virtual void Interval(std::int32_t milliseconds) = 0;
  // The TimerTicked event's handler; empty means nobody listens.
  std::function<void()> TimerTicked;
};

class TimerFactory {
 public:
  virtual ~TimerFactory() = default;
  virtual std::unique_ptr<TickTimer> CreateTickTimer() = 0;
};

}  // namespace tarnwick
