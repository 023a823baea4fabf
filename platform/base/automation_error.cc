/*
 * Builds the error that carries a failure's number and texts to a client, and turns whatever
 * exception is in flight into one.
 */
#include "platform/base/automation_error.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string_view>

namespace tarnwick {

// The base class copies description before the member moves from it, since bases are initialized
// first.
AutomationError::AutomationError(std::int32_t number, std::string source, std::string description,
                                 std::string help_file, std::uint32_t help_context)
    : std::runtime_error(description),
      number_(number),
      source_(std::move(source)),
      description_(std::move(description)),
      help_file_(std::move(help_file)),
      help_context_(help_context) {}

AutomationError::~AutomationError() = default;

std::string AutomationError::HexNumber() const {
  char buf[16];
  // The cast prints the number's bits: -2147418113 gives 0x8000FFFF.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(number_));
  return buf;
}

namespace {

// Bytes of an arbitrary message that are safe in any reply and log line.
std::string SafeText(std::string_view text) {
  constexpr std::size_t kMax = 300;
  std::string out;
  out.reserve(std::min(text.size(), kMax) + 3);
  for (const char c : text.substr(0, kMax)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (text.size() > kMax) out += "...";
  return out;
}

}  // namespace

AutomationError CurrentAutomationError(const std::string& source) {
  try {
    // With no exception being handled, this rethrow calls std::terminate. Handlers for derived
    // types must stay above std::exception, which would otherwise catch them first.
    throw;
  } catch (const AutomationError& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return AutomationError(hresult::kOutOfMemory, source, "Not enough memory to complete the operation.");
  } catch (const std::exception& e) {
    return AutomationError(hresult::kUnexpected, source, "Unexpected failure: " + SafeText(e.what()));
  } catch (...) {
    return AutomationError(hresult::kUnexpected, source, "Unexpected failure of an unknown kind.");
  }
}

}  // namespace tarnwick
