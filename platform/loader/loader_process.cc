#include "platform/loader/loader_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/base/system_error.h"

extern char** environ;

namespace tarnwick::loader {
namespace {

constexpr const char* kSource = source::kDataAccess;
// waitid's id type for a pidfd (Linux 5.4; not named by every libc).
constexpr int kIdTypePidfd = 3;
// The descriptor the loader finds its socket on.
constexpr int kLoaderFd = 3;
// How long a loader that is being retired may take to leave by itself
// (its session's polite goodbye) before it is killed.
constexpr std::chrono::milliseconds kRetireGrace{200};

// Milliseconds from now to `deadline`, for poll (at least 0, at most a
// minute at a time).
int PollTimeout(LoaderProcess::Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - LoaderProcess::Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
}

// A spawn's file actions, freed with it.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

}  // namespace

std::unique_ptr<LoaderProcess> LoaderProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw SystemError(kSource, "socketpair for a database loader", errno);
  bus::UniqueFd server_end(pair[0]);
  bus::UniqueFd child_end(pair[1]);
  if (child_end.get() == kLoaderFd) {
    // dup2 onto itself would leave close-on-exec set.
    bus::UniqueFd moved(::fcntl(child_end.get(), F_DUPFD_CLOEXEC, kLoaderFd + 1));
    if (!moved) throw SystemError(kSource, "dup for a database loader", errno);
    child_end = std::move(moved);
  }
  if (::fcntl(server_end.get(), F_SETFL, O_NONBLOCK) != 0) throw SystemError(kSource, "fcntl", errno);

  FileActions fa;
  posix_spawn_file_actions_adddup2(&fa.actions, child_end.get(), kLoaderFd);
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, kLoaderFd + 1);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto loader = std::unique_ptr<LoaderProcess>(new LoaderProcess);
  const int rc = ::posix_spawn(&loader->pid_, program.c_str(), &fa.actions, nullptr, argv.data(), environ);
  if (rc != 0) {
    loader->pid_ = -1;
    if (rc == ENOENT || rc == EACCES)
      throw AutomationError(hresult::kFail, kSource,
                            "The database loader cannot be started (" + program + ": " + std::strerror(rc) + ").");
    throw SystemError(kSource, "starting a database loader", rc);
  }
  // The child is ours and not yet reaped, so its pid cannot have been reused.
  loader->pidfd_ = bus::UniqueFd(::pidfd_open(loader->pid_, 0));
  if (!loader->pidfd_) {
    const int error = errno;
    ::kill(loader->pid_, SIGKILL);
    int status = 0;
    ::waitpid(loader->pid_, &status, 0);
    loader->reaped_ = true;
    throw SystemError(kSource, "pidfd_open for a database loader", error);
  }
  loader->socket_ = std::move(server_end);
  return loader;
}

LoaderProcess::~LoaderProcess() {
  if (pid_ < 0 || reaped_) return;
  const bool polite = !broken_;
  socket_.reset();  // an idle loader leaves at the end of its input
  if (polite) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(kRetireGrace.count()));
  }
  Kill();
  Reap(true);
}

void LoaderProcess::Kill() noexcept {
  killed_.store(true);
  if (pidfd_) ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
}

bool LoaderProcess::Reap(bool wait) {
  if (reaped_) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(static_cast<idtype_t>(kIdTypePidfd), static_cast<id_t>(pidfd_.get()), &info, WEXITED | (wait ? 0 : WNOHANG));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 || info.si_pid == 0) return false;
  reaped_ = true;
  if (info.si_code == CLD_EXITED)
    ended_ = "exit status " + std::to_string(info.si_status);
  else
    ended_ = "signal " + std::to_string(info.si_status);
  return true;
}

std::string LoaderProcess::HowItEnded() {
  // The socket closes when the process ends, an instant before it can be
  // reaped; a loader that only closed its socket is made to end.
  if (!Reap(false)) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) Kill();
    Reap(true);
  }
  return ended_;
}

LoaderProcess::Outcome LoaderProcess::Call(const Request& request, Reply& reply, Clock::time_point deadline,
                                           int stop_fd, std::chrono::microseconds spin) {
  const std::string payload = Encode(request);
  const std::string frame = FrameHeader(payload.size()) + payload;
  broken_ = true;  // until the whole reply is read
  const auto stop_early = [&](Outcome why) {
    Kill();
    return why;
  };
  // Waits for `events` on the socket; the outcome when it must stop instead.
  Clock::time_point spin_until{};
  const auto await = [&](short events) -> std::optional<Outcome> {
    for (;;) {
      pollfd p[2] = {{socket_.get(), events, 0}, {stop_fd, POLLIN, 0}};
      const bool spinning = events == POLLIN && Clock::now() < spin_until;
      const int n = ::poll(p, stop_fd >= 0 ? 2 : 1, spinning ? 0 : PollTimeout(deadline));
      if (n == 0 && spinning) {
        // Polling, but never in the way of the loader on a busy CPU.
        ::sched_yield();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw SystemError(kSource, "poll", errno);
      if (stop_fd >= 0 && (p[1].revents & POLLIN)) return stop_early(Outcome::kStopped);
      if (p[0].revents) return std::nullopt;
      if (Clock::now() >= deadline) return stop_early(Outcome::kDeadline);
    }
  };

  // Sent at once where the socket has room (it nearly always has: one
  // request at a time), polled for only when it has not.
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(socket_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (auto why = await(POLLOUT)) return *why;
      continue;
    }
    if (n < 0) return Outcome::kEnded;  // EPIPE, ECONNRESET: the loader is gone
    sent += static_cast<std::size_t>(n);
  }

  spin_until = Clock::now() + spin;
  // The reply's header and, most often, all of it in the first read: a
  // buffer as large as a reply with a small block (never zeroed), grown
  // once its header tells a larger frame. The loader sends nothing but
  // this reply until it has the next request, so nothing past it is read.
  std::size_t room = 4 + kSmallBlock + 1024;
  auto in = std::make_unique_for_overwrite<char[]>(room);
  std::size_t got = 0;
  std::size_t want = 0;  // the whole frame, once its header is in
  bool descriptor_lost = false;
  bus::UniqueFd received;
  while (want == 0 || got < want) {
    if (auto why = await(POLLIN)) return *why;
    iovec iov{in.get() + got, room - got};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      if (errno == EMFILE || errno == ENFILE) throw SystemError(kSource, "receiving a record set's file", errno);
      return Outcome::kEnded;
    }
    if (msg.msg_flags & MSG_CTRUNC) descriptor_lost = true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        bus::UniqueFd owned(fd);
        if (!received) received = std::move(owned);  // any more close here
      }
    }
    if (n == 0) return Outcome::kEnded;
    got += static_cast<std::size_t>(n);
    if (want == 0 && got >= 4) {
      want = 4 + std::size_t{FrameLength(in.get())};
      if (got > want)
        throw AutomationError(hresult::kUnexpected, kSource, "The database loader sent more than its reply.");
      if (want > room) {
        auto larger = std::make_unique_for_overwrite<char[]>(want);
        std::memcpy(larger.get(), in.get(), got);
        in = std::move(larger);
      }
      room = want;  // never read past the frame
    }
  }
  // With the table full the kernel drops the descriptor and says so.
  if (descriptor_lost) throw SystemError(kSource, "receiving a record set's file", EMFILE);
  reply = DecodeReply(std::string_view(in.get() + 4, want - 4));
  reply.block = std::move(received);
  if (reply.kind == ReplyKind::kBlock && !reply.block)
    throw AutomationError(hresult::kUnexpected, kSource, "The database loader sent a record set without its file.");
  broken_ = false;
  return Outcome::kReply;
}

}  // namespace tarnwick::loader
