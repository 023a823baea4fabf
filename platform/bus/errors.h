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
#include "platform/protocol/protocol.h"

namespace tarnwick::bus {

inline constexpr const char* kAutomationErrorName = protocol::kAutomationErrorName;

// Builds the error reply to `call`. Returns the reply, ready to send. Its
// texts are made valid UTF-8 first (ValidUtf8), whatever the error holds.
Message NewErrorReply(sd_bus_message* call, const AutomationError& error);
// The same; when that reply cannot be built, a plain one with the same
// number and a fixed text; an empty Message only when not even that can be
// built (out of memory): for the places that must answer a call and cannot
// throw.
Message TryNewErrorReply(sd_bus_message* call, const AutomationError& error);

// Answers `call` with what `run` returns (its method return), or with the
// error reply of what it throws: an AutomationError unchanged, any other
// exception as CurrentAutomationError makes it from `source` (out of memory
// 0x8007000E, anything else E_UNEXPECTED). The one place where a failure of a call's handler becomes its error reply.
// Returns an empty Message only when even the error reply cannot be built.
template <class Run>
Message ReplyOrError(sd_bus_message* call, const char* source, Run&& run) {
  try {
    return run();
  } catch (...) {
    // Out of memory, a system or logic error: still an automation error
    // for the caller, never an exception out of the loop.
    try {
      return TryNewErrorReply(call, CurrentAutomationError(source));
    } catch (...) {
      return {};  // not even room for the error reply: the caller's timeout tells it
    }
  }
}

// Reads an error reply (any D-Bus error) into an AutomationError.
AutomationError ErrorFromReply(sd_bus_message* reply);

// An AutomationError for a failing sd-bus function (negative errno); no
// descriptor left is told as SystemError tells it.
AutomationError ErrorFromErrno(int negative_errno, const char* what);

// Throws ErrorFromErrno when r < 0; returns r otherwise.
inline int Check(int r, const char* what) {
  if (r < 0) throw ErrorFromErrno(r, what);
  return r;
}

}  // namespace tarnwick::bus
