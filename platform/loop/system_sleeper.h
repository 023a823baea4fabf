// SystemSleeper: the real Sleeper, a blocking sleep of the calling thread.
// Stateless; any thread may use it.
#pragma once

#include "platform/loop/sleeper.h"

namespace tarnwick {

class SystemSleeper final : public Sleeper {
 public:
  void Sleep(std::int32_t milliseconds) override;
};

}  // namespace tarnwick
