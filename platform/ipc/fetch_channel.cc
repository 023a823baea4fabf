#include "platform/ipc/fetch_channel.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "platform/base/system_error.h"

namespace tarnwick::bus {
namespace {

static_assert(sizeof(HeldFile) == 24, "the request's header is 24 bytes");

// The answer as it travels.
struct Wire {
  std::uint32_t kind;
  std::uint32_t reserved;  // zero
  std::uint64_t offset;
  std::uint64_t size;
};

// Room for one descriptor; a packet with more has the rest dropped by the
// kernel and comes with MSG_CTRUNC.
union OneFd {
  char buffer[CMSG_SPACE(sizeof(int))];
  cmsghdr align;
};

// Takes whatever descriptors `msg` brought (closing all but the first into
// `first`); returns how many there were.
int TakeDescriptors(msghdr& msg, UniqueFd& first) {
  int count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (count++ == 0) first = UniqueFd(fd);
      else ::close(fd);
    }
  }
  return count;
}

// One packet. `retry`: a read a signal interrupted is made again (a wait
// bounded by SO_RCVTIMEO is not: its caller decides what is left of it).
ssize_t ReceivePacket(int channel, void* data, std::size_t size, msghdr& msg, OneFd& control, int flags,
                      bool retry = true) {
  iovec iov{data, size};
  msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buffer;
  msg.msg_controllen = sizeof(control.buffer);
  ssize_t n;
  do n = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC | flags);
  while (n < 0 && errno == EINTR && retry);
  return n;
}

// What a received answer packet says; false when it is not an answer.
bool TakeAnswer(ssize_t n, msghdr& msg, const Wire& wire, FetchAnswer& answer, UniqueFd& file) {
  UniqueFd received;
  // An empty packet may carry descriptors too: they are taken (and closed)
  // whatever the packet holds.
  const int descriptors = n >= 0 ? TakeDescriptors(msg, received) : 0;
  if (n != static_cast<ssize_t>(sizeof wire) || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || wire.reserved != 0)
    return false;
  const auto kind = static_cast<FetchAnswerKind>(wire.kind);
  switch (kind) {
    case FetchAnswerKind::kRecordset:
      if (descriptors != 1) return false;
      file = std::move(received);
      answer = FetchAnswer{kind, FileSlice{file.get(), wire.offset, wire.size}};
      return true;
    case FetchAnswerKind::kUnchanged:
      if (descriptors != 0) return false;
      answer = FetchAnswer{kind, FileSlice{-1, wire.offset, wire.size}};
      return true;
    case FetchAnswerKind::kNull:
    case FetchAnswerKind::kAskTheBus:
      if (descriptors != 0) return false;
      answer = FetchAnswer{kind, {}};
      return true;
  }
  return false;
}

}  // namespace

std::pair<UniqueFd, UniqueFd> NewFetchChannel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
    throw SystemError("Tarnwick.Bus", "socketpair", errno);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool IdentityOf(const FileSlice& slice, HeldFile& held) {
  struct stat st {};
  if (::fstat(slice.fd, &st) != 0) return false;
  held = HeldFile{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), slice.offset};
  return true;
}

bool FitsFetchRequest(std::string_view path, std::string_view name) {
  return sizeof(HeldFile) + path.size() + 1 + name.size() <= kMaxFetchRequest &&
         path.find('\0') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool SendPacket(int channel, std::string_view bytes, int fd) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  OneFd control;
  if (fd >= 0) {
    std::memset(&control, 0, sizeof control);
    msg.msg_control = control.buffer;
    msg.msg_controllen = sizeof control.buffer;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  ssize_t n;
  do n = ::sendmsg(channel, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

bool SendFetchRequest(int channel, std::string_view path, std::string_view name, const HeldFile& held) {
  if (!FitsFetchRequest(path, name)) return false;
  char packet[kMaxFetchRequest];
  std::memcpy(packet, &held, sizeof held);
  char* key = packet + sizeof held;
  std::memcpy(key, path.data(), path.size());
  key[path.size()] = '\0';
  std::memcpy(key + path.size() + 1, name.data(), name.size());
  return SendPacket(channel, std::string_view(packet, sizeof held + path.size() + 1 + name.size()));
}

bool ReadFetchAnswer(int channel, FetchAnswer& answer, UniqueFd& file) {
  Wire wire{};
  msghdr msg;
  OneFd control;
  const ssize_t n = ReceivePacket(channel, &wire, sizeof wire, msg, control, MSG_DONTWAIT);
  return TakeAnswer(n, msg, wire, answer, file);
}

FetchWait WaitFetchAnswer(int channel, FetchAnswer& answer, UniqueFd& file) {
  Wire wire{};
  msghdr msg;
  OneFd control;
  const ssize_t n = ReceivePacket(channel, &wire, sizeof wire, msg, control, 0, /*retry=*/false);
  if (n < 0 && errno == EINTR) return FetchWait::kInterrupted;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return FetchWait::kTimedOut;
  return TakeAnswer(n, msg, wire, answer, file) ? FetchWait::kAnswer : FetchWait::kBroken;
}

FetchRead ReadFetchRequest(int channel, FetchRequest& request, bool wait) {
  msghdr msg;
  OneFd control;
  const ssize_t n = ReceivePacket(channel, request.buffer, sizeof request.buffer, msg, control, wait ? 0 : MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? FetchRead::kNothing : FetchRead::kBroken;
  UniqueFd unwanted;
  // Descriptors first, so that none stays open even on an empty packet; 0
  // bytes: the client closed its end, or sent an empty packet, which no
  // request is.
  const int descriptors = TakeDescriptors(msg, unwanted);
  if (n == 0 || descriptors != 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) return FetchRead::kBroken;
  // The answer to the last request must have been read: at most one
  // answer, and one descriptor, ever waits in the client's socket.
  int unread = 0;
  if (::ioctl(channel, SIOCOUTQ, &unread) != 0 || unread != 0) return FetchRead::kBroken;
  if (static_cast<std::size_t>(n) < sizeof request.held) return FetchRead::kBroken;
  std::memcpy(&request.held, request.buffer, sizeof request.held);
  request.key = std::string_view(request.buffer + sizeof request.held, static_cast<std::size_t>(n) - sizeof request.held);
  return SplitFetchRequest(request.key, request.path, request.name) ? FetchRead::kRequest : FetchRead::kBroken;
}

bool SplitFetchRequest(std::string_view key, std::string_view& path, std::string_view& name) {
  const std::size_t nul = key.find('\0');
  if (nul == std::string_view::npos || key.find('\0', nul + 1) != std::string_view::npos) return false;
  path = key.substr(0, nul);
  name = key.substr(nul + 1);
  return true;
}

bool SendFetchAnswer(int channel, const FetchAnswer& answer) {
  const bool rows = answer.kind == FetchAnswerKind::kRecordset;
  const bool slice = rows || answer.kind == FetchAnswerKind::kUnchanged;
  const Wire wire{static_cast<std::uint32_t>(answer.kind), 0, slice ? answer.slice.offset : 0,
                  slice ? answer.slice.size : 0};
  return SendPacket(channel, std::string_view(reinterpret_cast<const char*>(&wire), sizeof wire),
                    rows ? answer.slice.fd : -1);
}

}  // namespace tarnwick::bus
