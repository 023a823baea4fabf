// ChangeSource: how a loader process sees that a database has changed, for
// the lists that follow their database (watch_options.h). A source belongs
// to one database; its provider's driver makes it (ChangeSources) and the
// loader's watch loop (platform/loader/watch_service.h) waits on its
// descriptor and calls Check.
//
// A source never throws out of Check: what goes wrong becomes an event
// (kLost, with the reason: never the connection string or a password), and
// the source tries again after its back-off. Once it is back it reports
// kRegained: a change may have been missed meanwhile, so the server treats
// that as a change.
//
// Single-threaded: the loader's watch loop is its only user.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ascii_case.h"
#include "platform/data/connection_string.h"
#include "platform/data/driver.h"

namespace tarnwick {

struct ChangeEvent {
  // kWatching: the first look is done; every change committed from now on
  // is seen (the watching loader's, once, after its source's first Check).
  enum class Kind : std::uint8_t { kChanged = 1, kLost = 2, kRegained = 3, kWatching = 4 };
  Kind kind = Kind::kChanged;
  std::string text;  // kLost: why
};

// What the server asks of a source.
struct WatchSpec {
  std::string channel;                  // PostgreSQL: LISTEN on it; empty: none
  std::chrono::milliseconds interval{};  // how often the token is read without a wake-up
};

class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  // The descriptor that becomes readable when something may have changed;
  // -1 while there is none (lost, or nothing to wait on).
  virtual int fd() const = 0;
  // The longest wait before the next Check.
  virtual std::chrono::milliseconds wait() const = 0;
  // After fd() became readable (`woken`) or wait() passed. Never throws.
  virtual std::vector<ChangeEvent> Check(bool woken) = 0;
};

// A delay that doubles from `first` to `most` while something keeps failing.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds most) : first_(first), most_(most), next_(first) {}
  std::chrono::milliseconds Next() {
    const auto now = next_;
    next_ = std::min(most_, next_ * 2);
    return now;
  }
  void Reset() { next_ = first_; }

 private:
  std::chrono::milliseconds first_, most_, next_;
};

// Opens a driver session on the watched database (its provider's own),
// whose ChangeToken a source reads.
using TokenSessionOpener = std::function<std::unique_ptr<DriverSession>()>;

// The change token read on one held session: a different token is a change.
// A failure to read it loses the session (kLost once, then back-off and a
// new session; kRegained once a token is read again).
class TokenPoll {
 public:
  explicit TokenPoll(TokenSessionOpener open);
  // Reads the token now and adds what it shows to `events`.
  void Look(std::vector<ChangeEvent>& events);
  bool lost() const { return lost_; }
  std::chrono::milliseconds lost_wait() const { return lost_wait_; }

 private:
  TokenSessionOpener open_;
  std::unique_ptr<DriverSession> session_;
  std::optional<std::string> token_;
  bool seen_ = false;
  bool lost_ = false;
  Backoff backoff_{std::chrono::milliseconds(100), std::chrono::seconds(5)};
  std::chrono::milliseconds lost_wait_{};
};

// A source that has nothing to wait on: the token at every interval.
class TokenPollSource final : public ChangeSource {
 public:
  TokenPollSource(TokenSessionOpener open, std::chrono::milliseconds interval) : poll_(std::move(open)), interval_(interval) {}
  int fd() const override { return -1; }
  std::chrono::milliseconds wait() const override { return poll_.lost() ? poll_.lost_wait() : interval_; }
  std::vector<ChangeEvent> Check(bool) override {
    std::vector<ChangeEvent> events;
    poll_.Look(events);
    return events;
  }

 private:
  TokenPoll poll_;
  std::chrono::milliseconds interval_;
};

// Makes a source from a connection string whose provider chose it; `raw`
// and `parsed` as a DriverFactory gets them.
using ChangeSourceFactory = std::function<std::unique_ptr<ChangeSource>(
    std::string_view raw, const ConnectionString& parsed, const WatchSpec& spec, TokenSessionOpener open)>;

class ChangeSources {
 public:
  void Register(std::string provider, ChangeSourceFactory factory) { factories_[std::move(provider)] = std::move(factory); }
  // The source for `connection_string`'s database, its token sessions
  // opened through `providers`; throws AutomationError for a string that
  // names no provider, or one that cannot be watched.
  std::unique_ptr<ChangeSource> Open(std::string_view connection_string, const WatchSpec& spec,
                                     const ProviderRegistry& providers) const;

 private:
  std::map<std::string, ChangeSourceFactory, LessIgnoreCase> factories_;
};

}  // namespace tarnwick
