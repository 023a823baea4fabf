// LoaderPool: the server's database loader processes, a few per database,
// shared by every apartment (every client) of the server.
//
// A database is a key: the provider and its connection string as parsed
// (credentials included, so two logins never share a loader). The key is
// never logged or shown. A loader is leased for one operation (a login or
// one list's statement) and comes back to the pool afterwards, connected,
// so that the next list of the same database, in any pass of any object of
// any client, pays neither a process start nor a login. A loader whose
// operation failed, timed out or was cancelled is ended instead, and the
// next lease gets a fresh one.
//
// Bounds: at most `per_database` loaders per key and `total` in all (busy
// and idle). A lease asked for at a bound waits for a loader of its key to
// come back, ends an idle loader of another key to make room, or gives up
// at its deadline. Idle loaders end after `idle_limit`.
//
// Threads and locking: every member is safe from any thread. One mutex
// guards the pool's books (idle loaders by key, the counts); it is never
// held while a loader is started, called or ended. Loaders are started,
// and idle ones ended, on the pool's own thread, which lives as long as the
// pool: a loader's parent-death signal follows the thread that started it,
// so a loader never outlives the server, and never dies with an apartment.
//
// Stopping: StopAllLoads (async-signal-safe, for SIGTERM) makes the stop
// descriptor readable for good; every call waiting on a loader then kills
// it and fails, and no new lease is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/loader/loader_process.h"
#include "platform/loader/finished_results.h"
#include "platform/loader/shared_reads.h"
#include "platform/records/record_block_builder.h"

namespace tarnwick::loader {

struct LoaderSettings {
  // The tarnwick-loader executable.
  std::string program;
  std::size_t per_database = 4;
  std::size_t total = 64;
  std::chrono::milliseconds idle_limit{5000};
  // How far a loader's address space may grow beyond what it has when it
  // starts (RLIMIT_AS, set by the loader on itself before any driver runs).
  std::uint64_t memory_bytes = 4ull << 30;
  // The bounds of one list's block, kept by the loader while it reads.
  BlockLimits block{};
  // How long the server polls for a reply, and a loader for the next
  // request, before sleeping (0 on a single CPU, where it would only take
  // the other side's time).
  std::chrono::microseconds spin{200};
  // Whether requests for the same list while its read waits for a loader
  // share that read (shared_reads.h); off only to measure what it saves.
  bool share_reads = true;
  // How many bytes of finished results are kept for reuse (finished_results.h).
  std::size_t kept_result_bytes = std::size_t{64} << 20;
};

// Async-signal-safe: every load stops at once, and none starts.
void StopAllLoads() noexcept;
bool AllLoadsStopped() noexcept;
// Readable once StopAllLoads has been called (never read from, never
// closed); made by the first pool, before any signal handler may need it.
int StopLoadsFd();

class LoaderPool : public std::enable_shared_from_this<LoaderPool> {
 public:
  explicit LoaderPool(LoaderSettings settings);
  LoaderPool(const LoaderPool&) = delete;
  LoaderPool& operator=(const LoaderPool&) = delete;
  // Ends every idle loader. Leases hold the pool, so none is outstanding.
  ~LoaderPool();

  // One loader, held by one caller; back to the pool when Keep was called,
  // ended otherwise.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    explicit operator bool() const { return loader_ != nullptr; }
    LoaderProcess& operator*() const { return *loader_; }
    LoaderProcess* operator->() const { return loader_.get(); }
    // The loader is in a good state: the pool may lend it again.
    void Keep() { keep_ = true; }

   private:
    friend class LoaderPool;
    void Return();
    std::shared_ptr<LoaderPool> pool_;
    std::string key_;
    std::unique_ptr<LoaderProcess> loader_;
    bool keep_ = false;
  };

  // A loader for `key`: an idle one of that key, else a new one within the
  // bounds. Waits at a bound until `deadline`; returns an empty lease at the
  // deadline, once `cancelled()` is true (checked every 100 ms at most) or
  // once all loads are stopped. Throws AutomationError when a loader cannot
  // be started. The idle loader whose pid is `prefer` (not 0), if there is
  // one, is the one lent (a session it holds is wanted).
  Lease Acquire(const std::string& key, std::chrono::steady_clock::time_point deadline,
                const std::function<bool()>& cancelled, pid_t prefer = 0);

  // Loaders alive (busy, idle and starting), for tests and status.
  std::size_t size() const;
  const LoaderSettings& settings() const { return settings_; }
  // The reads of lists waiting for a loader, shared by every caller of the
  // pool (shared_reads.h).
  SharedReads& reads() { return reads_; }
  // The finished results kept for later requests (finished_results.h).
  FinishedResults& results() { return results_; }

 private:
  struct Idle {
    std::unique_ptr<LoaderProcess> loader;
    std::chrono::steady_clock::time_point since;
  };
  struct Database {
    std::size_t count = 0;    // busy, idle and starting
    std::vector<Idle> idle;   // the most recently used last
  };
  struct StartRequest {
    std::unique_ptr<LoaderProcess> loader;
    std::exception_ptr error;
    bool done = false;
  };

  std::unique_ptr<LoaderProcess> StartLoader();
  void Give(const std::string& key, std::unique_ptr<LoaderProcess> loader, bool keep);
  void Forget(const std::string& key);  // one count less; under mutex_
  void Main();

  const LoaderSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable returned_;     // a loader came back or a count went down
  std::condition_variable work_;         // the pool's thread: a start asked for, or the end
  // When the pool's thread wakes by itself (max: only when told; min: it is
  // awake, and looks at the idle loaders before it sleeps again).
  std::chrono::steady_clock::time_point pool_thread_wakes_ = std::chrono::steady_clock::time_point::min();
  std::map<std::string, Database> databases_;
  std::size_t total_ = 0;
  std::size_t waiting_ = 0;              // callers waiting in Acquire
  std::deque<StartRequest*> starts_;     // waiting for the pool's thread
  std::condition_variable started_;
  std::vector<std::unique_ptr<LoaderProcess>> to_end_;  // ended by the pool's thread
  bool ending_ = false;
  SharedReads reads_;
  FinishedResults results_{settings_.kept_result_bytes};
  std::thread thread_;  // last: starts once everything above is made
};

}  // namespace tarnwick::loader
