// EarlyReads: the server's reads begun ahead of load passes
// (DataAccess::BeginRead), run beside each other on a few threads shared by
// every client, and taken by a pass through its connection (Await) when it
// reaches their lists.
//
// Ownership: one for the whole server, made next to the loader pool and
// handed to every client's data-access layer (loader_data_access.h). Each
// layer holds a Client, its own part: the reads it begins are queued under
// it, apart from other clients'.
//
// Order and bounds: a client's reads of one database run in the order it
// began them. Threads take a database's reads round robin across the
// clients that queued them, one read each in turn, so one client's long
// queue does not starve another's. At most `per_database` threads serve one
// database and at most `workers` run in all, whatever the number of
// clients; a thread serves one database until its queues are empty, then
// another that waits for a thread, and ends when none does (no thread
// waits idle). The pool's loaders bound the database as for any read;
// `per_database` is kept below the pool's bound (loader_data_access.h).
//
// Freshness: a read begun is only queued; its statement goes out later,
// through the connection's Execute (shared_reads.h), so its rows hold
// everything committed before the call that began it.
//
// Isolation: a pass that reaches its read still queued waits for it only
// while a thread is reading another read of the same client and database
// (it is then next in that client's order, within a turn of the others);
// otherwise it takes the read out and reads itself, at once, so it never
// waits behind other clients' reads.
//
// Dropping: releasing a read's last handle takes it out of its queue, or,
// while it runs, interrupts its connection (its loader is killed unless
// another reader shares the read); its result is thrown away, and no one
// waits for it. A Client that ends drops all of its reads in the same way,
// waiting for none of them nor for any other client's.
//
// Locking: one mutex guards the queues, every read's state and the threads'
// books; it is never held while a connection is opened, executed or
// interrupted. A pass waiting for a read waits on its client's condition
// variable, which is told when one of that client's reads changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
 private:
  struct Read;
  struct Core;
  struct Waiters;
  class Handle;

 public:
  using Connect = std::function<std::shared_ptr<Connection>()>;
  // `connect` makes a new, unopened connection to read on.
  EarlyReads(Connect connect, std::size_t per_database, std::size_t workers);
  EarlyReads(const EarlyReads&) = delete;
  EarlyReads& operator=(const EarlyReads&) = delete;
  // Running reads are interrupted; every thread is joined.
  ~EarlyReads();

  // One client's part (its data-access layer's). Any thread; its reads may
  // outlive it (they are dropped).
  class Client {
   public:
    explicit Client(EarlyReads& reads);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Drops every read of this client: queued ones leave their queues,
    // running ones are interrupted. Waits for none.
    ~Client();

    // Queues the read of `statement` on `connection_string`, whose database
    // is `database` (the pool's key); `anew` is given to its connection
    // (Connection::SetReadAnew). Null when nothing is read ahead.
    std::shared_ptr<EarlyRead> Begin(std::string database, std::string connection_string, std::string statement,
                                     bool anew);

   private:
    const std::shared_ptr<Core> core_;
    const std::shared_ptr<Waiters> waiters_;
  };

  // For the connection to `database` that took `read` and executes
  // `statement`: the read's rows, or its error thrown, once it has run
  // (waiting meanwhile, until `cancelled()`, which Wake has checked again).
  // Null where the caller reads itself: `read` is not one of these for that
  // database and statement, it had not begun and no thread is reading its
  // client's reads of that database (it is taken out and never begins),
  // its own login failed (the caller's worked), it failed before
  // `errors_since` (an error older than the pass says nothing of the
  // database now), or `cancelled()` came first.
  std::shared_ptr<const RecordBlock> Await(const std::shared_ptr<EarlyRead>& read, std::string_view database,
                                           std::string_view statement, std::chrono::steady_clock::time_point errors_since,
                                           const std::function<bool()>& cancelled);
  // For a connection opening on `connection_string` that took `read`:
  // whether that read's own login, on the same string and made after the
  // same registration, stands for this one. kOpened once it succeeded (the
  // open needs no login of its own); its error thrown once it failed;
  // kUnknown where `read` is not one of these for that string, has not
  // begun and will not soon (as for Await), or `cancelled()` came first.
  enum class Login { kUnknown, kOpened };
  Login AwaitLogin(const std::shared_ptr<EarlyRead>& read, std::string_view connection_string,
                   const std::function<bool()>& cancelled);
  // Any thread: every Await and AwaitLogin checks its `cancelled` again.
  void Wake();

  struct Counts {
    std::size_t queued = 0;   // begun, not yet running
    std::size_t running = 0;  // on a thread now
    std::size_t threads = 0;  // threads alive
  };
  Counts counts() const;

 private:
  const std::shared_ptr<Core> core_;
};

}  // namespace tarnwick::loader
