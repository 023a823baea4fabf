#include "platform/loader/loader_data_access.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "platform/base/automation_error.h"
#include "platform/base/error_numbers.h"
#include "platform/data/client_recordset.h"
#include "platform/data/driver.h"
#include "platform/data/query_limits.h"
#include "platform/ipc/block_files.h"
#include "platform/ipc/memfd.h"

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

// A block left in the loader's sealed file, which the server now holds.
class AdoptedFile final : public SharedFile {
 public:
  explicit AdoptedFile(bus::ReadOnlyMapping mapping) : mapping_(std::move(mapping)) {}
  FileSlice Where() const override { return {mapping_.fd(), 0, mapping_.bytes().size()}; }
  std::span<const std::byte> bytes() const { return mapping_.bytes(); }

 private:
  bus::ReadOnlyMapping mapping_;
};

// A small block from the reply, laid out in `storage` (the heap when null).
std::shared_ptr<const RecordBlock> SmallBlockFrom(const std::string& bytes, BlockStorage* storage) {
  std::unique_ptr<BlockRegion> region = storage ? storage->Allocate(bytes.size()) : NewHeapRegion(bytes.size());
  std::memcpy(region->writable().data(), bytes.data(), bytes.size());
  SealedBlock sealed = region->Seal();
  return RecordBlock::Open(sealed.bytes, std::move(sealed.owner), sealed.file);
}

std::shared_ptr<const RecordBlock> BlockFrom(bus::UniqueFd fd, std::uint64_t size, BlockStorage* storage) {
  bus::ReadOnlyMapping mapping = bus::ReadOnlyMapping::Map(fd.get());  // refuses an unsealed file
  fd.reset();
  if (mapping.bytes().size() != size)
    throw AutomationError(hresult::kUnexpected, kSource, "The database loader sent a record set of the wrong size.");
  if (storage && size <= bus::MemfdBlockStorage::kPackedBlockLimit) {
    std::unique_ptr<BlockRegion> region = storage->Allocate(size);
    std::memcpy(region->writable().data(), mapping.bytes().data(), size);
    SealedBlock sealed = region->Seal();
    return RecordBlock::Open(sealed.bytes, std::move(sealed.owner), sealed.file);
  }
  auto file = std::make_shared<AdoptedFile>(std::move(mapping));
  const std::span<const std::byte> bytes = file->bytes();
  const SharedFile* shared = file.get();
  return RecordBlock::Open(bytes, std::move(file), shared);
}

class LoaderConnection final : public Connection {
 public:
  LoaderConnection(std::shared_ptr<LoaderPool> pool, std::shared_ptr<BlockStorage> storage)
      : pool_(std::move(pool)), storage_(std::move(storage)) {}

  void Open(std::string_view connection_string, std::string_view, std::string_view, std::int32_t) override {
    if (open_) ThrowNotAllowed("Operation is not allowed when the connection is open.");
    Target target = TargetOf(connection_string);
    // A load the server is abandoning does not start another connection.
    ThrowIfStopped(kSource);
    Request request{RequestKind::kOpen, g_next_open.fetch_add(1), std::string(connection_string), {}};
    Reply reply = Run(target, request, target.connect_limit, false);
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
    const std::lock_guard lock(mutex_);
    if (running_) running_->Kill();
  }
  std::shared_ptr<const RecordBlock> Execute(std::string_view statement) override {
    if (!open_) ThrowNotAllowed("Operation is not allowed when the connection is closed.");
    ThrowIfStopped(target_.source.c_str());
    Request request{RequestKind::kQuery, open_id_, connection_string_, std::string(statement)};
    Reply reply = Run(target_, request, target_.query_limit, true);
    if (reply.kind == ReplyKind::kSmallBlock) return SmallBlockFrom(reply.bytes, storage_.get());
    return BlockFrom(std::move(reply.block), reply.block_size, storage_.get());
  }

 private:
  void ThrowIfStopped(const char* source) const {
    if (AllLoadsStopped() || AllQueriesStopped()) throw Cancelled(source, true);
    if (interrupted_.load()) throw Cancelled(source, false);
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
  Reply Run(const Target& t, const Request& request, std::chrono::seconds limit, bool query) {
    const auto deadline = LoaderProcess::Clock::now() + limit + kDeadlineGrace;
    LoaderPool::Lease lease = pool_->Acquire(t.key, deadline, [this] { return interrupted_.load(); });
    if (!lease) {
      ThrowIfStopped(t.source.c_str());
      throw TimedOut(t, limit, query);
    }
    {
      const std::lock_guard lock(mutex_);
      running_ = &*lease;
    }
    if (interrupted_.load()) lease->Kill();  // an Interrupt that came before running_ was set
    Reply reply;
    LoaderProcess::Outcome outcome;
    try {
      outcome = lease->Call(request, reply, deadline, StopLoadsFd(), pool_->settings().spin);
    } catch (...) {
      const std::lock_guard lock(mutex_);
      running_ = nullptr;
      throw;
    }
    bool killed = false;
    {
      const std::lock_guard lock(mutex_);
      running_ = nullptr;
      // An Interrupt that came during the call may have killed the loader
      // just after its reply was read: it must not go back to the pool,
      // where another client's load would find it dead.
      killed = interrupted_.load();
    }
    switch (outcome) {
      case LoaderProcess::Outcome::kReply:
        break;
      case LoaderProcess::Outcome::kDeadline:
        throw TimedOut(t, limit, query);
      case LoaderProcess::Outcome::kStopped:
        throw Cancelled(t.source, true);
      case LoaderProcess::Outcome::kEnded: {
        const std::string how = lease->HowItEnded();
        ThrowIfStopped(t.source.c_str());
        throw AutomationError(hresult::kFail, t.source, "The database driver ended unexpectedly (" + how + ").");
      }
    }
    switch (reply.kind) {
      case ReplyKind::kDone:
      case ReplyKind::kBlock:
      case ReplyKind::kSmallBlock:
        if (!killed) lease.Keep();  // else it ends with the lease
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
  Target target_;
  std::uint64_t open_id_ = 0;
  std::string connection_string_;
  bool open_ = false;
  std::atomic<bool> interrupted_{false};
  std::mutex mutex_;                      // guards running_ against Interrupt
  LoaderProcess* running_ = nullptr;      // the loader of the operation under way
};

}  // namespace

LoaderDataAccess::LoaderDataAccess(std::shared_ptr<LoaderPool> pool, std::shared_ptr<BlockStorage> storage)
    : pool_(std::move(pool)), storage_(std::move(storage)) {}

std::shared_ptr<Connection> LoaderDataAccess::CreateConnection() {
  return std::make_shared<LoaderConnection>(pool_, storage_);
}

std::shared_ptr<Recordset> LoaderDataAccess::CreateRecordset() { return NewClientRecordset(); }

}  // namespace tarnwick::loader
