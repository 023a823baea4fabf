// The client-side, static, read-only Recordset every data access hands out:
// Open runs the statement through its connection's Execute (every row is
// read then) and keeps the block; DetachConnection lets go of the
// connection. Also the one place that says "operation not allowed" for a
// closed or open connection and record set. Single-threaded.
#pragma once

#include <memory>

#include "platform/base/automation_error.h"
#include "platform/data/data_access.h"

namespace tarnwick {

std::shared_ptr<Recordset> NewClientRecordset();

// Throws 0x800A0E7D ("Operation is not allowed ...") with `what`, from the
// data-access layer's source.
[[noreturn]] void ThrowNotAllowed(const char* what);

// The error a database gives, its description cut to a readable length (on
// a UTF-8 boundary): messages may quote the statement, which holds the
// caller's names and filter at any length. Everything else unchanged.
AutomationError WithShortDescription(const AutomationError& e);

}  // namespace tarnwick
