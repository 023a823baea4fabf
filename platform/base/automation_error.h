// The one error type of Tarnwick, AutomationError (<tarnwick/automation_error.h>,
// the same class the client library's users catch), carries the five fields
// that automation clients expect from the place where a failure arises to
// the client, unchanged: no layer catches one to rewrite it. Code that
// builds a description from outside input keeps connection strings and
// passwords out of it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error_numbers.h"
#include "tarnwick/automation_error.h"

namespace tarnwick {

// The 16-bit automation Boolean: True is -1 (all bits set), False is 0.
using AutomationBool = std::int16_t;
inline constexpr AutomationBool kTrue = -1;
inline constexpr AutomationBool kFalse = 0;

// The error numbers (namespace hresult) are listed in platform/base/error_numbers.h.

// The automation error for the exception being handled: call it only inside
// a catch block, at a boundary that nothing may cross (the loop's entries
// into the core and the server). An AutomationError passes unchanged;
// std::bad_alloc becomes E_OUTOFMEMORY; any other exception E_UNEXPECTED,
// its what() text kept as printable ASCII of bounded length, since it may
// hold anything. Throws only std::bad_alloc, when even that cannot be built.
AutomationError CurrentAutomationError(const std::string& source);

}  // namespace tarnwick
