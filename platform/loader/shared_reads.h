// SharedReads: the server's one table of list reads waiting for a loader,
// shared by every apartment, so that clients asking for the same list at the
// same time cost the database one query and the server one block.
//
// Key: the provider, its connection string exactly as given (credentials
// included: two logins never share a read) and the exact statement text.
// The key is never logged or shown.
//
// Freshness: a request joins a read only if that read's statement goes to
// the database after the request came: one still waiting for a loader, or
// one sent since (each request takes a ticket when it comes, each read one
// when its statement is sent). The read therefore begins after every
// request it serves, and whatever was committed before a request is in the
// rows that request gets: a list registered or refreshed after a change
// never shows the rows from before it, whatever other clients were reading.
// A read sent before the request came serves it only through
// FinishedResults, with proof that the database has not changed since
// (finished_results.h); a statement that reads the clock or draws random
// numbers never has that proof.
//
// Failures: every reader of a read gets its error (the same number, source,
// description, help file and context); the next request reads again.
//
// Readers that go away: Interrupt (any thread) lets one reader leave at
// once with 0x80040E4E; the read goes on for the others and is stopped
// (its loader killed) only when no reader is left.
//
// Locking: one mutex guards the table, every read's state and the readers'
// membership; it is never held while a loader is leased, called or ended.
// Readers of a read wait on that read's condition variable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ipc/memfd.h"
#include "platform/loader/loader_process.h"

namespace tarnwick::loader {

// What a finished read left for its readers: a small block's bytes, or the
// loader's sealed file, mapped once and shared by every reader (and by
// every later request that takes it from FinishedResults).
struct ReadResult {
  std::shared_ptr<const std::string> small_block;
  std::shared_ptr<const bus::ReadOnlyMapping> file;
};

// The order in which requests came and statements were sent, one count for
// both: a read whose ticket is above a request's went out after it came.
using Ticket = std::uint64_t;

class SharedReads {
  struct Read;

 public:
  // One connection's part in the table: what it reads now, and whether its
  // client went away (for good, as for the connection).
  class Reader {
   public:
    bool interrupted() const;

   private:
    friend class SharedReads;
    bool interrupted_ = false;      // under the table's mutex
    std::shared_ptr<Read> current_;  // under the table's mutex
    std::shared_ptr<Read> awaited_;  // under the table's mutex: the sent read AwaitSent waits for
  };

  // What the reader that runs a read tells the table.
  class Running {
   public:
    // True once no reader wants the result: the lease is given up.
    bool Abandoned() const;
    // The statement is about to go to `loader`: no one joins from now on,
    // and the loader is killed if every reader leaves. At once if none is left.
    void Starting(LoaderProcess& loader);
    // The call on that loader is over (before the lease ends).
    void Finished();
    // Once Starting: the read's ticket, above that of every request that
    // came before its statement went out.
    Ticket sent_at() const;

   private:
    friend class SharedReads;
    Running(SharedReads& table, std::shared_ptr<Read> read) : table_(table), read_(std::move(read)) {}
    SharedReads& table_;
    std::shared_ptr<Read> read_;
  };

  // A request's ticket, taken when it comes.
  Ticket Arrived();

  // The result of the read of `key` for a request that came at `arrived`:
  // joins the read waiting for a loader or sent since; else takes what
  // `finished` finds (a result kept from a read sent since, which ended
  // just now; checked with the table locked, so no read ends unseen in
  // between; may be null); else runs `read` on this thread for every
  // reader that joins it meanwhile. Throws the read's error; a reader that
  // was interrupted gets nullopt (its caller reports the cancel as its
  // provider does).
  std::optional<ReadResult> Get(const std::string& key, Reader& reader, Ticket arrived,
                                const std::function<std::optional<ReadResult>()>& finished,
                                const std::function<ReadResult(Running&)>& read);

  // Waits until the read of `key` whose statement is on its way (if any)
  // has finished, or `reader` is interrupted. It serves no one by itself:
  // a request that came after its statement was sent may take its result
  // only with proof that nothing changed since (finished_results.h).
  void AwaitSent(const std::string& key, Reader& reader);

  // Any thread: `reader` leaves its read at once, and every later one.
  void Interrupt(Reader& reader);

  struct Counts {
    std::uint64_t reads = 0;   // reads run (each reaches a loader at most once)
    std::uint64_t sent = 0;    // reads whose statement went to a loader
    std::uint64_t joined = 0;  // requests served by another's read
    std::uint64_t awaited = 0; // requests that waited for a read already sent
    std::size_t waiting = 0;   // reads waiting for a loader now
  };
  Counts counts() const;

 private:
  void LeaveLocked(Reader& reader);

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Read>> waiting_;  // reads not yet sent, by key
  std::map<std::string, std::shared_ptr<Read>> sent_;     // the last read sent of each key, until it ends
  Ticket tickets_ = 0;                                    // the last ticket given
  Counts counts_;
};

}  // namespace tarnwick::loader
