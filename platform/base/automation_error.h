// The one error type of Tarnwick. An AutomationError carries the five fields
// that automation clients expect (number, source, description, help file,
// help context) from the place where a failure arises to the client,
// unchanged: no layer catches one to rewrite it.
//
// Descriptions never contain a connection string or a password; code that
// builds one from outside input keeps to that.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/base/error_numbers.h"

namespace tarnwick {

// The 16-bit automation Boolean: True is -1 (all bits set), False is 0.
using AutomationBool = std::int16_t;
inline constexpr AutomationBool kTrue = -1;
inline constexpr AutomationBool kFalse = 0;

// The error numbers (namespace hresult) are listed in platform/base/error_numbers.h.

class AutomationError : public std::runtime_error {
 public:
  AutomationError(std::int32_t number, std::string source, std::string description,
                  std::string help_file = {}, std::uint32_t help_context = 0);

  std::int32_t number() const noexcept { return number_; }
  const std::string& source() const noexcept { return source_; }
  const std::string& description() const noexcept { return description_; }
  const std::string& help_file() const noexcept { return help_file_; }
  std::uint32_t help_context() const noexcept { return help_context_; }

  // "0x80040E14" style rendering of the number.
  std::string HexNumber() const;

 private:
  std::int32_t number_;
  std::string source_;
  std::string description_;
  std::string help_file_;
  std::uint32_t help_context_;
};

// The automation error for the exception being handled: call it only inside
// a catch block, at a boundary that nothing may cross (the loop's entries
// into the core and the server). An AutomationError passes unchanged;
// std::bad_alloc becomes E_OUTOFMEMORY; any other exception E_UNEXPECTED,
// its what() text kept as printable ASCII of bounded length, since it may
// hold anything. Throws only std::bad_alloc, when even that cannot be built.
AutomationError CurrentAutomationError(const std::string& source);

}  // namespace tarnwick
