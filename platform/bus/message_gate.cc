#include "platform/bus/message_gate.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarnwick::bus {
namespace {

// The fixed part of a D-Bus header: endianness, type, flags, version, body
// length (u32), serial (u32), length of the header-fields array (u32).
constexpr std::size_t kFixedHeader = 16;
// One read at most; the gate holds no more than this.
constexpr std::size_t kReadChunk = 64 * 1024;
// A read takes what has arrived, at least this much (the end of the stream
// announces no bytes); a gate holds on to no more room than this between
// messages. Every client has a gate: room kept for a whole chunk would be
// resident for each of them, however small its calls.
constexpr std::size_t kSmallRead = 4 * 1024;
// The handshake is a few short lines; sd-bus refuses much less than this.
constexpr std::uint64_t kMaxHandshakeBytes = 64 * 1024;
// Descriptors that one read may carry (a message carrying more is damaged:
// the kernel closes the rest and sd-bus ends the connection).
constexpr std::size_t kMaxFdsPerRead = 64;
// Header fields of a real call: a path, an interface, a member, a
// signature, a few hundred bytes.
constexpr std::uint64_t kMaxFieldsBytes = 64 * 1024;
// How often a gate waiting for room looks again.
constexpr std::chrono::milliseconds kRoomRetry{10};
// Reads (or handshake lines) handled per turn, so that one stream cannot
// starve the loop.
constexpr int kMaxRoundsPerTurn = 16;
// Times per turn the gate has sd-bus read its end of the pair when it is
// full: a call at the size limit passes in one turn.
constexpr int kMaxBusReadsPerTurn = 32;

std::uint32_t Read32(const char* p, bool little) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return little ? (std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24)
                : (std::uint32_t{b[3]} | std::uint32_t{b[2]} << 8 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[0]} << 24);
}

}  // namespace

MessageGate::MessageGate(EventLoop& loop, UniqueFd client, UniqueFd to_bus, Limits limits,
                         std::shared_ptr<PartialBytes> totals, Ended ended, Refused refused,
                         std::function<void()> bus_read, std::shared_ptr<std::atomic<bool>> heard)
    : loop_(loop),
      client_(std::move(client)),
      to_bus_(std::move(to_bus)),
      limits_(limits),
      totals_(std::move(totals)),
      ended_(std::move(ended)),
      refused_(std::move(refused)),
      bus_read_(std::move(bus_read)),
      heard_(std::move(heard)) {
  last_progress_ = EventLoop::Clock::now();
  WaitForClient();
}

MessageGate::~MessageGate() {
  if (client_) loop_.UnwatchFd(client_.get());
  if (to_bus_) loop_.UnwatchFd(to_bus_.get());
  if (idle_timer_) loop_.CancelTimer(idle_timer_);
  if (room_timer_) loop_.CancelTimer(room_timer_);
  GiveBack();
}

void MessageGate::GiveBack() {
  if (counted_) totals_->bytes.fetch_sub(counted_);
  counted_ = 0;
}

void MessageGate::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  GiveBack();
  if (idle_timer_) loop_.CancelTimer(idle_timer_);
  if (room_timer_) loop_.CancelTimer(room_timer_);
  idle_timer_ = room_timer_ = 0;
  loop_.UnwatchFd(client_.get());
  loop_.UnwatchFd(to_bus_.get());
  // Shut down, not only closed: other descriptors of the client's socket
  // (sd-bus's, the router's) must see the end too.
  ::shutdown(client_.get(), SHUT_RDWR);
  ::shutdown(to_bus_.get(), SHUT_RDWR);
  held_.clear();
  pos_ = 0;
  fds_.clear();
}

void MessageGate::End(const std::string& why) {
  if (phase_ == Phase::kClosed) return;
  Close();
  if (ended_) ended_(why);
}

void MessageGate::BusRead(bool running) {
  // Only a running connection ends the handshake. sd-bus holds a BEGIN it
  // has read until its own answers (OK, AGREE_UNIX_FD) are written, so a
  // BEGIN read but not yet acted on looks, from here, just like one turned
  // down; what follows it is a message only once sd-bus runs. A client
  // whose BEGIN sd-bus does turn down (it never authenticated) waits here
  // until sd-bus's handshake limit ends its connection.
  if (phase_ != Phase::kAwaitBegin || !running) return;
  phase_ = Phase::kMessages;
  last_progress_ = EventLoop::Clock::now();
  Pump();
}

void MessageGate::WaitForClient() {
  waiting_client_ = true;
  loop_.WatchFd(client_.get(), EventLoop::kReadable, [this](int) {
    waiting_client_ = false;
    loop_.UnwatchFd(client_.get());
    Pump();
  });
  ArmIdle();
}

void MessageGate::WaitForBus() {
  waiting_client_ = false;
  loop_.UnwatchFd(client_.get());
  loop_.WatchFd(to_bus_.get(), EventLoop::kWritable, [this](int) {
    loop_.UnwatchFd(to_bus_.get());
    last_progress_ = EventLoop::Clock::now();  // the client was not the one waited for
    Pump();
  });
}

void MessageGate::WaitForRoom() {
  waiting_client_ = false;
  loop_.UnwatchFd(client_.get());
  room_timer_ = loop_.AddTimer(kRoomRetry, [this] {
    room_timer_ = 0;
    last_progress_ = EventLoop::Clock::now();
    Pump();
  });
}

void MessageGate::ArmIdle() {
  if (idle_timer_ || phase_ != Phase::kMessages) return;
  const bool under_way = remaining_ > 0 || pos_ < held_.size();
  if (!under_way) return;
  const auto due = last_progress_ + limits_.idle;
  const auto now = EventLoop::Clock::now();
  const auto delay = due > now ? std::chrono::ceil<std::chrono::milliseconds>(due - now) : std::chrono::milliseconds(0);
  idle_timer_ = loop_.AddTimer(delay, [this] {
    idle_timer_ = 0;
    if (!waiting_client_ || phase_ != Phase::kMessages) return;
    if (EventLoop::Clock::now() - last_progress_ >= limits_.idle) {
      End("sent part of a message and then nothing for " + std::to_string(limits_.idle.count()) +
          " ms: limit of idle time within a message reached (TARNWICK_PARTIAL_MESSAGE_IDLE_MS)");
      return;
    }
    ArmIdle();
  });
}

void MessageGate::Pump() {
  if (pumping_) return;  // sd-bus's read, asked from inside, comes back here
  pumping_ = true;
  reads_asked_ = 0;
  wrote_ = false;
  PumpRounds();
  pumping_ = false;
  // sd-bus takes what was passed on in this turn, not after another poll.
  if (wrote_ && bus_read_ && phase_ != Phase::kClosed) bus_read_();
}

void MessageGate::PumpRounds() {
  for (int round = 0; round < kMaxRoundsPerTurn; ++round) {
    if (phase_ == Phase::kClosed || !PassOn()) return;  // waiting for sd-bus, room or the end of the handshake
    if (eof_) {
      // Everything the client sent has been passed on: so is its end.
      ::shutdown(to_bus_.get(), SHUT_WR);
      return;
    }
    if (!ReadClient() && !eof_) {
      WaitForClient();
      return;
    }
  }
  // More on the next turn, after the loop's other work: what was read last
  // is held, so the client's socket may have nothing more to wake us.
  loop_.Post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) Pump();
  });
}

bool MessageGate::ReadClient() {
  // Held bytes are all passed on (or a header's start): keep them at the front.
  if (pos_ > 0) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(pos_));
    scan_ -= std::min(scan_, pos_);
    fds_end_ -= std::min(fds_end_, pos_);
    pos_ = 0;
  }
  if (held_.empty() && held_.capacity() > kSmallRead) std::vector<char>().swap(held_);
  // What has arrived, up to a chunk, however many messages that holds:
  // descriptors that come with a read came with its last bytes (the kernel
  // ends a read after the data that carried them), so they go with the
  // piece passed on that ends where the read ended: the message that the
  // sender's write began.
  int arrived = 0;
  if (::ioctl(client_.get(), FIONREAD, &arrived) < 0) arrived = 0;
  const std::size_t want =
      std::min(kReadChunk - held_.size(), std::max(kSmallRead, static_cast<std::size_t>(std::max(arrived, 0))));
  if (want == 0) return true;
  const std::size_t at = held_.size();
  held_.resize(at + want);
  iovec iov{held_.data() + at, want};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  ssize_t k;
  do {
    k = ::recvmsg(client_.get(), &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (k < 0 && errno == EINTR);
  held_.resize(at + static_cast<std::size_t>(std::max<ssize_t>(k, 0)));
  if (k > 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < n; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds_.emplace_back(fd);
      }
    }
    if (!fds_.empty()) fds_end_ = held_.size();
    last_progress_ = EventLoop::Clock::now();
    if (heard_) heard_->store(true, std::memory_order_relaxed);
    return true;
  }
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  eof_ = true;  // the end of the stream, or a reset: sd-bus hears it as the end
  return false;
}

bool MessageGate::PassOn() {
  switch (phase_) {
    case Phase::kHandshake:
      return PassHandshake();
    case Phase::kMessages:
      return PassMessages();
    case Phase::kAwaitBegin:
    case Phase::kClosed:
      return false;
  }
  return false;
}

bool MessageGate::PassHandshake() {
  // Up to the end of a BEGIN line at most; what is scanned is passed on.
  while (scan_ < held_.size() && !begin_seen_) {
    const char c = held_[scan_++];
    ++handshake_bytes_;
    if (line_.size() < 16) line_.push_back(c);
    if (c == '\n') {
      begin_seen_ = line_ == "BEGIN\r\n";
      line_.clear();
    }
  }
  if (handshake_bytes_ > kMaxHandshakeBytes) {
    End("sent " + std::to_string(handshake_bytes_) + " bytes of handshake without beginning");
    return false;
  }
  const std::size_t n = scan_ - pos_;
  if (Write(n) < n) {
    if (phase_ != Phase::kClosed) WaitForBus();
    return false;
  }
  if (begin_seen_) {
    begin_seen_ = false;
    phase_ = Phase::kAwaitBegin;  // BusRead decides what follows
    return false;
  }
  return true;
}

bool MessageGate::PassMessages() {
  for (;;) {
    const std::size_t have = held_.size() - pos_;
    if (remaining_ == 0) {
      if (have < kFixedHeader) return true;  // the rest of the header first
      const char* h = held_.data() + pos_;
      if (h[0] != 'l' && h[0] != 'B') {
        End("sent something that is not a D-Bus message");
        return false;
      }
      const bool little = h[0] == 'l';
      const std::uint64_t fields = Read32(h + 12, little);
      const std::uint64_t body = Read32(h + 4, little);
      const std::uint64_t size = kFixedHeader + ((fields + 7) & ~std::uint64_t{7}) + body;
      if (size > limits_.max_message_bytes) {
        if (fields > kMaxFieldsBytes) {
          End("announced header fields of " + std::to_string(fields) + " bytes: no call has so many");
          return false;
        }
        // Dropped as it comes; its caller hears why once it has gone by.
        dropping_ = true;
        answer_dropped_ = (h[2] & 0x1) == 0;  // NO_REPLY_EXPECTED not set
        dropped_serial_ = Read32(h + 8, little);
        remaining_ = size;
        continue;
      }
      if (size > limits_.small_message_bytes) {
        std::uint64_t now = totals_->bytes.load();
        do {
          if (now + size > limits_.max_partial_total) {
            WaitForRoom();
            return false;
          }
        } while (!totals_->bytes.compare_exchange_weak(now, now + size));
        counted_ = size;
      }
      remaining_ = size;
    }
    if (have == 0) return true;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, have));
    if (dropping_) {
      if (pos_ + n >= fds_end_) fds_.clear();  // they came with it
      pos_ += n;
      remaining_ -= n;
      if (remaining_ > 0) continue;
      dropping_ = false;
      if (answer_dropped_ && refused_) refused_(dropped_serial_);
      if (phase_ == Phase::kClosed) return false;
      continue;
    }
    const std::size_t written = Write(n);
    if (phase_ == Phase::kClosed) return false;
    remaining_ -= written;
    if (remaining_ == 0) GiveBack();
    if (written < n) {
      // sd-bus reads on this thread: let it take what it has now, rather
      // than a pair's worth per turn of the loop (a large call would take
      // dozens of turns, each behind the loop's other work).
      if (bus_read_ && reads_asked_ < kMaxBusReadsPerTurn) {
        ++reads_asked_;
        bus_read_();
        if (phase_ == Phase::kClosed) return false;
        continue;
      }
      WaitForBus();
      return false;
    }
  }
}

std::size_t MessageGate::Write(std::size_t n) {
  if (n == 0) return 0;
  iovec iov{held_.data() + pos_, n};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
  if (!fds_.empty() && pos_ + n >= fds_end_) {
    const std::size_t count = std::min(fds_.size(), kMaxFdsPerRead);
    mh.msg_control = control;
    mh.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = fds_[i].get();
      std::memcpy(CMSG_DATA(c) + i * sizeof(int), &fd, sizeof fd);
    }
  }
  ssize_t k;
  do {
    k = ::sendmsg(to_bus_.get(), &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (k < 0 && errno == EINTR);
  if (k < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    Close();  // sd-bus's end has gone: the connection is ending
    return 0;
  }
  if (mh.msg_control) fds_.clear();  // they went with the first byte
  wrote_ = true;
  pos_ += static_cast<std::size_t>(k);
  return static_cast<std::size_t>(k);
}

}  // namespace tarnwick::bus
