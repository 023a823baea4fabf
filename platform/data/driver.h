// Drivers: the database-specific half of the data-access layer. A provider
// name ("SQLite", "PostgreSQL", "ODBC") maps to a factory that opens a
// DriverSession from a parsed connection string; a session runs one
// read-only statement at a time and returns its rows as a RecordBlock.
//
// Sessions are used from one thread; their QueryLimits' interrupt may be
// used from any (query_limits.h). Every query, and every wait on the network
// while connecting, is bounded by those limits. Every failure is an
// AutomationError whose source names the provider and whose description is
// the driver's message; no description contains the connection string or a
// password.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/records/block_storage.h"
#include "platform/data/connection_string.h"
#include "platform/data/query_limits.h"
#include "platform/records/record_block.h"
#include "platform/records/record_block_builder.h"

namespace tarnwick {

class DriverSession {
 public:
  virtual ~DriverSession() = default;
  // Runs exactly one statement that only reads, and returns all its rows.
  // Refuses trailing statements and statements that would write.
  virtual std::shared_ptr<const RecordBlock> Query(std::string_view statement) = 0;

  // Change tokens: a text that stays the same while nothing is committed to
  // the database, so that rows read after one token and before an equal one
  // are still the database's rows. Two tokens are comparable only as the
  // provider says (SQLite: read on the same session; PostgreSQL: any two).
  // A token names its session where it must, so tokens that may not be
  // compared never compare equal.
  //
  // The database's token now; nullopt where the provider cannot tell (the
  // default). Throws as Query does for a database it cannot reach.
  virtual std::optional<std::string> ChangeToken() { return std::nullopt; }
  // Query, with the token read before its rows or in their snapshot, so
  // that a later equal token proves the rows current; nullopt where the
  // provider cannot tell or where the statement reads the clock or draws
  // random numbers (its rows are never current for long).
  virtual std::shared_ptr<const RecordBlock> QueryWithToken(std::string_view statement,
                                                            std::optional<std::string>& token) {
    token.reset();
    return Query(statement);
  }

  // Where Query lays out its blocks; the heap when null. The storage
  // outlives the session.
  void set_block_storage(BlockStorage* storage) { storage_ = storage; }
  // How large a block Query may build (unbounded when not set).
  void set_block_limits(BlockLimits limits) { limits_ = limits; }

 protected:
  BlockStorage* block_storage() const { return storage_; }
  BlockLimits block_limits() const { return limits_; }

 private:
  BlockStorage* storage_ = nullptr;
  BlockLimits limits_;
};

// "Share Results=No" (also False or 0; Yes, True and 1 are the default):
// the server's data-access layer neither shares this list's reads with
// other requests nor reuses a finished result for it. The layer's own key,
// like Command Timeout: drivers leave it out of what they hand on.
inline constexpr const char* kShareResultsKey = "Share Results";
// Whether the string lets results be shared; throws kInvalidArg for another
// value (without quoting it: it may follow a password).
bool SharesResults(const ConnectionString& parsed);

// Opens a session whose queries run under `limits`. `raw` is the connection
// string as the client gave it (for providers that hand it on, like ODBC);
// `parsed` is its parsed form, empty for a URI.
using DriverFactory = std::function<std::unique_ptr<DriverSession>(std::string_view raw, const ConnectionString& parsed,
                                                                   const QueryLimits& limits)>;

// The provider a connection string names, by the rules of
// ProviderRegistry::Connect, before any driver is asked: `provider` as
// written (or implied), `parsed` empty for a URI, `text` the string less its
// leading blanks (a view into the argument). Throws the errors Connect gives
// for an empty string and for one without provider or data source.
struct ProviderChoice {
  std::string provider;
  ConnectionString parsed;
  std::string_view text;
};
ProviderChoice ChooseProvider(std::string_view connection_string);

// The providers by name. Empty when made; the built-in drivers join through
// BuiltinProviders() (platform/drivers/builtin/builtin_drivers.h), so that this layer
// and whoever uses only it link no database client library.
class ProviderRegistry {
 public:
  void Register(std::string name, DriverFactory factory);
  // Chooses the provider from the connection string and opens a session:
  //  - "Provider=<name>" names it;
  //  - a "postgresql://" or "postgres://" URI is PostgreSQL;
  //  - "DSN=" or "Driver=" without a provider is ODBC;
  //  - "Data Source=" or "Database=" alone is the embedded SQLite.
  // The session's queries get the string's Command Timeout and `interrupt`
  // (a fresh one when null).
  std::unique_ptr<DriverSession> Connect(std::string_view connection_string,
                                         std::shared_ptr<QueryInterrupt> interrupt = nullptr) const;

 private:
  std::map<std::string, DriverFactory, LessIgnoreCase> factories_;
};

}  // namespace tarnwick
