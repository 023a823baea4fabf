// WatchOptions: what a list's connection string asks of the server beyond
// the database itself: that the list follow its database.
//
//   Refresh On Change=Yes   the list is reloaded when its database changes
//   Refresh Interval=N      seconds: how often the change is looked for
//                           where no change can be seen as it happens (and
//                           the safety net where it can); given alone, it
//                           opts the list in too
//   Notify Channel=name     PostgreSQL: a channel to LISTEN on
//
// These keys are the server's, never a driver's: SplitWatchOptions takes
// them out of the text, leaving every other byte as it was, so a watched
// list and an unwatched one of the same database share loaders and reads,
// and ODBC (which hands unknown keys to its driver) never sees them.
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

struct WatchOptions {
  bool on_change = false;
  std::optional<std::chrono::seconds> interval;
  std::string channel;  // empty: none
  // Whether the list is watched at all.
  bool watched() const { return on_change || interval.has_value(); }
};

inline constexpr std::chrono::seconds kMaxRefreshInterval{24 * 3600};
// A channel is an identifier: PostgreSQL keeps 63 bytes of one.
inline constexpr std::size_t kMaxChannelBytes = 63;

struct WatchSplit {
  WatchOptions options;
  std::string connection;  // the string without the keys above
};

// A string that does not parse is returned as it is, unwatched (its driver
// refuses it when the list loads). Throws AutomationError E_INVALIDARG for
// a value of these keys that cannot be used (a yes/no that is neither, an interval that is not a whole number
// of seconds from 1 to a day, an empty or too long channel), naming the key,
// never quoting the text.
WatchSplit SplitWatchOptions(std::string_view connection_string);

}  // namespace tarnwick
