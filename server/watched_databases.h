// WatchedDatabases: the server's one table of databases whose changes its
// lists follow (a list opts in with the connection-string keys of
// platform/data/watch_options.h). One watcher per database and way of
// watching (loader::ChangeWatcher), however many lists of however many
// objects and clients watch it; it starts with the first watched list and
// ends when the last one's Subscription goes (the list's object released or
// re-initialised, its client gone).
//
// A change does for each watched list what Refresh(name) does (the core's
// RefreshAfterChange, whose reload may take a result proven current): the
// list's refresh is posted to its object's apartment, where the object lives (a
// change never touches an object from another thread), and runs there:
// the list is marked, the object's timer armed, the next pass reloads it
// with DataSourceReady and Ready. A change during a pass marks it again for
// the next one.
//
// The first list of a database waits (at most kFirstLookLimit) for its
// watcher's first look before it is registered: its first load then comes
// after the baseline, and no change between the two goes unseen.
//
// Watchers count against max_watchers (TARNWICK_MAX_WATCHERS): a list that
// would need one more is refused. The log tells of a watcher that lost its
// database and of one that is back; Snapshot tells what is watched, how and
// when it last changed, naming each database only by its provider and a
// name that holds no secret (the SQLite file, the PostgreSQL host, port and
// database, the ODBC data source).
//
// Threading: every member is safe from any thread. One mutex guards the
// table; it is held while a refresh is posted (so that none is posted for
// a Subscription that has gone), never while a watcher is ended (its thread
// may be waiting for it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/watch_options.h"
#include "platform/loader/change_watcher.h"
#include "platform/log/logger.h"

namespace tarnwick::server {

class WatchedDatabases {
 public:
  struct Settings {
    std::string program;  // tarnwick-loader
    std::uint64_t memory_bytes = 0;
    std::uint64_t max_watchers = 64;
  };
  WatchedDatabases(Settings settings, Logger& log);
  WatchedDatabases(const WatchedDatabases&) = delete;
  WatchedDatabases& operator=(const WatchedDatabases&) = delete;
  ~WatchedDatabases();

  // Hands a task to the thread of the list's object; false once it is gone.
  using Post = std::function<bool(std::function<void()> task)>;

  // One watched list; unwatched when destroyed (any thread).
  class Subscription {
   public:
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class WatchedDatabases;
    Subscription(std::shared_ptr<WatchedDatabases> owner, std::string key, std::uint64_t id)
        : owner_(std::move(owner)), key_(std::move(key)), id_(id) {}
    std::shared_ptr<WatchedDatabases> owner_;
    std::string key_;
    std::uint64_t id_;
  };

  // Watches `connection`'s database (the string without the watch keys)
  // as `options` ask, for a list whose `refresh` is posted through `post` at
  // each change. Throws AutomationError: E_INVALIDARG for options the
  // database cannot have (a channel off PostgreSQL; no interval where no
  // change can be seen), the quota error past max_watchers.
  static std::unique_ptr<Subscription> Watch(const std::shared_ptr<WatchedDatabases>& self,
                                             const std::string& connection, const WatchOptions& options, Post post,
                                             std::function<void()> refresh);

  struct Status {
    std::string provider;
    std::string database;  // a name without secrets
    std::string how;       // "file events", "listen on channel x", "token every 10 s", "every 60 s"
    std::uint64_t lists = 0;
    std::uint64_t changes = 0;
    std::optional<std::chrono::system_clock::time_point> last_change;
    std::string problem;  // why it is not watching now; empty while it is
  };
  std::vector<Status> Snapshot() const;
  std::size_t size() const;

  // The default intervals where the string gives none.
  static constexpr std::chrono::seconds kSafetyInterval{30};  // SQLite's events, PostgreSQL's channel
  static constexpr std::chrono::seconds kPollInterval{10};    // PostgreSQL's token without a channel
  static constexpr std::chrono::seconds kFirstLookLimit{5};

 private:
  struct Target {
    Post post;
    std::function<void()> refresh;
  };
  struct Entry {
    std::uint64_t serial = 0;
    bool watching = false;  // its first look is done (or it failed): registrations go on
    Status status;
    std::map<std::uint64_t, Target> targets;
    std::unique_ptr<loader::ChangeWatcher> watcher;
  };

  void OnEvent(const std::string& key, std::uint64_t serial, const ChangeEvent& event);
  void Unwatch(const std::string& key, std::uint64_t id);

  const Settings settings_;
  Logger& log_;
  mutable std::mutex mutex_;
  std::condition_variable watching_;  // an entry's first look is done
  std::map<std::string, Entry> entries_;  // by database key and way of watching (never shown)
  std::uint64_t next_id_ = 1;
};

}  // namespace tarnwick::server
