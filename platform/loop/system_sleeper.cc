/*
 * Blocks the calling thread for the given milliseconds; zero or less returns at once.
 */
#include "platform/loop/system_sleeper.h"

#include <chrono>
#include <thread>

namespace tarnwick {

void SystemSleeper::Sleep(std::int32_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace tarnwick
