/*
 * Decides how long a statement may run and whether it must stop now. A QueryClock fixes its
 * deadline when built, then polls the process-wide flag, the connection's interrupt and the time;
 * drivers turn the answer into an error through ThrowIfStopped. The kick complements this polling
 * by breaking into a driver call that is still blocked.
 */
#include "platform/data/query_limits.h"

#include <charconv>

namespace tarnwick {
namespace {

constexpr const char* kSource = source::kDataAccess;

// Relaxed order is enough, since the flag publishes no other data. Nothing here sets it back to
// false.
std::atomic<bool> g_stop_all{false};
static_assert(std::atomic<bool>::is_always_lock_free, "StopAllQueries must be async-signal-safe");

}  // namespace

std::chrono::seconds QueryTimeoutOf(const ConnectionString& parsed) {
  const auto value = parsed.Get(kQueryTimeoutKey);
  if (!value) return kDefaultQueryTimeout;
  long long seconds = 0;
  const char* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, seconds);
  // The digits must fill the whole value: "30s" stops short of the end, while "0" and "3601" parse
  // but fall outside the range.
  if (ec == std::errc() && ptr == end && !value->empty() && seconds >= 1 && seconds <= kMaxQueryTimeout.count())
    return std::chrono::seconds(seconds);
  if (parsed.FollowsPassword(kQueryTimeoutKey))
    throw AutomationError(hresult::kInvalidArg, kSource,
                          "The connection string holds a key after the password with a value that cannot be used "
                          "(quote a password that holds ';' or '=').");
  throw AutomationError(hresult::kInvalidArg, kSource,
                        std::string("The connection string's ") + kQueryTimeoutKey +
                            " must be whole seconds from 1 to " + std::to_string(kMaxQueryTimeout.count()) + ".");
}

void StopAllQueries() noexcept { g_stop_all.store(true, std::memory_order_relaxed); }
bool AllQueriesStopped() noexcept { return g_stop_all.load(std::memory_order_relaxed); }

void QueryInterrupt::Interrupt() {
  // Set before the kick, so a driver call the kick breaks off finds the reason in Check. A kick
  // installed after this point is not run, so a driver must check its clock again after SetKick.
  requested_.store(true, std::memory_order_relaxed);
  const std::lock_guard lock(mutex_);
  // Run under the lock, so SetKick(nullptr) cannot return while a kick is still using the driver's
  // handle. A kick must not call back into this object, or it deadlocks.
  if (kick_) kick_();
}

void QueryInterrupt::SetKick(std::function<void()> kick) {
  const std::lock_guard lock(mutex_);
  kick_ = std::move(kick);
}

QueryClock::QueryClock(const QueryLimits& limits, std::chrono::milliseconds grace)
    : limits_(limits), deadline_(std::chrono::steady_clock::now() + limits.timeout + grace) {}

QueryClock::Stop QueryClock::Check() const {
  // The order picks the reason reported: an interrupted statement that is also past its deadline
  // counts as cancelled, not timed out.
  if (AllQueriesStopped()) return Stop::kShuttingDown;
  if (limits_.interrupt && limits_.interrupt->requested()) return Stop::kInterrupted;
  if (std::chrono::steady_clock::now() >= deadline_) return Stop::kTimedOut;
  return Stop::kNone;
}

std::chrono::milliseconds QueryClock::Left() const {
  // Rounded up, so 0.2 ms left gives 1 ms and a caller does not see zero before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds::zero());
}

void QueryClock::ThrowIfStopped(const char* source) const {
  if (const Stop why = Check(); why != Stop::kNone) throw Error(why, source);
}

AutomationError QueryClock::Error(Stop why, const char* source) const {
  switch (why) {
    case Stop::kTimedOut: {
      // The message gives the limit without the grace: 30 s with 2 s of grace stops at 32 s but
      // reports 30.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.timeout).count();
      return AutomationError(hresult::kQueryTimeout, source,
                             "query timeout: the list's query did not finish within its limit of " +
                                 std::to_string(seconds) + " s (" + kQueryTimeoutKey + " in the connection string).");
    }
    case Stop::kInterrupted:
      return AutomationError(hresult::kCancelled, source, "The load was cancelled: its client went away.");
    case Stop::kShuttingDown:
      return AutomationError(hresult::kCancelled, source, "The load was cancelled: the server is shutting down.");
    case Stop::kNone:
      break;
  }
  return AutomationError(hresult::kUnexpected, source, "A query was stopped for no reason.");
}

}  // namespace tarnwick
