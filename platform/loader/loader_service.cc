#include "platform/loader/loader_service.h"

#include <poll.h>
#include <sched.h>

#include <exception>
#include <new>
#include <string>

#include "platform/base/automation_error.h"
#include "platform/data/provider_data_access.h"
#include "platform/ipc/block_files.h"
#include "platform/loader/loader_wire.h"

namespace tarnwick::loader {
namespace {

// Small blocks on the heap (they travel in the reply), others each in a
// sealed file of their own.
class LoaderStorage final : public BlockStorage {
 public:
  std::unique_ptr<BlockRegion> Allocate(std::size_t size) override {
    return size <= kSmallBlock ? NewHeapRegion(size) : files_.Allocate(size);
  }

 private:
  bus::MemfdBlockStorage files_;
};

class Service {
 public:
  Service(std::shared_ptr<const ProviderRegistry> providers, BlockLimits limits)
      : data_(std::move(providers), std::make_shared<LoaderStorage>(), limits) {}

  // The reply to one request, and the block whose file goes with it.
  Reply Handle(const Request& request, std::shared_ptr<const RecordBlock>& block) {
    Reply reply;
    try {
      Connect(request);
      if (request.kind == RequestKind::kQuery) {
        block = connection_->Execute(request.statement);
        if (!block->shared_file()) {
          reply.kind = ReplyKind::kSmallBlock;
          reply.bytes.assign(reinterpret_cast<const char*>(block->bytes().data()), block->bytes().size());
          block.reset();
        } else {
          reply.kind = ReplyKind::kBlock;
          reply.block_size = block->bytes().size();
        }
      }
    } catch (const AutomationError& e) {
      Forget();
      reply.kind = ReplyKind::kError;
      reply.error = e;
    } catch (const std::bad_alloc&) {
      Forget();
      reply.kind = ReplyKind::kOutOfMemory;
    } catch (const std::exception& e) {
      Forget();
      reply.kind = ReplyKind::kException;
      reply.what = e.what();
    }
    return reply;
  }

 private:
  // A session for the request's opening: the one held when it serves it.
  void Connect(const Request& request) {
    if (connection_ && request.connection_string == connection_string_ &&
        (request.open_id == open_id_ || keeps_sessions_)) {
      open_id_ = request.open_id;
      return;
    }
    Forget();
    std::shared_ptr<Connection> connection = data_.CreateConnection();
    connection->Open(request.connection_string, "", "", adConnectUnspecified);
    connection_ = std::move(connection);
    connection_string_ = request.connection_string;
    open_id_ = request.open_id;
    keeps_sessions_ = LoaderKeepsSessions(ChooseProvider(connection_string_).provider);
  }
  void Forget() {
    connection_.reset();
    connection_string_.clear();
    open_id_ = 0;
  }

  ProviderDataAccess data_;
  std::shared_ptr<Connection> connection_;
  std::string connection_string_;
  std::uint64_t open_id_ = 0;
  bool keeps_sessions_ = false;
};

}  // namespace

bool LoaderKeepsSessions(std::string_view provider) { return EqualsIgnoreCase(provider, "PostgreSQL"); }

int ServeRequests(int fd, std::shared_ptr<const ProviderRegistry> providers, BlockLimits limits,
                  std::chrono::microseconds spin) {
  Service service(std::move(providers), limits);
  const auto await_request = [&] {
    const auto until = std::chrono::steady_clock::now() + spin;
    pollfd p{fd, POLLIN, 0};
    while (std::chrono::steady_clock::now() < until) {
      if (::poll(&p, 1, 0) != 0) return;
      ::sched_yield();  // never in the way of the server on a busy CPU
    }
  };
  try {
    for (;;) {
      await_request();
      std::optional<std::string> payload = ReadFrame(fd);
      if (!payload) break;
      const Request request = DecodeRequest(*payload);
      std::shared_ptr<const RecordBlock> block;
      const Reply reply = service.Handle(request, block);
      const SharedFile* file = block ? block->shared_file() : nullptr;
      WriteFrame(fd, Encode(reply), file ? file->Where().fd : -1);
    }
  } catch (const AutomationError&) {
    return 1;  // the server went away mid-frame, or sent what is not a request
  }
  return 0;
}

}  // namespace tarnwick::loader
