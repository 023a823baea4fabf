// How long a list's query may run, and the ways to stop one early.
//
// Every query runs under a time limit: the connection string's
// "Command Timeout" (whole seconds, 1 to 3600), 30 s when not given. A load
// past its limit fails with 0x80040E31 ("query timeout"). A query also stops
// when its connection is interrupted (a client that went away: any thread may
// call QueryInterrupt::Interrupt) or when the whole process stops its queries
// (SIGTERM: StopAllQueries is async-signal-safe); such a load fails with
// 0x80040E4E.
//
// Drivers hold a QueryClock while a statement runs and check it where they
// can wait (SQLite's progress handler, libpq's socket waits, ODBC's fetch
// loop); each also registers a "kick" that stops a running call at once
// (sqlite3_interrupt, PQcancel, SQLCancel).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/automation_error.h"
#include "platform/data/connection_string.h"

namespace tarnwick {

inline constexpr std::chrono::seconds kDefaultQueryTimeout{30};
inline constexpr std::chrono::seconds kMaxQueryTimeout{3600};
inline constexpr const char* kQueryTimeoutKey = "Command Timeout";

// The query time limit a connection string asks for; the default when it
// names none. Throws kInvalidArg for a value that is not whole seconds
// within 1..3600 (naming the key only when it does not follow a password).
std::chrono::seconds QueryTimeoutOf(const ConnectionString& parsed);

// Process-wide: every running query stops and every later one fails at once.
// Async-signal-safe (one lock-free atomic store), for a SIGTERM handler.
void StopAllQueries() noexcept;
bool AllQueriesStopped() noexcept;

// One connection's interrupt, shared by the thread that runs its queries and
// any thread that wants them stopped. Once interrupted it stays so: every
// later query on the connection fails too (its load is being abandoned).
class QueryInterrupt {
 public:
  // Any thread. Marks the connection interrupted and runs the driver's kick,
  // if one is set, under the lock that SetKick takes.
  void Interrupt();
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
  // The running thread: what stops the driver's current call (null to
  // clear). Cleared before the handle it uses is freed.
  void SetKick(std::function<void()> kick);

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::function<void()> kick_;
};

// The limits one session runs its queries under.
struct QueryLimits {
  std::chrono::milliseconds timeout = kDefaultQueryTimeout;
  std::shared_ptr<QueryInterrupt> interrupt = std::make_shared<QueryInterrupt>();
};

// One statement's run: its deadline and what may stop it. Copyable, cheap.
class QueryClock {
 public:
  enum class Stop { kNone, kTimedOut, kInterrupted, kShuttingDown };

  QueryClock(const QueryLimits& limits, std::chrono::milliseconds grace = {});
  // Why the statement must stop now, if it must.
  Stop Check() const;
  // What is left before the deadline (zero once past).
  std::chrono::milliseconds Left() const;
  // Throws the error for Check()'s answer; returns when it is kNone.
  void ThrowIfStopped(const char* source) const;
  // The error for a stop reason other than kNone.
  AutomationError Error(Stop why, const char* source) const;
  const QueryLimits& limits() const { return limits_; }

 private:
  QueryLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tarnwick
