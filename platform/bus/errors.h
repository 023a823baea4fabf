// How an AutomationError crosses the bus. Every failure travels as a D-Bus
// error named Tarnwick.AutomationError whose body is
// (s description, i number, s source, s helpFile, u helpContext), the number
// as a signed 32-bit value, unchanged from where it arose.
//
// Errors of the bus itself (no such name, timeout, disconnect) are turned
// into AutomationErrors with the nearest automation number, the D-Bus error
// name as source and its message as description.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

#include "platform/base/automation_error.h"
#include "platform/bus/handles.h"

namespace tarnwick::bus {

inline constexpr const char* kAutomationErrorName = "Tarnwick.AutomationError";

// Numbers for failures that the bus itself reports.
namespace busresult {
// RPC_E_DISCONNECTED: the object invoked has disconnected from its clients.
inline constexpr std::int32_t kDisconnected = static_cast<std::int32_t>(0x80010108);
// RPC_S_SERVER_UNAVAILABLE
inline constexpr std::int32_t kServerUnavailable = static_cast<std::int32_t>(0x800706BA);
// HRESULT_FROM_WIN32(ERROR_TIMEOUT)
inline constexpr std::int32_t kTimeout = static_cast<std::int32_t>(0x800705B4);
// E_ACCESSDENIED
inline constexpr std::int32_t kAccessDenied = static_cast<std::int32_t>(0x80070005);
}  // namespace busresult

// Builds the error reply to `call`. Returns the reply, ready to send.
Message NewErrorReply(sd_bus_message* call, const AutomationError& error);
// The same, or an empty Message when even the error reply cannot be built
// (out of memory): for the places that must answer a call and cannot throw.
Message TryNewErrorReply(sd_bus_message* call, const AutomationError& error);

// Reads an error reply (any D-Bus error) into an AutomationError.
AutomationError ErrorFromReply(sd_bus_message* reply);

// An AutomationError for a failing sd-bus function (negative errno).
AutomationError ErrorFromErrno(int negative_errno, const char* what);

// Throws ErrorFromErrno when r < 0; returns r otherwise.
inline int Check(int r, const char* what) {
  if (r < 0) throw ErrorFromErrno(r, what);
  return r;
}

}  // namespace tarnwick::bus
