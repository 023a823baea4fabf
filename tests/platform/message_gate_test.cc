// The gate in front of sd-bus on a direct connection: what reaches the bus
// side of its pair, and when, for a client socket the test writes by hand.
#include "platform/bus/message_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::bus {
namespace {

using namespace std::chrono_literals;

constexpr MessageGate::Limits kLimits{.max_message_bytes = 1 << 20, .max_partial_total = 300 * 1024, .idle = 200ms};

// A little-endian method call of `total` bytes: the fixed header (no header
// fields), then `fill` to the end.
std::string Message(std::size_t total, char fill = 'x', std::uint32_t serial = 7, char flags = 0) {
  std::string m(16, '\0');
  m[0] = 'l';
  m[1] = 1;
  m[2] = flags;
  m[3] = 1;
  const std::uint32_t body = static_cast<std::uint32_t>(total - 16);
  std::memcpy(&m[4], &body, 4);
  std::memcpy(&m[8], &serial, 4);
  m.resize(total, fill);
  return m;
}

std::pair<UniqueFd, UniqueFd> Pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

// One gate: the test writes the client's end and reads the bus's end (as
// sd-bus would, when `reading`).
struct Rig {
  explicit Rig(EventLoop& loop, std::shared_ptr<PartialBytes> totals, MessageGate::Limits limits = kLimits)
      : loop(loop) {
    auto [c, g] = Pair();
    auto [b, o] = Pair();
    client = std::move(c);
    bus_side = std::move(b);
    gate = std::make_unique<MessageGate>(
        loop, std::move(g), std::move(o), limits, std::move(totals), [this](const std::string& why) { ended = why; },
        [this](std::uint32_t serial) { refused.push_back(serial); });
    loop.WatchFd(bus_side.get(), EventLoop::kReadable, [this](int) { Drain(); });
  }
  ~Rig() { loop.UnwatchFd(bus_side.get()); }
  void Drain() {
    if (!reading) return;
    char buf[65536];
    for (int i = 0; i < 64; ++i) {
      const ssize_t k = ::read(bus_side.get(), buf, sizeof buf);
      if (k > 0) received.append(buf, static_cast<std::size_t>(k));
      if (k == 0) bus_eof = true;
      if (k <= 0) return;
    }
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Through the handshake into the messages.
  void Begin() {
    const std::string lines = std::string(1, '\0') + "AUTH EXTERNAL 30\r\nBEGIN\r\n";
    Send(lines);
    EXPECT_TRUE(Until([&] { return received == lines; }));
    gate->BusRead(true);
    received.clear();
  }
  bool Until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    return loop.RunUntil(
        [&] {
          Drain();
          return done();
        },
        limit);
  }
  EventLoop& loop;
  UniqueFd client, bus_side;
  std::unique_ptr<MessageGate> gate;
  std::string received;
  std::string ended;
  std::vector<std::uint32_t> refused;
  bool reading = true;
  bool bus_eof = false;
};

bool HungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
}

TEST(MessageGate, TheHandshakePassesUpToBeginAndWhatFollowsWaitsUntilSdBusRuns) {
  EventLoop loop;
  auto totals = std::make_shared<PartialBytes>();
  const std::string lines = std::string(1, '\0') + "AUTH EXTERNAL 30\r\nNEGOTIATE_UNIX_FD\r\nBEGIN\r\n";
  // The start of a message past the limit: where messages begin, it ends
  // the connection; held back before, nothing of it reaches sd-bus.
  const std::string message = Message(100 << 20).substr(0, 100);
  Rig rig(loop, totals);
  rig.Send(lines + message);
  ASSERT_TRUE(rig.Until([&] { return rig.received.size() >= lines.size(); }));
  rig.Until([] { return false; }, 50ms);
  EXPECT_EQ(rig.received, lines) << "bytes after BEGIN passed on before sd-bus took it";
  // sd-bus has read BEGIN but not run yet (it first writes its own answers,
  // or it turned BEGIN down): nothing more passes, however often it reads.
  for (int i = 0; i < 3; ++i) {
    rig.gate->BusRead(false);
    rig.Until([] { return false; }, 20ms);
    EXPECT_EQ(rig.received, lines);
    EXPECT_TRUE(rig.ended.empty()) << rig.ended;
  }
  // Running: what follows is a message, and this one is past the limit.
  rig.gate->BusRead(true);
  rig.Until([&] { return rig.bus_eof; });
  EXPECT_EQ(rig.received, lines);
  EXPECT_FALSE(rig.ended.empty()) << "a message announced past the limit did not end the connection";
}

// A call past the limit is read and dropped, never passed on; its serial
// is reported once it has gone by (unless it wants no answer), and the
// messages after it pass as usual.
TEST(MessageGate, ACallPastTheLimitIsDroppedAsItComesAndReported) {
  EventLoop loop;
  auto totals = std::make_shared<PartialBytes>();
  Rig rig(loop, totals);
  rig.Begin();
  const std::string before = Message(64, 'b'), after = Message(96, 'a');
  const std::string huge = Message(3 << 20, 'h', 41), quiet = Message(2 << 20, 'q', 42, /*NO_REPLY_EXPECTED*/ 1);
  rig.Send(before);
  std::size_t written = 0;
  const std::string stream = huge + quiet + after;
  for (int i = 0; i < 20000 && written < stream.size(); ++i) {
    const ssize_t k = ::send(rig.client.get(), stream.data() + written, stream.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) written += static_cast<std::size_t>(k);
    rig.Until([] { return false; }, 1ms);
    EXPECT_LE(rig.received.size(), before.size() + after.size());
  }
  EXPECT_TRUE(rig.Until([&] { return rig.received.size() == before.size() + after.size(); }));
  EXPECT_EQ(rig.received, before + after) << "only the messages within the limit";
  EXPECT_EQ(rig.refused, std::vector<std::uint32_t>{41});
  EXPECT_EQ(rig.ended, "");
  EXPECT_EQ(totals->bytes.load(), 0u);
}

// What no reader can take for a call: a header that is not a D-Bus header,
// header fields past 64 KiB. The connection ends at once.
TEST(MessageGate, WhatCannotBeACallEndsTheConnection) {
  std::string huge_fields = Message(200 << 20);
  const std::uint32_t fields = 100 << 20;
  std::memcpy(&huge_fields[12], &fields, 4);
  const struct {
    const char* name;
    std::string bytes;
    const char* said;
  } cases[] = {
      {"not a D-Bus header", "GET / HTTP/1.1\r\n\r\n", "not a D-Bus message"},
      {"100 MiB of header fields", huge_fields.substr(0, 4096), "header fields of 104857600 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    Rig rig(loop, std::make_shared<PartialBytes>());
    rig.Begin();
    rig.Send(Message(64) + c.bytes);
    EXPECT_TRUE(rig.Until([&] { return rig.bus_eof; }));
    EXPECT_EQ(rig.received, Message(64));
    EXPECT_NE(rig.ended.find(c.said), std::string::npos) << rig.ended;
    EXPECT_TRUE(HungUp(rig.client.get())) << "the client sees the end";
  }
}

// Three gates share a total of 300 KiB: the first 200 KiB message passes,
// the second waits at its header until the first has passed whole, and a
// small message passes whatever the total holds.
TEST(MessageGate, LargeMessagesUnderWayAreHeldWithinTheTotalAndSmallOnesAlwaysPass) {
  EventLoop loop;
  auto totals = std::make_shared<PartialBytes>();
  Rig a(loop, totals), b(loop, totals), small(loop, totals);
  a.Begin();
  b.Begin();
  small.Begin();
  const std::string first = Message(200 * 1024, 'a');
  const std::string second = Message(200 * 1024, 'b');
  a.Send(first.substr(0, 1000));
  ASSERT_TRUE(a.Until([&] { return a.received.size() == 1000; }));
  EXPECT_EQ(totals->bytes.load(), first.size());
  b.Send(second.substr(0, 1000));
  a.Until([] { return false; }, 100ms);
  EXPECT_EQ(b.received, "") << "the second message's header is held while there is no room";
  const std::string tiny = Message(200);
  small.Send(tiny);
  EXPECT_TRUE(small.Until([&] { return small.received == tiny; }));
  // The first one ends: there is room, and the second passes.
  std::string rest = first.substr(1000);
  for (std::size_t at = 0; at < rest.size();) {
    const ssize_t k = ::send(a.client.get(), rest.data() + at, rest.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) at += static_cast<std::size_t>(k);
    a.Until([] { return false; }, 1ms);
  }
  EXPECT_TRUE(b.Until([&] { return a.received == first && b.received.size() == 1000; }));
  EXPECT_EQ(b.received, second.substr(0, 1000));
  EXPECT_EQ(totals->bytes.load(), second.size());
  EXPECT_EQ(a.ended + b.ended + small.ended, "");
  b.gate.reset();
  EXPECT_EQ(totals->bytes.load(), 0u) << "a gate that goes gives its share back";
}

// Reads take what has arrived: a burst of small calls larger than one read,
// a call split part way through its header, a call larger than the gate's
// whole chunk, and small ones after it all reach sd-bus whole and in order.
TEST(MessageGate, BurstsAndLargeCallsPassWholeAndInOrder) {
  EventLoop loop;
  Rig rig(loop, std::make_shared<PartialBytes>());
  rig.Begin();
  std::string expected;
  // Written as the gate takes it (a gate that stops reading fails the test).
  const auto send = [&](const std::string& bytes) {
    expected += bytes;
    std::size_t at = 0;
    for (int turn = 0; turn < 5000 && at < bytes.size(); ++turn) {
      const ssize_t k = ::send(rig.client.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) at += static_cast<std::size_t>(k);
      rig.Until([] { return false; }, 1ms);
    }
    ASSERT_EQ(at, bytes.size()) << "the gate stopped reading";
  };
  std::string burst;
  for (std::uint32_t i = 0; i < 100; ++i) burst += Message(200 + i, static_cast<char>('a' + i % 26), i + 1);
  send(burst);  // one write of about 30 KiB
  // A call whose header is split between two writes, the first after a
  // burst: the gate holds its start while it waits for the rest.
  const std::string split = Message(300, 's', 400);
  send(burst + split.substr(0, 10));
  rig.Until([] { return false; }, 50ms);
  send(split.substr(10));
  send(Message(150 * 1024, 'L', 500));
  for (std::uint32_t i = 0; i < 3; ++i) send(Message(100, 'z', 600 + i));
  send(burst);
  EXPECT_TRUE(rig.Until([&] { return rig.received.size() >= expected.size(); }));
  EXPECT_TRUE(rig.received == expected) << "received " << rig.received.size() << " of " << expected.size() << " bytes";
  EXPECT_EQ(rig.ended, "");
}

// A message part way through that gets nothing more ends after the idle
// time; one that waits because the bus side does not read does not.
TEST(MessageGate, AStalledMessageEndsTheConnectionButAHeldBackOneDoesNot) {
  EventLoop loop;
  auto totals = std::make_shared<PartialBytes>();
  Rig stalled(loop, totals), held(loop, totals);
  stalled.Begin();
  held.Begin();
  const std::string m = Message(200 * 1024);
  stalled.Send(m.substr(0, 5000));
  // The held one is sent whole, but its bus side reads nothing for a while:
  // the pair and the client's socket fill, the gate waits for the bus.
  held.reading = false;
  std::size_t at = 0;
  for (int i = 0; i < 1000 && at < m.size(); ++i) {
    const ssize_t k = ::send(held.client.get(), m.data() + at, m.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) at += static_cast<std::size_t>(k);
    held.Until([] { return false; }, 1ms);
  }
  EXPECT_TRUE(stalled.Until([&] { return !stalled.ended.empty(); }, 5s));
  EXPECT_NE(stalled.ended.find("TARNWICK_PARTIAL_MESSAGE_IDLE_MS"), std::string::npos) << stalled.ended;
  EXPECT_TRUE(stalled.bus_eof || stalled.Until([&] { return stalled.bus_eof; }));
  // Well past the idle time of 200 ms while held back.
  held.Until([] { return false; }, 600ms);
  EXPECT_EQ(held.ended, "");
  held.reading = true;
  for (int i = 0; i < 1000 && at < m.size(); ++i) {
    const ssize_t k = ::send(held.client.get(), m.data() + at, m.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) at += static_cast<std::size_t>(k);
    held.Until([] { return false; }, 1ms);
  }
  EXPECT_TRUE(held.Until([&] { return held.received == m; }));
  EXPECT_EQ(held.ended, "");
}

// Two messages sent back to back, the second with a descriptor, come to the
// gate in one read; the descriptor must reach sd-bus with the second.
TEST(MessageGate, DescriptorsPassWithTheirMessageAndTheEndFollowsTheBytes) {
  EventLoop loop;
  Rig rig(loop, std::make_shared<PartialBytes>());
  rig.Begin();
  rig.reading = false;  // read below as sd-bus does, message by message
  const std::string plain = Message(80, 'p'), carrying = Message(120, 'c');
  rig.Send(plain);
  const UniqueFd memfd(::memfd_create("gate-test", MFD_CLOEXEC));
  ASSERT_TRUE(memfd);
  iovec iov{const_cast<char*>(carrying.data()), carrying.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int sent_fd = memfd.get();
  std::memcpy(CMSG_DATA(c), &sent_fd, sizeof sent_fd);
  ASSERT_EQ(::sendmsg(rig.client.get(), &mh, MSG_NOSIGNAL), static_cast<ssize_t>(carrying.size()));
  ::shutdown(rig.client.get(), SHUT_WR);
  // Each message read whole, with what came with it.
  const auto read_exactly = [&](std::size_t size, int& fd) {
    std::string got;
    rig.loop.RunUntil(
        [&] {
          char buf[256];
          iovec in{buf, size - got.size()};
          alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * 4)];
          msghdr r{};
          r.msg_iov = &in;
          r.msg_iovlen = 1;
          r.msg_control = ctl;
          r.msg_controllen = sizeof ctl;
          const ssize_t k = ::recvmsg(rig.bus_side.get(), &r, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
          if (k > 0) {
            for (cmsghdr* h = CMSG_FIRSTHDR(&r); h; h = CMSG_NXTHDR(&r, h))
              if (h->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
            got.append(buf, static_cast<std::size_t>(k));
          }
          return got.size() == size;
        },
        3s);
    return got;
  };
  int first_fd = -1, second_fd = -1;
  EXPECT_EQ(read_exactly(plain.size(), first_fd), plain);
  EXPECT_EQ(read_exactly(carrying.size(), second_fd), carrying);
  const UniqueFd wrong(first_fd), received(second_fd);
  EXPECT_FALSE(wrong) << "the descriptor came with the message before its own";
  ASSERT_TRUE(received) << "the descriptor did not pass";
  struct stat a {}, b {};
  ASSERT_EQ(::fstat(received.get(), &a), 0);
  ASSERT_EQ(::fstat(memfd.get(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Then the end, after every byte.
  EXPECT_TRUE(rig.loop.RunUntil([&] { char x; return ::read(rig.bus_side.get(), &x, 1) == 0; }, 3s));
  EXPECT_EQ(rig.ended, "");
}

}  // namespace
}  // namespace tarnwick::bus
