// EarlyReads: one client's reads begun ahead of its load passes
// (DataAccess::BeginRead), run beside each other on threads of their own
// over connections of the client's own data-access layer, and taken by the
// pass through its connection (Await) when it reaches their lists.
//
// Order and bounds: each database's reads run in the order they were begun,
// at most `per_database` at once, on at most `workers` threads in all. The
// pool's loaders bound the database as for any read; `per_database` is kept
// below the pool's bound (loader_data_access.h).
//
// Freshness: a read begun is only queued; its statement goes out later,
// through the connection's Execute (shared_reads.h), so its rows hold
// everything committed before the call that began it. A pass that reaches a
// read still queued waits for it while a thread serves its database (the
// threads take reads in the pass's own order); otherwise it takes the read
// out and reads itself, at once.
//
// Dropping: releasing a read's last handle takes it out of its queue, or,
// while it runs, interrupts its connection (its loader is killed unless
// another reader shares the read); its result is thrown away, and no one
// waits for it.
//
// Locking: one mutex guards the queues, every read's state and the threads'
// books; it is never held while a connection is opened, executed or
// interrupted. A pass waiting for a read waits on one condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/data/data_access.h"

namespace tarnwick::loader {

class EarlyReads {
 public:
  using Connect = std::function<std::shared_ptr<Connection>()>;
  // `connect` makes a new, unopened connection of the layer.
  EarlyReads(Connect connect, std::size_t per_database, std::size_t workers);
  EarlyReads(const EarlyReads&) = delete;
  EarlyReads& operator=(const EarlyReads&) = delete;
  // Running reads are interrupted; every thread is joined.
  ~EarlyReads();

  // Queues the read of `statement` on `connection_string`, whose database is
  // `database` (the pool's key); `anew` is given to its connection
  // (Connection::SetReadAnew). Null when nothing is read ahead.
  std::shared_ptr<EarlyRead> Begin(std::string database, std::string connection_string, std::string statement,
                                   bool anew);

  // For the connection to `database` that took `read` and executes
  // `statement`: the read's rows, or its error thrown, once it has run
  // (waiting meanwhile, until `cancelled()`, which Wake has checked again).
  // Null where the caller reads itself: `read` is not one of these for that
  // database and statement, it had not begun and no thread serves its
  // database (it never will begin now), its own
  // login failed (the caller's worked), it failed before `errors_since`
  // (an error older than the pass says nothing of the database now), or
  // `cancelled()` came first.
  std::shared_ptr<const RecordBlock> Await(const std::shared_ptr<EarlyRead>& read, std::string_view database,
                                           std::string_view statement, std::chrono::steady_clock::time_point errors_since,
                                           const std::function<bool()>& cancelled);
  // For a connection opening on `connection_string` that took `read`:
  // whether that read's own login, on the same string and made after the
  // same registration, stands for this one. kOpened once it succeeded (the
  // open needs no login of its own); its error thrown once it failed;
  // kUnknown where `read` is not one of these for that string, has not
  // begun, or `cancelled()` came first.
  enum class Login { kUnknown, kOpened };
  Login AwaitLogin(const std::shared_ptr<EarlyRead>& read, std::string_view connection_string,
                   const std::function<bool()>& cancelled);
  // Any thread: Await and AwaitLogin check `cancelled` again.
  void Wake();

  struct Counts {
    std::size_t queued = 0;   // begun, not yet running
    std::size_t running = 0;  // on a thread now
    std::size_t threads = 0;  // threads alive
  };
  Counts counts() const;

 private:
  struct Read;
  struct Core;
  class Handle;
  const std::shared_ptr<Core> core_;
};

}  // namespace tarnwick::loader
