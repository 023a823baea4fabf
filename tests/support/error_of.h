// ErrorOf: the AutomationError that a piece of test code throws, for tests
// that check a refusal's number and description. Header only (any test
// target that links the base layer).
#pragma once

#include <functional>
#include <optional>

#include "platform/base/automation_error.h"

namespace tarnwick::testing {

// Runs `f` and returns the AutomationError it throws (nullopt if none);
// any other exception passes on, failing the test.
inline std::optional<AutomationError> ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const AutomationError& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace tarnwick::testing
