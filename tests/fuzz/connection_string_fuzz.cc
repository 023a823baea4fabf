// Fuzzes the connection-string parser: any text either parses or fails with
// an AutomationError, and what parses formats back to text that parses to
// the same pairs.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/automation_error.h"
#include "platform/data/connection_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnwick::ConnectionString parsed;
  try {
    parsed = tarnwick::ConnectionString::Parse(text);
  } catch (const tarnwick::AutomationError&) {
    return 0;
  }
  const std::string formatted = parsed.Format();
  tarnwick::ConnectionString again;
  try {
    again = tarnwick::ConnectionString::Parse(formatted);
  } catch (const tarnwick::AutomationError&) {
    std::abort();  // Format wrote text its own parser refuses
  }
  if (again.pairs() != parsed.pairs()) std::abort();
  return 0;
}
