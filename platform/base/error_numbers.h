// Every error number Tarnwick produces, and every error source, in one
// list. Numbers are HRESULTs held as signed 32-bit values, which is how they
// travel on the bus and how automation clients compare them. A number never
// changes once a client can see it; add new ones here, never as a literal at
// the place of use.
//
// Each line says when the number is used. Numbers that a component passes
// through unchanged (a database's own error numbers) are not listed: they
// belong to that component.
//
// This file is also the public list: the build writes <tarnwick/errors.h>
// (tarnwick::errors, installed with the client library's headers) and the
// Python constants (tarnwick.errors) from it, a line per definition
// (cmake/TarnwickErrorsHeader.cmake). Keep each definition on one line, in
// the form of those below, with its comment above it.
//
// Constants only; no dependencies.
#pragma once

#include <cstdint>

namespace tarnwick {

// The source of each error: which part of Tarnwick raised it.
namespace source {
// An ADComboDB object itself and the server's dispatch layer. It is also the
// object's ProgID and thus the server's bus name.
inline constexpr const char* kCombo = "Tarnwick.ADComboDB";
// The one error an ADComboDB raises with a source of its own: the ComboList
// timeout (hresult::kComboListTimeout), source and text fixed by the contract.
inline constexpr const char* kComboListTimeout = "Vellorin";
// The data-access layer: connection strings, provider choice, operations on
// a closed connection or record set.
inline constexpr const char* kDataAccess = "Tarnwick.ADODB";
// The drivers, each for the errors of its database.
inline constexpr const char* kSQLite = "Tarnwick.SQLite";
inline constexpr const char* kPostgreSQL = "Tarnwick.PostgreSQL";
inline constexpr const char* kODBC = "Tarnwick.ODBC";
// The record-set block and its cursor, in the server and in the clients.
inline constexpr const char* kRecordset = "Tarnwick.Recordset";
// The bus, the direct socket and the shared memory files, either side.
inline constexpr const char* kBus = "Tarnwick.Bus";
// The client libraries themselves (a reply they cannot use, a wrong thread).
inline constexpr const char* kClient = "Tarnwick.Client";
// The server process outside any object (start-up, signals).
inline constexpr const char* kServer = "Tarnwick.Server";
// Registering the server with the bus.
inline constexpr const char* kRegistration = "Tarnwick.Registration";
// The event loop.
inline constexpr const char* kLoop = "Tarnwick.Loop";
// A Python event handler's exception, as the Python binding answers the
// server's event call with it.
inline constexpr const char* kPython = "Python";
}  // namespace source

inline constexpr const char* kComboSource = source::kCombo;

namespace hresult {

namespace detail {
constexpr std::int32_t Number(std::uint32_t bits) { return static_cast<std::int32_t>(bits); }
}  // namespace detail

// -- General ---------------------------------------------------------------
// E_UNEXPECTED: a state the code did not expect (a malformed reply, an object
// already released, an exception that was not an AutomationError).
inline constexpr std::int32_t kUnexpected = detail::Number(0x8000FFFF);
// E_FAIL: a system call or library failed for a reason with no closer number.
inline constexpr std::int32_t kFail = detail::Number(0x80004005);
// E_INVALIDARG: an argument the callee cannot use (bad signature on the bus,
// empty connection string, a file that is not sealed).
inline constexpr std::int32_t kInvalidArg = detail::Number(0x80070057);
// E_OUTOFMEMORY: an allocation failed (sd-bus reported ENOMEM).
inline constexpr std::int32_t kOutOfMemory = detail::Number(0x8007000E);
// HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA): a client reached one of the
// server's per-client limits (objects, lists, unread answers carrying
// descriptors), or the server is at a limit of its own (clients, pending
// handshakes, descriptors). The description names the limit; the call may
// succeed once the client has released, or read, what it holds.
inline constexpr std::int32_t kQuotaExceeded = detail::Number(0x80070718);
// E_ACCESSDENIED: a caller that is not the object's owner, a caller without a
// bus name, or a direct server running under another user.
inline constexpr std::int32_t kAccessDenied = detail::Number(0x80070005);

// -- Data access (OLE DB / ADO numbers) -------------------------------------
// DB_E_ERRORSINCOMMAND: the statement failed, or is not a single statement.
inline constexpr std::int32_t kStatementError = detail::Number(0x80040E14);
// DB_SEC_E_PERMISSIONDENIED: the statement uses something the provider does
// not allow a list to do (a write, a PRAGMA, ATTACH, a function outside the
// SQLite driver's safe list).
inline constexpr std::int32_t kPermissionDenied = detail::Number(0x80040E09);
// DB_E_ABORTLIMITREACHED: a list's query ran past its time limit (the
// connection string's Command Timeout, 30 s by default), or a database did
// not answer within it; the description says "query timeout".
inline constexpr std::int32_t kQueryTimeout = detail::Number(0x80040E31);
// DB_E_CANCELED: a running load was stopped: its client went away or the
// server is shutting down.
inline constexpr std::int32_t kCancelled = detail::Number(0x80040E4E);
// DB_E_NOTABLE: the statement names a table that does not exist.
inline constexpr std::int32_t kNoSuchTable = detail::Number(0x80040E37);
// DB_SEC_E_AUTH_FAILED: the database refused the login.
inline constexpr std::int32_t kLoginFailed = detail::Number(0x80040E4D);
// adErrIllegalOperation: "Operation is not allowed in this context", a closed
// or missing connection or record set.
inline constexpr std::int32_t kNotAllowed = detail::Number(0x800A0E7D);
// adErrObjectClosed: "Operation is not allowed when the object is closed",
// a record set used after it was closed.
inline constexpr std::int32_t kObjectClosed = detail::Number(0x800A0E78);
// adErrNoCurrentRecord: a record-set cursor read at BOF or EOF.
inline constexpr std::int32_t kNoCurrentRecord = detail::Number(0x800A0BCD);
// adErrItemNotFound: a record-set field asked for by an unknown name or index.
inline constexpr std::int32_t kNoSuchField = detail::Number(0x800A0CC1);

// -- ADComboDB -----------------------------------------------------------------
// ComboList gave up waiting for a load: 0x80040000 + 5000.
inline constexpr std::int32_t kComboListTimeout = detail::Number(0x80041388);
// CONNECT_E_NOCONNECTION: Unadvise of a cookie no sink is attached under.
inline constexpr std::int32_t kNoConnection = detail::Number(0x80040200);
// CONNECT_E_ADVISELIMIT: Advise on an object that has as many sinks as the
// server allows (TARNWICK_MAX_SINKS).
inline constexpr std::int32_t kAdviseLimit = detail::Number(0x80040201);

// -- Bus -------------------------------------------------------------------------
// RPC_E_DISCONNECTED: the object invoked is gone (released, or its path never
// existed), or the connection to it was lost.
inline constexpr std::int32_t kDisconnected = detail::Number(0x80010108);
// RPC_S_SERVER_UNAVAILABLE: the server cannot be started or reached.
inline constexpr std::int32_t kServerUnavailable = detail::Number(0x800706BA);
// HRESULT_FROM_WIN32(ERROR_TIMEOUT): no reply within the call's timeout.
inline constexpr std::int32_t kTimeout = detail::Number(0x800705B4);
// RPC_E_SERVERCALL_RETRYLATER: a ComboList that would start a load (which
// waits on sinks) while the server is already EventLoop::kMaxNesting nested
// waits deep; it may be retried once the sinks awaited have answered.
inline constexpr std::int32_t kNestedTooDeep = detail::Number(0x8001010A);
// RPC_E_WRONG_THREAD: a client call made from a thread other than the one
// inside a call of the same session (the client libraries are not
// thread-safe; the Python module refuses rather than corrupt the connection).
inline constexpr std::int32_t kWrongThread = detail::Number(0x8001010E);

// -- Late binding (Tarnwick.Dispatch) --------------------------------------------
// DISP_E_MEMBERNOTFOUND: no member with that DISPID or name on the interface,
// or not for these invocation flags.
inline constexpr std::int32_t kMemberNotFound = detail::Number(0x80020003);
// DISP_E_PARAMNOTFOUND: a named argument's position is out of range or given twice.
inline constexpr std::int32_t kParamNotFound = detail::Number(0x80020004);
// DISP_E_TYPEMISMATCH: an argument cannot be converted to its parameter's type.
inline constexpr std::int32_t kTypeMismatch = detail::Number(0x80020005);
// DISP_E_UNKNOWNNAME: GetIDsOfNames was asked for a name it does not know.
inline constexpr std::int32_t kUnknownName = detail::Number(0x80020006);
// DISP_E_OVERFLOW: a number does not fit its 32-bit parameter.
inline constexpr std::int32_t kOverflow = detail::Number(0x8002000A);
// DISP_E_BADPARAMCOUNT: more arguments than parameters.
inline constexpr std::int32_t kBadParamCount = detail::Number(0x8002000E);
// DISP_E_PARAMNOTOPTIONAL: a required parameter was left out.
inline constexpr std::int32_t kParamNotOptional = detail::Number(0x8002000F);

}  // namespace hresult
}  // namespace tarnwick
