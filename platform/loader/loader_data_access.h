// LoaderDataAccess: the data-access layer of the server, whose drivers run
// in loader processes (loader_pool.h), never in the server. It offers the
// same Connection and Recordset as the in-process layer, with the same
// errors: Connection::Open has a loader log in (a login error surfaces
// there, unchanged), Execute has it run the statement and build the block
// in a sealed memory file whose descriptor comes back, so the rows are
// never copied between the processes. A small block (up to kSmallBlock
// bytes) travels in the reply instead and is laid out in the caller's
// storage, where many small blocks share a few files; a large one stays in
// the loader's file as it is.
//
// What the kernel enforces, and the server only waits for:
//  - each operation has a deadline: its provider's documented time limit
//    (Command Timeout for a statement; the connect timeout for a login,
//    Command Timeout for SQLite's open), at most an hour, plus a short
//    grace in which the driver reports its own timeout. A loader past the
//    deadline is killed and the list fails with 0x80040E31 "query timeout";
//  - Interrupt (the client went away) and StopAllLoads (SIGTERM) kill the
//    running loader at once; the list fails with 0x80040E4E;
//  - a loader that dies (a signal, an exit) fails only the list it was
//    loading, with E_FAIL "the database driver ended unexpectedly
//    (signal 11)"; the next operation gets a fresh loader.
//
// Reads ahead (BeginRead): the server's one EarlyReads (early_reads.h,
// made by NewEarlyReads next to the pool) runs every client's reads ahead
// on a few threads in all, through the shared reads as any Execute does, on
// at most one fewer of a database's loaders than the pool allows (none
// where it allows one); each layer holds its client's part of it. The pass
// waits for them without a loader (its Open relies on its first list's
// read's login); it reads with one of its own only what no thread is about
// to read. So a database's last loader is left for the passes: a client's
// slow lists hold up no client that does not read them.
//
// Threading: a Connection is used from one thread, as its callers do;
// Interrupt from any. The pool and the reads ahead are shared by every
// apartment; a layer that goes (its client gone) drops what is left of its
// reads ahead, waiting for none.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/data_access.h"
#include "platform/loader/early_reads.h"
#include "platform/loader/loader_pool.h"
#include "platform/records/block_storage.h"

namespace tarnwick::loader {

// What an operation's deadline adds to the provider's own limit, so that a
// driver that keeps its limit reports its own error first.
inline constexpr std::chrono::seconds kDeadlineGrace{2};

// The pool's key of a connection string's database: its provider and the
// string (never shown). Throws the errors of a string that names none.
std::string DatabaseKey(std::string_view connection_string);

// The server's reads ahead: at most `EarlyReadsPerDatabase` threads per
// database and `EarlyReadsPerDatabase * kEarlyReadDatabases` in all (3 and
// 12 with the pool's defaults), whatever the number of clients; each reads
// on a connection of its own to `pool`'s loaders.
std::size_t EarlyReadsPerDatabase(const LoaderSettings& settings);
inline constexpr std::size_t kEarlyReadDatabases = 4;
std::shared_ptr<EarlyReads> NewEarlyReads(const std::shared_ptr<LoaderPool>& pool);

// The change token of the database `connection_string` names, read now by
// one of its loaders (DriverSession::ChangeToken; SQLite's on the session
// that loader holds for tokens, so two reads compare equal only when the
// same loader read both); nullopt where the provider cannot tell (ODBC).
// Any thread; throws the database's error, as a list's read would.
std::optional<std::string> ChangeTokenOf(const std::shared_ptr<LoaderPool>& pool, std::string_view connection_string);

class LoaderDataAccess final : public DataAccess {
 public:
  // Small record sets are copied into `storage` (the heap when null).
  // `early`: the server's reads ahead, in which this layer is one client;
  // none (BeginRead reads nothing ahead) when null.
  LoaderDataAccess(std::shared_ptr<LoaderPool> pool, std::shared_ptr<BlockStorage> storage,
                   std::shared_ptr<EarlyReads> early = nullptr);
  std::shared_ptr<Connection> CreateConnection() override;
  std::shared_ptr<Recordset> CreateRecordset() override;
  std::shared_ptr<EarlyRead> BeginRead(std::string_view connection_string, std::string_view statement,
                                       bool anew) noexcept override;

 private:
  std::shared_ptr<LoaderPool> pool_;
  std::shared_ptr<BlockStorage> storage_;
  std::shared_ptr<EarlyReads> early_;
  std::optional<EarlyReads::Client> client_;  // after early_: ends first
};

}  // namespace tarnwick::loader
