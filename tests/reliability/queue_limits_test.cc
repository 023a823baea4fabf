// What one client that sends without waiting can make the real server hold:
// large calls piped to its apartment while that is busy with a long query,
// and a direct connection's answers that it never reads. Each flood would
// take the server's memory to hundreds of megabytes without its bound; here
// the server refuses or disconnects, stays small and goes on serving others.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error_numbers.h"
#include "raw_client.h"
#include "tests/server/server_fixture.h"
#include "tests/support/processes.h"
#include "tests/support/sample_database.h"
#include "tests/support/sanitizer.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


class QueueLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::pair<std::string, std::string>> environment;
    // Under AddressSanitizer freed memory stays resident in its quarantine
    // (256 MiB by default), which would hide what the server gives back.
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
      environment.emplace_back("ASAN_OPTIONS", std::string(asan) + ":quarantine_size_mb=8:allocator_release_to_os_interval_ms=50");
    for (auto& variable : ExtraEnvironment()) environment.push_back(std::move(variable));
    server_.emplace(bus_.address(), bus_.dir() + "/server.err",
                    ServerProcessOptions{.address_space_bytes = 0, .descriptor_limit = 0,
                                         .environment = std::move(environment)});
    for (int i = 0; i < 200 && bus_.ServerPid() != server_->pid(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(bus_.ServerPid(), server_->pid()) << server_->Stderr();
    CreateLookupDatabase(bus_.dir() + "/lookup.db");
  }
  // What a fixture sets for its server besides.
  virtual std::vector<std::pair<std::string, std::string>> ExtraEnvironment() const { return {}; }
  std::string ConnectionString() const { return "Data Source=" + bus_.dir() + "/lookup.db"; }
  long Resident() const { return ResidentKiB(server_->pid()); }
  // The resident size once it is at most `bound` (KiB), looking for up to
  // `limit`; the last figure when it never is.
  long ResidentWithin(long bound, std::chrono::milliseconds limit) const {
    long now = Resident();
    for (const auto until = Clock::now() + limit; now > bound && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      now = Resident();
    }
    return now;
  }
  // Another client's ComboList, answered: how long it took.
  static std::chrono::milliseconds ServedIn(RawClient& other, const std::string& path) {
    const auto t0 = Clock::now();
    const bus::Message reply = other.ComboList(path);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    EXPECT_TRUE(reply);
    EXPECT_FALSE(ErrorIn(reply)) << ErrorIn(reply)->description();
    return took;
  }
  static bus::Message RefreshCall(RawClient& client, const std::string& path, std::size_t text_bytes) {
    bus::Message m = client.Method(path, "Refresh");
    const std::string text(text_bytes, 'x');
    bus::Check(sd_bus_message_append(m.get(), "s", text.c_str()), "building a call");
    return m;
  }

  PrivateBus bus_{PrivateBusOptions{.activate_server = false, .descriptor_limit = 0}};
  std::optional<ServerProcess> server_;
};

// A client whose apartment runs a query that does not end sends 200 calls of
// 900 KiB each (180 MiB) without waiting. Before, the router copied every
// one onto the apartment's link, where they stayed: the server's memory grew
// by the whole flood. Now the calls past 16 MiB are refused at once, naming
// the limit; the ones within it wait for the apartment.
TEST_F(QueueLimitTest, CallsPipedToABusyApartmentAreRefusedPastTheClientsBudget) {
  RawClient other(bus_.address());
  const std::string others = other.CreateWithList(ConnectionString());
  ServedIn(other, others);
  const long baseline = Resident();
  ASSERT_GT(baseline, 0);

  std::optional<RawClient> flood(std::in_place, bus_.address());
  const std::string busy = flood->CreateWithList(ConnectionString(), kEndlessTable, "a", "b");
  flood->SendComboListUnread(busy, kEndlessTable);  // its apartment waits for the query from here on
  constexpr int kCalls = 200;
  constexpr std::size_t kText = 900 * 1024;
  std::vector<bus::PendingCall> calls;
  long peak = 0;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(flood->connection().CallAsync(RefreshCall(*flood, busy, kText), std::chrono::minutes(2)));
    // Written out as it goes, reading the refusals meanwhile.
    flood->loop().RunOnce(0ms);
    sd_bus_flush(flood->connection().get());
    if (i % 20 == 0) peak = std::max(peak, Resident());
  }
  // Every call is answered now or waits in the budget; the refusals come at
  // once, the queued ones not before the query ends.
  const auto refused = [&] {
    int n = 0;
    for (const auto& c : calls)
      if (c.done()) ++n;
    return n;
  };
  flood->loop().RunUntil([&] { return refused() >= kCalls - 18; }, 60s);
  peak = std::max(peak, Resident());
  const std::chrono::milliseconds other_took = ServedIn(other, others);
  int quota = 0, waiting = 0;
  for (const auto& c : calls) {
    if (!c.done()) {
      ++waiting;
      continue;
    }
    const std::optional<AutomationError> error = ErrorIn(c.reply());
    ASSERT_TRUE(error) << "a call was run while the apartment was busy";
    EXPECT_EQ(error->number(), hresult::kQuotaExceeded);
    EXPECT_NE(error->description().find("TARNWICK_MAX_QUEUED_CALL_BYTES"), std::string::npos) << error->description();
    ++quota;
  }
  // 16 MiB hold 18 calls of 900 KiB.
  EXPECT_GE(waiting, 1);
  EXPECT_LE(waiting, 18);
  EXPECT_EQ(quota + waiting, kCalls);
  std::printf("server RSS: %ld KiB before, %ld KiB at most during 180 MiB of calls; %d refused, %d queued; "
              "another client's ComboList took %lld ms\n",
              baseline, peak, quota, waiting, static_cast<long long>(other_took.count()));
  // The budget and what is in flight, far below the flood (the sanitizer's
  // allocator keeps more of what passed through).
  EXPECT_LT(peak, baseline + (kSanitized ? 96 : 64) * 1024);
  EXPECT_LT(other_took, 5s);

  // The client leaves: its query stops and what it had queued goes.
  const auto gone = Clock::now();
  calls.clear();
  flood.reset();
  // Sanitized, freed memory stays with the allocator: it must not grow past
  // the peak seen (sampled, so give it a little room).
  const long returned = kSanitized ? peak + 4 * 1024 : baseline + 8 * 1024;
  const long after = ResidentWithin(returned, 3s);
  std::printf("server RSS %ld KiB %lld ms after the client left\n", after,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gone).count()));
  EXPECT_LE(after, returned);
  ServedIn(other, others);
}

// Calls far larger than any member takes (8 MiB each, 320 MiB in all) are
// refused before the router copies them, and another client's small calls
// meanwhile are served as usual. Before, each was copied to the apartment,
// and another client's ComboList waited behind the copies.
TEST_F(QueueLimitTest, CallsLargerThanAnyMemberTakesAreRefusedBeforeTheyAreCopied) {
  RawClient other(bus_.address());
  const std::string others = other.CreateWithList(ConnectionString());
  ServedIn(other, others);
  const long baseline = Resident();

  RawClient flood(bus_.address());
  const std::string path = flood.CreateWithList(ConnectionString());
  std::atomic<bool> flooding{true};
  std::vector<std::chrono::milliseconds> took;  // each ComboList of the other client meanwhile
  std::thread meanwhile([&] {
    RawClient other_thread(bus_.address());
    const std::string own = other_thread.CreateWithList(ConnectionString());
    while (flooding.load() && took.size() < 10000) took.push_back(ServedIn(other_thread, own));
  });
  constexpr int kCalls = 40;
  int refused = 0;
  long peak = 0;
  for (int i = 0; i < kCalls; ++i) {
    const bus::Message reply = flood.connection().CallAndWait(RefreshCall(flood, path, 8u << 20), 20s);
    const std::optional<AutomationError> error = ErrorIn(reply);
    ASSERT_TRUE(error) << "an 8 MiB call was taken";
    EXPECT_EQ(error->number(), hresult::kInvalidArg);
    EXPECT_NE(error->description().find("TARNWICK_MAX_CALL_BYTES"), std::string::npos) << error->description();
    ++refused;
    peak = std::max(peak, Resident());
  }
  flooding = false;
  meanwhile.join();
  ASSERT_FALSE(took.empty());
  std::sort(took.begin(), took.end());
  std::printf("%d calls of 8 MiB refused; server RSS %ld KiB before, %ld KiB at most; another client's "
              "ComboList served %zu times meanwhile: median %lld ms, 99th percentile %lld ms, slowest %lld ms\n",
              refused, baseline, peak, took.size(), static_cast<long long>(took[took.size() / 2].count()),
              static_cast<long long>(took[took.size() * 99 / 100].count()), static_cast<long long>(took.back().count()));
  EXPECT_LT(took.back(), 2s);
  // The object is still served: a call within the limits runs.
  EXPECT_FALSE(ErrorIn(flood.connection().CallAndWait(RefreshCall(flood, path, 0), 20s)));
  EXPECT_FALSE(ErrorIn(flood.ComboList(path)));
}

// A direct client sends Introspect (a call of about 120 bytes whose answer
// is a few kilobytes) 40,000 times and never reads. Before, the answers
// piled up in the server's queue for the connection (about 200 MiB here,
// kept after the client closed). Now the connection is closed once 1,024
// answers wait unsent; the memory comes back, others are served and new
// clients connect.
TEST_F(QueueLimitTest, ADirectClientThatNeverReadsItsAnswersIsDisconnected) {
  RawClient other(bus_.address());
  const std::string others = other.CreateWithList(ConnectionString());
  ServedIn(other, others);
  const long baseline = Resident();

  RawClient flood(bus_.address(), /*direct=*/true);
  sd_bus* conn = flood.connection().get();
  constexpr int kCalls = 40000;
  int sent = 0;  // the server may have read them all before it closes
  long peak = 0;
  const auto hung_up_now = [&](int wait_ms) {
    pollfd p{sd_bus_get_fd(conn), POLLRDHUP, 0};
    return ::poll(&p, 1, wait_ms) == 1 && (p.revents & (POLLHUP | POLLRDHUP));
  };
  for (; sent < kCalls; ++sent) {
    bus::Message m = flood.Factory("Introspect", "org.freedesktop.DBus.Introspectable");
    // With a cookie asked for: sent without one, a call expects no answer.
    std::uint64_t cookie = 0;
    if (sd_bus_send(conn, m.get(), &cookie) < 0) break;
    if (sent % 500 == 499) {
      if (sd_bus_flush(conn) < 0) break;
      peak = std::max(peak, Resident());
      if (hung_up_now(0)) break;
    }
  }
  sd_bus_flush(conn);
  // The server shut the connection down: its end is hung up.
  const bool hung_up = hung_up_now(10000);
  const auto closed = Clock::now();
  EXPECT_TRUE(hung_up) << "the connection stayed open after " << sent << " calls";
  peak = std::max(peak, Resident());
  const long returned = kSanitized ? peak + 4 * 1024 : baseline + 2 * 1024;  // as above
  const long after = ResidentWithin(returned, 1s);
  const std::chrono::milliseconds other_took = ServedIn(other, others);
  std::printf("%d calls sent before the server closed the connection; server RSS %ld KiB before, %ld KiB at "
              "most, %ld KiB %lld ms after; another client's ComboList took %lld ms\n",
              sent, baseline, peak, after,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()),
              static_cast<long long>(other_took.count()));
  EXPECT_LT(peak, baseline + 32 * 1024);
  EXPECT_LE(after, returned);
  EXPECT_NE(server_->Stderr().find("limit of unsent answers"), std::string::npos) << server_->Stderr();
  // A new direct client is served.
  RawClient fresh(bus_.address(), /*direct=*/true);
  const std::string path = fresh.CreateWithList(ConnectionString());
  EXPECT_FALSE(ErrorIn(fresh.ComboList(path)));
}

// A direct connection made by hand: the handshake, then whatever bytes the
// test writes, without sd-bus (which would never send half a message).
bus::UniqueFd HandshakenDirectSocket(const std::string& address) {
  bus::UniqueFd fd = bus::ConnectDirect(address);
  std::string uid_hex;
  for (const char c : std::to_string(::getuid())) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    uid_hex += two;
  }
  const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n";
  EXPECT_EQ(::send(fd.get(), auth.data(), auth.size(), MSG_NOSIGNAL), static_cast<ssize_t>(auth.size()));
  std::string answer;
  char c = 0;
  for (int i = 0; i < 256 && answer.find("\r\n") == std::string::npos && ::read(fd.get(), &c, 1) == 1; ++i) answer += c;
  EXPECT_EQ(answer.substr(0, 3), "OK ") << answer;
  EXPECT_EQ(::send(fd.get(), "BEGIN\r\n", 7, MSG_NOSIGNAL), 7);
  return fd;
}

// The fixed header of a little-endian method call of `total` bytes in all,
// with no header fields: all that a reader needs to know its size.
std::string HeaderAnnouncing(std::uint64_t total) {
  std::string h(16, '\0');
  h[0] = 'l';
  h[1] = 1;  // method call
  h[3] = 1;  // protocol version
  const std::uint32_t body = static_cast<std::uint32_t>(total - 16), serial = 1;
  std::memcpy(&h[4], &body, 4);  // little-endian host (x86-64, arm64)
  std::memcpy(&h[8], &serial, 4);
  return h;
}

bool HungUp(int fd, int wait_ms) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, wait_ms) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

// A server whose partial messages may wait one second for their next byte.
class PartialMessageTest : public QueueLimitTest {
 protected:
  std::vector<std::pair<std::string, std::string>> ExtraEnvironment() const override {
    return {{"TARNWICK_PARTIAL_MESSAGE_IDLE_MS", "1000"}};
  }
};

// Twenty direct clients each announce a message and send the first half
// of it, writing as fast as the server takes it, and stop. Before, sd-bus
// kept each one's bytes (up to its own maximum of 128 MiB a message) for as
// long as the client liked: twenty half-sent 100 MiB messages took the
// server to 2 GiB. Now a message past the call limit is dropped as it
// comes, one within it is held (20 MiB here), and either ends its
// connection once it has stalled for the idle time; meanwhile the server
// stays small and serves others.
TEST_F(PartialMessageTest, HalfSentMessagesAreBoundedAndStalledOnesClosed) {
  struct Case {
    const char* name;
    std::uint64_t announced;
    std::size_t accepted;  // of the half each client sends: all of it
    const char* named;             // the limit the server's notice names
  };
  const Case cases[] = {
      {"past the call limit, then silent", 32u << 20, 16u << 20, "TARNWICK_PARTIAL_MESSAGE_IDLE_MS"},
      {"within the call limit, then silent", (1u << 20) - 1024, ((1u << 20) - 1024) / 2, "TARNWICK_PARTIAL_MESSAGE_IDLE_MS"},
  };
  RawClient other(bus_.address());
  const std::string others = other.CreateWithList(ConnectionString());
  ServedIn(other, others);
  bus::Message reply = other.Call(other.Factory("DirectAddress"));
  const char* raw = nullptr;
  ASSERT_GE(sd_bus_message_read(reply.get(), "s", &raw), 0);
  const std::string address = raw;
  const long baseline = Resident();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kClients = 20;
    std::vector<bus::UniqueFd> clients;
    std::vector<std::string> pending;  // what each has still to write
    std::vector<std::size_t> sent(kClients, 0);
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(HandshakenDirectSocket(address));
      const int flags = ::fcntl(clients.back().get(), F_GETFL);
      ::fcntl(clients.back().get(), F_SETFL, flags | O_NONBLOCK);
      std::string half = HeaderAnnouncing(c.announced);
      half.resize(c.announced / 2 > (50u << 20) ? (50u << 20) : c.announced / 2, '\0');
      pending.push_back(std::move(half));
    }
    // Round robin until each has written its half or its connection ended
    // (bounded in time: a server that takes nothing more stops it too).
    long peak = 0;
    const auto until = Clock::now() + 10s;
    for (bool busy = true; busy && Clock::now() < until;) {
      busy = false;
      for (int i = 0; i < kClients; ++i) {
        const int fd = clients[i].get();
        if (fd < 0 || sent[i] == pending[i].size()) continue;
        const std::size_t n = std::min<std::size_t>(64 * 1024, pending[i].size() - sent[i]);
        const ssize_t k = ::send(fd, pending[i].data() + sent[i], n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) sent[i] += static_cast<std::size_t>(k);
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          clients[i].reset();  // the server ended it
          continue;
        }
        busy = true;
      }
      peak = std::max(peak, Resident());
      if (busy) std::this_thread::sleep_for(1ms);
    }
    peak = std::max(peak, Resident());
    // Others meanwhile: a bus client, and a new direct client that connects.
    const std::chrono::milliseconds other_took = ServedIn(other, others);
    RawClient fresh(bus_.address(), /*direct=*/true);
    EXPECT_FALSE(ErrorIn(fresh.ComboList(fresh.CreateWithList(ConnectionString()))));
    // Each connection ends, after the idle time.
    int ended = 0;
    std::size_t most = 0;
    for (int i = 0; i < kClients; ++i) {
      most = std::max(most, sent[i]);
      if (!clients[i] || HungUp(clients[i].get(), 5000)) ++ended;
    }
    const long returned = kSanitized ? peak + 4 * 1024 : baseline + 8 * 1024;
    const long after = ResidentWithin(returned, 3s);
    std::printf("%s: %d clients, each took at most %zu bytes of %zu; server RSS %ld KiB before, %ld KiB at most, "
                "%ld KiB after; another client's ComboList took %lld ms\n",
                c.name, kClients, most, pending[0].size(), baseline, peak, after,
                static_cast<long long>(other_took.count()));
    EXPECT_EQ(ended, kClients);
    EXPECT_EQ(most, c.accepted);
    // Twenty partial messages within the limit are 20 MiB at most.
    EXPECT_LT(peak, baseline + (kSanitized ? 96 : 48) * 1024);
    EXPECT_LE(after, returned);
    EXPECT_LT(other_took, 2s);
    // The notice goes through the log's writer thread: it may come an
    // instant after the connection has ended.
    EXPECT_TRUE(server_->AwaitStderr(c.named)) << server_->Stderr();
  }
  ServedIn(other, others);
  // A whole call past the limit from a direct client is refused as from a
  // bus client, and the connection serves on.
  RawClient direct(bus_.address(), /*direct=*/true);
  const std::string path = direct.CreateWithList(ConnectionString());
  const std::optional<AutomationError> error = ErrorIn(direct.connection().CallAndWait(RefreshCall(direct, path, 8u << 20), 20s));
  ASSERT_TRUE(error) << "an 8 MiB call was taken";
  EXPECT_EQ(error->number(), hresult::kInvalidArg);
  EXPECT_NE(error->description().find("TARNWICK_MAX_CALL_BYTES"), std::string::npos) << error->description();
  EXPECT_FALSE(ErrorIn(direct.ComboList(path)));
}

}  // namespace
}  // namespace tarnwick::testing
