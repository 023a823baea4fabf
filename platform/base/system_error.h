// The automation error for a failed system call, by its errno value: one
// place that turns "no descriptor left" and "no memory" into errors that say
// so, whatever the call was (memfd_create, dup, open, socket, accept, or a
// library's open that failed for the same reason).
//
// Pure functions of their arguments, the process's descriptor limit and its
// budget (descriptor_budget.h); any thread.
#pragma once

#include <string>

#include "platform/base/automation_error.h"

namespace tarnwick {

// True for the errno values that mean no descriptor is left: the
// process's table is full (EMFILE) or the system's (ENFILE).
bool OutOfDescriptors(int error) noexcept;

// The error for `what` (the call that failed, e.g. "memfd_create") failing
// with errno value `error`, raised by `source`:
//  - EMFILE, ENFILE: 0x80070718 (a limit the process is at), its description
//    naming whose limit it is (the server's budget, or the client program's
//    own limit) and its size, so that the client knows what to release and
//    an administrator what to raise;
//  - ENOMEM: 0x8007000E;
//  - anything else: 0x80004005 with the system's text.
AutomationError SystemError(const std::string& source, const std::string& what, int error);

}  // namespace tarnwick
