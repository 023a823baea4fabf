// ChangeWatcher: the server's side of watching one database for changes.
// Its own thread starts a watching loader (tarnwick-loader --watch, where
// the drivers run: watch_service.h), sends it what to watch and hands each
// event it reports to `on_event`, on that thread. Databases whose changes
// cannot be seen (kInterval: ODBC) need no loader: the thread reports a
// change at each interval.
//
// Changes are passed on at most once per kSpacing: the first at once, those
// that follow within the spacing as one at its end. A load pass that a
// change starts (100 ms after it) therefore never has its timer pushed back
// by the next change, and a burst costs one reload per pass.
//
// A loader that ends (killed, crashed) is reported as kLost and started
// again with back-off (100 ms, doubling to 5 s); once it watches again
// (kWatching), kRegained, since a change may have been missed meanwhile.
// Without a loader (kInterval) kWatching comes at once.
//
// Ownership: the destructor stops the thread and ends the loader (the
// loader's parent-death signal follows the thread, which lives as long as
// the watcher). `on_event` must not destroy the watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "platform/data/change_source.h"
#include "platform/ipc/unique_fd.h"

namespace tarnwick::loader {

class ChangeWatcher {
 public:
  enum class How {
    kFileEvents,  // SQLite: the folder's events, and the token at the interval
    kListen,      // PostgreSQL: LISTEN on a channel
    kPollToken,   // PostgreSQL without a channel: the token at the interval
    kInterval,    // nothing to see: every interval is a change
  };
  struct Spec {
    How how = How::kInterval;
    std::string connection;  // without the watch keys; never shown
    std::string channel;
    std::chrono::milliseconds interval{};
  };
  using OnEvent = std::function<void(const ChangeEvent&)>;
  static constexpr std::chrono::milliseconds kSpacing{250};

  // `program`: tarnwick-loader; `memory_bytes` its RLIMIT_AS growth.
  ChangeWatcher(std::string program, std::uint64_t memory_bytes, Spec spec, OnEvent on_event);
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;
  ~ChangeWatcher();

 private:
  void Main();
  void EveryInterval();
  // Waits up to `timeout` for the stop; true once stopped.
  bool Stopped(std::chrono::milliseconds timeout) const;

  const std::string program_;
  const std::uint64_t memory_bytes_;
  const Spec spec_;
  const OnEvent on_event_;
  bus::UniqueFd stop_;
  std::thread thread_;  // last
};

}  // namespace tarnwick::loader
