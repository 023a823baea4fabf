// Sleeper: the plain blocking wait of the calling thread. It serves no
// events while it sleeps; that is its point. Tests substitute a fake that
// records each sleep and returns at once; the real one is
// SystemSleeper (system_sleeper.h).
#pragma once

#include <cstdint>

namespace tarnwick {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(std::int32_t milliseconds) = 0;
};

}  // namespace tarnwick
