#include "platform/loader/loader_service.h"

#include <poll.h>
#include <sched.h>

#include <exception>
#include <new>
#include <string>

#include "platform/base/automation_error.h"
#include "platform/data/client_recordset.h"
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
      : providers_(std::move(providers)), limits_(limits) {}

  // The reply to one request, and the block whose file goes with it.
  Reply Handle(const Request& request, std::shared_ptr<const RecordBlock>& block) {
    Reply reply;
    try {
      switch (request.kind) {
        case RequestKind::kOpen:
          Connect(request);
          break;
        case RequestKind::kQuery:
          Connect(request);
          block = Rows([&] { return session_->Query(request.statement); });
          break;
        case RequestKind::kToken:
          reply.kind = ReplyKind::kToken;
          reply.token = TokenSession(request).ChangeToken();
          break;
        case RequestKind::kQueryWithToken: {
          // The opening first, as for a query (its login errors come first);
          // then the rows on the session the tokens are read on.
          Connect(request);
          DriverSession& tokens = TokenSession(request);
          block = Rows([&] { return tokens.QueryWithToken(request.statement, reply.token); });
          break;
        }
      }
      if (block && !block->shared_file()) {
        reply.kind = ReplyKind::kSmallBlock;
        reply.bytes.assign(reinterpret_cast<const char*>(block->bytes().data()), block->bytes().size());
        block.reset();
      } else if (block) {
        reply.kind = ReplyKind::kBlock;
        reply.block_size = block->bytes().size();
      }
    } catch (const AutomationError& e) {
      Forget();
      reply = Reply{};
      reply.kind = ReplyKind::kError;
      reply.error = e;
    } catch (const std::bad_alloc&) {
      Forget();
      reply = Reply{};
      reply.kind = ReplyKind::kOutOfMemory;
    } catch (const std::exception& e) {
      Forget();
      reply = Reply{};
      reply.kind = ReplyKind::kException;
      reply.what = e.what();
    }
    return reply;
  }

 private:
  // A statement's rows, its errors in the short form the server's own
  // connections give.
  template <typename Read>
  static std::shared_ptr<const RecordBlock> Rows(const Read& read) {
    try {
      return read();
    } catch (const AutomationError& e) {
      throw WithShortDescription(e);
    }
  }

  std::unique_ptr<DriverSession> NewSession(const std::string& connection_string) const {
    std::unique_ptr<DriverSession> session = providers_->Connect(connection_string);
    session->set_block_storage(storage_.get());
    session->set_block_limits(limits_);
    return session;
  }

  // A session for the request's opening: the one held when it serves it.
  void Connect(const Request& request) {
    if (session_ && request.connection_string == connection_string_ &&
        (request.open_id == open_id_ || keeps_sessions_) && session_->StillConnected()) {
      open_id_ = request.open_id;
      return;
    }
    // Only the opening's session: the token session stays.
    session_.reset();
    session_ = NewSession(request.connection_string);
    connection_string_ = request.connection_string;
    open_id_ = request.open_id;
    keeps_sessions_ = LoaderKeepsSessions(ChooseProvider(connection_string_).provider);
  }

  // The session change tokens are read on, held for as long as the loader
  // serves the same connection string, whatever the openings: a kept
  // session where the provider keeps them, else one of its own (for
  // SQLite, whose tokens compare only on one connection).
  DriverSession& TokenSession(const Request& request) {
    // The provider of the held opening's string is known; another is parsed.
    const bool keeps = session_ && request.connection_string == connection_string_
                           ? keeps_sessions_
                           : LoaderKeepsSessions(ChooseProvider(request.connection_string).provider);
    if (keeps) {
      if (!session_ || request.connection_string != connection_string_ || !session_->StillConnected())
        Connect(request);
      return *session_;
    }
    if (!tokens_ || request.connection_string != tokens_string_) {
      tokens_.reset();
      tokens_ = NewSession(request.connection_string);
      tokens_string_ = request.connection_string;
    }
    return *tokens_;
  }

  // After a failure: nothing held is trusted any more.
  void Forget() {
    session_.reset();
    connection_string_.clear();
    open_id_ = 0;
    tokens_.reset();
    tokens_string_.clear();
  }

  std::shared_ptr<const ProviderRegistry> providers_;
  const std::shared_ptr<BlockStorage> storage_ = std::make_shared<LoaderStorage>();
  BlockLimits limits_;
  std::unique_ptr<DriverSession> session_;  // the opening's
  std::string connection_string_;
  std::uint64_t open_id_ = 0;
  bool keeps_sessions_ = false;
  std::unique_ptr<DriverSession> tokens_;   // the token session, where not session_
  std::string tokens_string_;
};

}  // namespace

bool LoaderKeepsSessions(std::string_view provider) { return EqualsIgnoreCase(provider, "PostgreSQL"); }

bool ProviderHasChangeTokens(std::string_view provider) {
  return EqualsIgnoreCase(provider, "PostgreSQL") || EqualsIgnoreCase(provider, "SQLite");
}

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
