#include "platform/loader/loader_data_access.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/base/automation_error.h"
#include "platform/base/error_numbers.h"
#include "platform/data/client_recordset.h"
#include "platform/data/driver.h"
#include "platform/data/query_limits.h"
#include "platform/ipc/block_files.h"
#include "platform/ipc/memfd.h"
#include "platform/loader/loader_service.h"

namespace tarnwick::loader {
namespace {

constexpr const char* kSource = source::kDataAccess;
// The providers a loader has, by the name their errors' sources carry.
constexpr std::string_view kProviders[] = {"SQLite", "PostgreSQL", "ODBC"};
// A login's limit where the provider documents one: PostgreSQL's connect
// timeout (0 or none: 15 s) and ODBC's fixed login timeout.
constexpr std::chrono::seconds kDefaultConnectLimit{15};

// What one connection string asks of the loaders.
struct Target {
  std::string key;          // provider and string: the pool's key (never shown)
  std::string source;       // the provider's error source
  std::string provider;     // as its errors name it
  std::chrono::seconds query_limit{kDefaultQueryTimeout};
  std::chrono::seconds connect_limit{kDefaultQueryTimeout};
  bool share_results = true;  // Share Results
};

std::chrono::seconds SecondsOr(std::string_view text, std::chrono::seconds fallback) {
  long long seconds = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || ptr != text.data() + text.size() || seconds <= 0) return fallback;
  return std::chrono::seconds(std::min<long long>(seconds, kMaxQueryTimeout.count()));
}

// PostgreSQL's connect timeout, from its keys or a URI's connect_timeout.
std::chrono::seconds PostgreSQLConnectLimit(const ProviderChoice& choice) {
  if (auto v = choice.parsed.GetAny({"Timeout", "Connect Timeout", "Connection Timeout"}))
    return SecondsOr(*v, kDefaultConnectLimit);
  const std::string_view text = choice.text;
  const std::size_t at = text.find("connect_timeout=");
  if (at == std::string_view::npos) return kDefaultConnectLimit;
  std::string_view value = text.substr(at + std::strlen("connect_timeout="));
  value = value.substr(0, value.find('&'));
  return SecondsOr(value, kDefaultConnectLimit);
}

Target TargetOf(std::string_view connection_string) {
  // Throws the errors of an empty string or one without a provider, as the
  // in-process layer does, before any loader is asked.
  const ProviderChoice choice = ChooseProvider(connection_string);
  Target t;
  t.provider = choice.provider;
  for (std::string_view known : kProviders)
    if (EqualsIgnoreCase(known, choice.provider)) t.provider = std::string(known);
  const bool known = std::find(std::begin(kProviders), std::end(kProviders), t.provider) != std::end(kProviders);
  t.source = known ? "Tarnwick." + t.provider : kSource;
  try {
    t.query_limit = QueryTimeoutOf(choice.parsed);
    t.share_results = SharesResults(choice.parsed);
  } catch (const AutomationError&) {
    // The loader reports it, in the order the drivers check.
  }
  if (t.provider == "PostgreSQL") t.connect_limit = PostgreSQLConnectLimit(choice);
  else if (t.provider == "ODBC") t.connect_limit = kDefaultConnectLimit;
  else t.connect_limit = t.query_limit;
  t.key = t.provider + '\n' + std::string(choice.text);
  return t;
}

std::atomic<std::uint64_t> g_next_open{1};

// A block left in the loader's sealed file, which the server now holds
// (one mapping, shared by every reader of the read that made it).
class AdoptedFile final : public SharedFile {
 public:
  explicit AdoptedFile(std::shared_ptr<const bus::ReadOnlyMapping> mapping) : mapping_(std::move(mapping)) {}
  FileSlice Where() const override { return {mapping_->fd(), 0, mapping_->bytes().size()}; }
  std::span<const std::byte> bytes() const { return mapping_->bytes(); }

 private:
  std::shared_ptr<const bus::ReadOnlyMapping> mapping_;
};

// A block copied into `storage` (the heap when null).
std::shared_ptr<const RecordBlock> CopiedBlock(std::span<const std::byte> bytes, BlockStorage* storage) {
  std::unique_ptr<BlockRegion> region = storage ? storage->Allocate(bytes.size()) : NewHeapRegion(bytes.size());
  std::memcpy(region->writable().data(), bytes.data(), bytes.size());
  SealedBlock sealed = region->Seal();
  return RecordBlock::Open(sealed.bytes, std::move(sealed.owner), sealed.file);
}

// What a loader's reply of rows leaves for every reader of the read.
ReadResult ResultOf(Reply& reply) {
  ReadResult result;
  if (reply.kind == ReplyKind::kSmallBlock) {
    result.small_block = std::make_shared<const std::string>(std::move(reply.bytes));
    return result;
  }
  // Refuses an unsealed file.
  auto mapping = std::make_shared<const bus::ReadOnlyMapping>(bus::ReadOnlyMapping::Map(reply.block.get()));
  reply.block.reset();
  if (mapping->bytes().size() != reply.block_size)
    throw AutomationError(hresult::kUnexpected, kSource, "The database loader sent a record set of the wrong size.");
  result.file = std::move(mapping);
  return result;
}

// One reader's block of a read's result: a small one laid out in its own
// `storage` (where many share a few files); a large one is the loader's
// file itself, the same for every reader.
std::shared_ptr<const RecordBlock> BlockOf(const ReadResult& result, BlockStorage* storage) {
  if (!result.file) {
    const auto* data = reinterpret_cast<const std::byte*>(result.small_block->data());
    return CopiedBlock({data, result.small_block->size()}, storage);
  }
  const std::span<const std::byte> bytes = result.file->bytes();
  if (storage && bytes.size() <= bus::MemfdBlockStorage::kPackedBlockLimit) return CopiedBlock(bytes, storage);
  auto file = std::make_shared<AdoptedFile>(result.file);
  const SharedFile* shared = file.get();
  return RecordBlock::Open(bytes, std::move(file), shared);
}

// A block that a connection without storage read (a read begun ahead, on
// a thread of its own: a storage is its apartment's alone), laid out as
// BlockOf would have for `storage`.
std::shared_ptr<const RecordBlock> LaidOut(std::shared_ptr<const RecordBlock> block, BlockStorage* storage) {
  if (!storage || block->bytes().size() > bus::MemfdBlockStorage::kPackedBlockLimit) return block;
  return CopiedBlock(block->bytes(), storage);
}

class LoaderConnection final : public Connection {
 public:
  // `early` is the layer's reads begun ahead, which Take hands over; null
  // for the connections those reads run on.
  LoaderConnection(std::shared_ptr<LoaderPool> pool, std::shared_ptr<BlockStorage> storage,
                   std::shared_ptr<EarlyReads> early)
      : pool_(std::move(pool)), storage_(std::move(storage)), early_(std::move(early)) {}

  void Open(std::string_view connection_string, std::string_view, std::string_view, std::int32_t) override {
    if (open_) ThrowNotAllowed("Operation is not allowed when the connection is open.");
    Target target = TargetOf(connection_string);
    // A load the server is abandoning does not start another connection.
    ThrowIfStopped(kSource);
    // The read taken for this connection logged in on the same string for
    // the same pass: its login stands for this one, and it fails the same.
    if (taken_ && early_->AwaitLogin(taken_, connection_string, [this] { return interrupted_.load(); }) ==
                      EarlyReads::Login::kOpened) {
      target_ = std::move(target);
      open_id_ = g_next_open.fetch_add(1);
      connection_string_ = std::string(connection_string);
      open_ = true;
      return;
    }
    ThrowIfStopped(kSource);
    Request request{RequestKind::kOpen, g_next_open.fetch_add(1), std::string(connection_string), {}};
    Run(target, request, target.connect_limit, false, [this] { return interrupted_.load(); },
        [this](LoaderProcess* loader) {
          const std::lock_guard lock(mutex_);
          running_ = loader;
          if (loader && interrupted_.load()) loader->Kill();  // an Interrupt that came before running_ was set
        });
    target_ = std::move(target);
    open_id_ = request.open_id;
    connection_string_ = std::move(request.connection_string);
    open_ = true;
  }
  void Close() override {
    if (!open_) ThrowNotAllowed("Operation is not allowed when the connection is closed.");
    open_ = false;
  }
  bool IsOpen() const override { return open_; }
  void Interrupt() override {
    interrupted_.store(true);
    {
      const std::lock_guard lock(mutex_);
      if (running_) running_->Kill();
    }
    pool_->reads().Interrupt(reader_);
    if (early_) early_->Wake();
  }
  void Take(std::shared_ptr<EarlyRead> read) override {
    if (early_) taken_ = std::move(read);
  }
  void SetReadAnew(bool anew) override { read_anew_ = anew; }

  // The rows of one statement: a kept result proven current
  // (finished_results.h), or read with every other request for the same
  // key whose read goes to the database after it came (shared_reads.h).
  std::shared_ptr<const RecordBlock> Execute(std::string_view statement) override {
    if (!open_) ThrowNotAllowed("Operation is not allowed when the connection is closed.");
    ThrowIfStopped(target_.source.c_str());
    if (std::shared_ptr<EarlyRead> taken = std::exchange(taken_, nullptr)) {
      if (auto rows = early_->Await(taken, target_.key, statement, created_, [this] { return interrupted_.load(); }))
        return LaidOut(std::move(rows), storage_.get());
      // Not begun, or its login failed: read here, now (a cancel is thrown).
      taken.reset();
      ThrowIfStopped(target_.source.c_str());
    }
    const Ticket arrived = pool_->reads().Arrived();
    // Each reader its own key when reads are not shared.
    const bool shared = pool_->settings().share_reads && target_.share_results;
    const std::string key = target_.key + '\n' + std::string(statement) +
                            (shared ? std::string() : '\n' + std::to_string(open_id_));
    const bool kept = shared && ProviderHasChangeTokens(target_.provider);
    if (kept && !read_anew_) {
      // A read of the key already on its way ends in a result that the
      // token may then prove current for this request too.
      pool_->reads().AwaitSent(key, reader_);
      if (std::optional<ReadResult> current = KeptAndCurrent(key)) return BlockOf(*current, storage_.get());
    }
    // A result kept from a read sent after this request came is as fresh
    // as one of its own.
    const auto sent_since = [&]() -> std::optional<ReadResult> {
      if (!kept) return std::nullopt;
      std::optional<FinishedResults::Entry> entry = pool_->results().Find(key);
      if (!entry || entry->sent_at <= arrived) return std::nullopt;
      return std::move(entry->result);
    };
    const std::optional<ReadResult> result =
        pool_->reads().Get(key, reader_, arrived, sent_since, [&](SharedReads::Running& run) {
          Request request{kept ? RequestKind::kQueryWithToken : RequestKind::kQuery, open_id_, connection_string_,
                          std::string(statement)};
          pid_t loader_pid = 0;
          Reply reply = Run(target_, request, target_.query_limit, true, [&run] { return run.Abandoned(); },
                            [&run, &loader_pid](LoaderProcess* loader) {
                              if (loader) {
                                loader_pid = loader->pid();
                                run.Starting(*loader);
                              } else {
                                run.Finished();
                              }
                            });
          ReadResult read = ResultOf(reply);
          if (kept && reply.token)
            pool_->results().Keep(key, {read, std::move(*reply.token), loader_pid, run.sent_at()});
          return read;
        });
    if (!result) throw Cancelled(target_.source, AllLoadsStopped() || AllQueriesStopped());
    return BlockOf(*result, storage_.get());
  }

  // The change token of `connection_string`'s database now, read by one of
  // its loaders without an opening (ChangeTokenOf).
  std::optional<std::string> ReadToken(std::string_view connection_string, pid_t prefer = 0) {
    const Target target = TargetOf(connection_string);
    if (!ProviderHasChangeTokens(target.provider)) return std::nullopt;
    ThrowIfStopped(target.source.c_str());
    const Request request{RequestKind::kToken, 0, std::string(connection_string), {}};
    Reply reply = Run(target, request, target.query_limit, true, [this] { return interrupted_.load(); },
                      [](LoaderProcess*) {}, prefer);
    return std::move(reply.token);
  }

 private:
  // The kept result of `key` when a token read since, on the loader that
  // read its rows where the provider needs the same session, equals the
  // one read with them. Otherwise (a token that differs, or one that could
  // not be read or compared) the read that follows replaces it.
  std::optional<ReadResult> KeptAndCurrent(const std::string& key) {
    std::optional<FinishedResults::Entry> entry = pool_->results().Find(key);
    if (!entry) return std::nullopt;
    std::optional<std::string> now;
    try {
      now = ReadToken(connection_string_, entry->loader);
    } catch (const AutomationError&) {
      // No proof; the read reports what is wrong.
    }
    if (now != entry->token) return std::nullopt;
    pool_->results().CountReuse();
    return std::move(entry->result);
  }

  void ThrowIfStopped(const char* source) const {
    ThrowIfCancelled(source, [this] { return interrupted_.load(); });
  }
  static void ThrowIfCancelled(const char* source, const std::function<bool()>& cancelled) {
    if (AllLoadsStopped() || AllQueriesStopped()) throw Cancelled(source, true);
    if (cancelled()) throw Cancelled(source, false);
  }
  static AutomationError Cancelled(const std::string& source, bool shutting_down) {
    return AutomationError(hresult::kCancelled, source,
                           shutting_down ? "The load was cancelled: the server is shutting down."
                                         : "The load was cancelled: its client went away.");
  }
  static AutomationError TimedOut(const Target& t, std::chrono::seconds limit, bool query) {
    if (query) {
      QueryLimits limits;
      limits.timeout = limit;
      return QueryClock(limits).Error(QueryClock::Stop::kTimedOut, t.source.c_str());
    }
    return AutomationError(hresult::kQueryTimeout, t.source,
                           "query timeout: the connection to the database was not made within " +
                               std::to_string(limit.count()) + " s.");
  }

  // One operation on a leased loader, to its reply; throws the operation's
  // error as the driver threw it, or the error of a loader that had to be
  // killed or died.
  // `cancelled` says whether no one wants the operation any more; `running`
  // learns the loader it runs on, and null once the call is over.
  // `prefer`: the pid of the loader wanted, if idle (LoaderPool::Acquire).
  Reply Run(const Target& t, const Request& request, std::chrono::seconds limit, bool query,
            const std::function<bool()>& cancelled, const std::function<void(LoaderProcess*)>& running,
            pid_t prefer = 0) {
    const auto deadline = LoaderProcess::Clock::now() + limit + kDeadlineGrace;
    LoaderPool::Lease lease = pool_->Acquire(t.key, deadline, cancelled, prefer);
    if (!lease) {
      ThrowIfCancelled(t.source.c_str(), cancelled);
      throw TimedOut(t, limit, query);
    }
    running(&*lease);
    Reply reply;
    LoaderProcess::Outcome outcome;
    try {
      outcome = lease->Call(request, reply, deadline, StopLoadsFd(), pool_->settings().spin);
    } catch (...) {
      running(nullptr);
      throw;
    }
    running(nullptr);
    switch (outcome) {
      case LoaderProcess::Outcome::kReply:
        break;
      case LoaderProcess::Outcome::kDeadline:
        throw TimedOut(t, limit, query);
      case LoaderProcess::Outcome::kStopped:
        throw Cancelled(t.source, true);
      case LoaderProcess::Outcome::kEnded: {
        const std::string how = lease->HowItEnded();
        ThrowIfCancelled(t.source.c_str(), cancelled);
        throw AutomationError(hresult::kFail, t.source, "The database driver ended unexpectedly (" + how + ").");
      }
    }
    switch (reply.kind) {
      case ReplyKind::kDone:
      case ReplyKind::kBlock:
      case ReplyKind::kSmallBlock:
      case ReplyKind::kToken:
        lease.Keep();  // back to the pool, unless it was killed meanwhile (LoaderProcess::broken)
        return reply;
      case ReplyKind::kError:
        throw *reply.error;
      case ReplyKind::kOutOfMemory:
        throw std::bad_alloc();
      case ReplyKind::kException:
        throw std::runtime_error(reply.what);
    }
    throw AutomationError(hresult::kUnexpected, kSource, "The database loader sent an unknown reply.");
  }

  std::shared_ptr<LoaderPool> pool_;
  std::shared_ptr<BlockStorage> storage_;
  std::shared_ptr<EarlyReads> early_;
  std::shared_ptr<EarlyRead> taken_;      // for the next Execute of its statement
  // A read begun ahead that failed before this connection was made (before
  // its pass) is read again: its error may be stale.
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  Target target_;
  std::uint64_t open_id_ = 0;
  std::string connection_string_;
  bool open_ = false;
  bool read_anew_ = false;  // SetReadAnew
  std::atomic<bool> interrupted_{false};
  std::mutex mutex_;                      // guards running_ against Interrupt
  LoaderProcess* running_ = nullptr;      // the loader of a login under way
  SharedReads::Reader reader_;            // this connection's part in the shared reads
};

}  // namespace

std::string DatabaseKey(std::string_view connection_string) { return TargetOf(connection_string).key; }

std::optional<std::string> ChangeTokenOf(const std::shared_ptr<LoaderPool>& pool, std::string_view connection_string) {
  return LoaderConnection(pool, nullptr, nullptr).ReadToken(connection_string);
}

LoaderDataAccess::LoaderDataAccess(std::shared_ptr<LoaderPool> pool, std::shared_ptr<BlockStorage> storage,
                                   std::shared_ptr<EarlyReads> early)
    : pool_(std::move(pool)), storage_(std::move(storage)), early_(std::move(early)) {
  if (early_) client_.emplace(*early_);
}

std::shared_ptr<EarlyReads> NewEarlyReads(const std::shared_ptr<LoaderPool>& pool) {
  const std::size_t per_database = EarlyReadsPerDatabase(pool->settings());
  return std::make_shared<EarlyReads>([pool] { return std::make_shared<LoaderConnection>(pool, nullptr, nullptr); },
                                      per_database, per_database * kEarlyReadDatabases);
}

std::shared_ptr<Connection> LoaderDataAccess::CreateConnection() {
  return std::make_shared<LoaderConnection>(pool_, storage_, early_);
}

std::shared_ptr<EarlyRead> LoaderDataAccess::BeginRead(std::string_view connection_string,
                                                       std::string_view statement, bool anew) noexcept {
  try {
    if (!client_ || AllLoadsStopped() || AllQueriesStopped()) return nullptr;
    // A string that names no database is the pass's own Open's to report.
    std::string database = TargetOf(connection_string).key;
    return client_->Begin(std::move(database), std::string(connection_string), std::string(statement), anew);
  } catch (...) {
    return nullptr;
  }
}

std::size_t EarlyReadsPerDatabase(const LoaderSettings& settings) {
  // The pass waits for them without a loader of its own; the one left
  // serves other clients.
  return settings.per_database > 1 ? settings.per_database - 1 : 0;
}

std::shared_ptr<Recordset> LoaderDataAccess::CreateRecordset() { return NewClientRecordset(); }

}  // namespace tarnwick::loader
