// FinishedResults: the server's finished list results, shared by every
// apartment, kept so that a later request for the same list may take one
// instead of querying again, but only with proof that the database has not
// changed since its rows were read.
//
// The proof: each result keeps the change token read before its rows, or
// in their snapshot (DriverSession::QueryWithToken), and which loader read
// it. A later request reads the token anew (after it came) where that
// token compares (SQLite: the same loader's held connection; PostgreSQL:
// any loader); equal tokens mean nothing was committed in between, and the
// rows, read in between, are still the database's. A result whose
// statement was sent after the request came needs no proof. Any other outcome (the
// loader is gone or busy, the token differs or cannot be read) is no proof:
// the request reads anew, and its result replaces the kept one. A statement
// that reads the clock or draws at random comes without a token and is
// never kept.
//
// Key: the same as the shared reads' (provider, connection string with its
// credentials, statement text); never logged or shown.
//
// Bound: the results' bytes (a small block's bytes, or the loader file's
// size) stay within a limit, the least recently used going first; one
// larger than the limit is not kept. Dropping a result ends nothing a
// client holds: every block handed out holds its own bytes or mapping.
//
// Locking: one mutex guards the table, the order and the counts; it is
// held only while they are read or changed (never while a loader is
// called), so every member is safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/loader/shared_reads.h"

namespace tarnwick::loader {

class FinishedResults {
 public:
  explicit FinishedResults(std::size_t byte_limit) : byte_limit_(byte_limit) {}

  struct Entry {
    ReadResult result;
    std::string token;  // read before the rows, or in their snapshot
    pid_t loader = 0;   // the loader that read them (and holds the token's session)
    Ticket sent_at = 0; // when their statement was sent (SharedReads)
  };

  // The kept result of `key`, now the most recently used.
  std::optional<Entry> Find(const std::string& key);
  // Keeps `entry` for `key` in place of any other.
  void Keep(const std::string& key, Entry entry);
  // A request took a kept result.
  void CountReuse();

  struct Counts {
    std::uint64_t reused = 0;  // requests served by a kept result
    std::uint64_t kept = 0;    // results kept, in all
    std::size_t entries = 0;   // results kept now
    std::size_t bytes = 0;     // their bytes
  };
  Counts counts() const;

 private:
  struct Kept {
    Entry entry;
    std::size_t bytes = 0;
    std::list<std::string>::iterator order;
  };
  void EraseLocked(std::map<std::string, Kept>::iterator it);

  const std::size_t byte_limit_;
  mutable std::mutex mutex_;
  std::map<std::string, Kept> table_;
  std::list<std::string> order_;  // least recently used first
  Counts counts_;
};

}  // namespace tarnwick::loader
