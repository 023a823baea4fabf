#include "platform/base/automation_error.h"

#include <cstdio>

namespace tarnwick {

AutomationError::AutomationError(std::int32_t number, std::string source, std::string description,
                                 std::string help_file, std::uint32_t help_context)
    : std::runtime_error(description),
      number_(number),
      source_(std::move(source)),
      description_(std::move(description)),
      help_file_(std::move(help_file)),
      help_context_(help_context) {}

std::string AutomationError::HexNumber() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(number_));
  return buf;
}

}  // namespace tarnwick
