#include "platform/loop/loop_timer.h"

namespace tarnwick {
namespace {

class LoopTickTimer final : public TickTimer {
 public:
  explicit LoopTickTimer(EventLoop& loop) : loop_(loop) {}
  ~LoopTickTimer() override { *alive_ = false; loop_.CancelTimer(pending_); }

  void Interval(std::int32_t milliseconds) override {
    loop_.CancelTimer(pending_);
    pending_ = 0;
    interval_ = milliseconds;
    if (milliseconds > 0) Schedule();
  }

 private:
  void Schedule() {
    pending_ = loop_.AddTimer(std::chrono::milliseconds(interval_), [this, alive = alive_] {
      if (!*alive) return;
      pending_ = 0;
      Schedule();  // the next tick, unless the handler stops the timer
      if (loop_.TooDeepToWait()) {
        // Too deep in nested waits: the tick runs once they unwind, and
        // ticks due meanwhile fold into that one.
        if (!deferred_) {
          deferred_ = true;
          loop_.PostWhenShallow([this, alive] {
            if (!*alive) return;
            deferred_ = false;
            if (interval_ > 0) Tick();  // unless stopped meanwhile
          });
        }
        return;
      }
      Tick();
    });
  }

  void Tick() {
    if (!TimerTicked) return;
    // The handler may destroy this timer: keep what the call needs local.
    auto handler = TimerTicked;
    handler();
  }

  EventLoop& loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  EventLoop::TimerId pending_ = 0;
  std::int32_t interval_ = 0;
  bool deferred_ = false;  // a tick is waiting for the loop to be shallow
};

}  // namespace

std::unique_ptr<TickTimer> LoopTimerFactory::CreateTickTimer() {
  return std::make_unique<LoopTickTimer>(loop_);
}

}  // namespace tarnwick
