#include "server/fetch_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/base/system_error.h"

namespace tarnwick::server {
namespace {

constexpr const char* kSource = "Tarnwick.Server";

void Wake(int eventfd) {
  const std::uint64_t one = 1;
  // A counter that only grows until read: a failed write (it cannot
  // overflow in practice) still leaves it readable.
  [[maybe_unused]] const ssize_t n = ::write(eventfd, &one, sizeof one);
}

}  // namespace

FetchServer::FetchServer(EventLoop& loop, Answer answer) : loop_(loop), answer_(std::move(answer)) {
  auto [server_end, client_end] = bus::NewFetchChannel();
  server_end_ = std::move(server_end);
  client_end_ = std::move(client_end);
  // The thread waits in its read; answers are sent without waiting
  // (MSG_DONTWAIT), so a client that does not read never blocks it.
  const int flags = ::fcntl(server_end_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(server_end_.get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
    throw SystemError(kSource, "fcntl", errno);
  wake_ = bus::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) throw SystemError(kSource, "eventfd", errno);
  loop_.WatchFd(wake_.get(), EventLoop::kReadable, [this](int) { OnForwarded(); });
  try {
    thread_ = std::thread([this] { Serve(); });
  } catch (const std::system_error& e) {
    loop_.UnwatchFd(wake_.get());
    throw SystemError(kSource, "starting the fetch channel's thread", e.code().value());
  }
}

FetchServer::~FetchServer() { Close(); }

void FetchServer::Serve() {
  // Told apart from the apartments' threads in top -H, perf and gdb.
  ::pthread_setname_np(::pthread_self(), "tarnwick-fetch");
  bus::FetchRequest request;
  for (;;) {
    const bus::FetchRead read = bus::ReadFetchRequest(server_end_.get(), request, /*wait=*/true);
    if (read == bus::FetchRead::kBroken) break;
    if (read == bus::FetchRead::kNothing) {
      // Not on a blocking socket; should it happen, wait rather than spin.
      pollfd p{server_end_.get(), POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    last_fetch_.store(EventLoop::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    bool answered = false;
    bool sent = true;
    {
      const std::lock_guard lock(mutex_);
      if (view_open_) {
        if (const auto it = view_.find(request.key); it != view_.end()) {
          answered = true;
          sent = bus::SendFetchAnswer(server_end_.get(), Reply(it->second, request.held));
        }
      }
      if (!answered) {
        forwarded_.assign(request.key);
        forwarded_held_ = request.held;
      }
    }
    if (!sent) break;
    if (answered) continue;
    // One request at a time here too: the next is read only once the loop
    // has answered this one, or the rule that no answer is left unread
    // when a request comes could not be kept.
    Wake(wake_.get());
    std::unique_lock lock(mutex_);
    forward_done_.wait(lock, [this] { return forwarded_.empty() || broken_.load(); });
    if (broken_.load()) return;
  }
  Break();
}

void FetchServer::Break() {
  broken_.store(true);
  // The client reads a hang-up at once; its blocked read (if this is the
  // loop's thread stopping it) returns.
  ::shutdown(server_end_.get(), SHUT_RDWR);
  Wake(wake_.get());
}

void FetchServer::OnForwarded() {
  ++forwarded_runs_;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
  if (broken_.load()) {
    Close();
    return;
  }
  std::string key;
  bus::HeldFile held;
  {
    const std::lock_guard lock(mutex_);
    key = forwarded_;
    held = forwarded_held_;
  }
  std::string_view path, name;
  if (key.empty() || !bus::SplitFetchRequest(key, path, name)) return;
  Kept kept{answer_(path, name), {}};
  // Without the file's name (it cannot be looked at), the descriptor
  // always goes.
  if (kept.answer.kind == bus::FetchAnswerKind::kRecordset && !bus::IdentityOf(kept.answer.slice, kept.file))
    kept.file = {};
  {
    const std::lock_guard lock(mutex_);
    if (bus::SendFetchAnswer(server_end_.get(), Reply(kept, held))) {
      if (kept.answer.kind != bus::FetchAnswerKind::kAskTheBus) Keep(std::move(key), kept);
    } else {
      Break();  // Close follows on the wake-up
    }
    forwarded_.clear();
  }
  forward_done_.notify_one();
}

bus::FetchAnswer FetchServer::Reply(const Kept& kept, const bus::HeldFile& held) {
  if (kept.answer.kind == bus::FetchAnswerKind::kRecordset && held != bus::HeldFile{} && held == kept.file)
    return {bus::FetchAnswerKind::kUnchanged, FileSlice{-1, kept.answer.slice.offset, kept.answer.slice.size}};
  return kept.answer;
}

void FetchServer::Keep(std::string key, const Kept& kept) {
  // The client names what it asks for: names no list has (answered null),
  // or one list's name spelt many ways, must not grow the view without
  // bound. Past the bound it starts again empty; the lists a client really
  // fetches come back into it at once.
  if (view_bytes_ + key.size() > kMaxViewBytes) {
    view_.clear();
    view_bytes_ = 0;
  }
  const std::size_t size = key.size();
  if (view_.insert_or_assign(std::move(key), kept).second) view_bytes_ += size;
}

void FetchServer::OpenView() {
  // Anything the loop ran besides forwarded requests may have changed any
  // answer: the view starts again empty.
  const std::uint64_t other = loop_.callbacks_run() - forwarded_runs_;
  const std::lock_guard lock(mutex_);
  if (other != other_runs_) {
    view_.clear();
    view_bytes_ = 0;
    other_runs_ = other;
  }
  view_open_ = !broken_.load();
}

void FetchServer::CloseView() {
  const std::lock_guard lock(mutex_);
  view_open_ = false;
}

void FetchServer::Close() {
  if (!server_end_) return;
  loop_.UnwatchFd(wake_.get());
  {
    // Under the lock: a thread waiting for its forwarded request sees it.
    const std::lock_guard lock(mutex_);
    broken_.store(true);
  }
  forward_done_.notify_one();
  ::shutdown(server_end_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  {
    const std::lock_guard lock(mutex_);
    view_open_ = false;
    view_.clear();
    view_bytes_ = 0;
  }
  server_end_.reset();
  wake_.reset();
}

}  // namespace tarnwick::server
