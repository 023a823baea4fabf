// What one careless or hostile program can hold in the real server:
// connections to the direct socket that never complete their handshake,
// connections that arrive when the server has no descriptor left, and more
// objects or clients than the server's limits allow.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/error_numbers.h"
#include "platform/bus/direct_socket.h"
#include "raw_client.h"
#include "tests/server/server_fixture.h"
#include "tests/support/error_of.h"
#include "tests/support/processes.h"
#include "tests/support/sample_database.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

class ClientLimitTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<std::pair<std::string, std::string>> environment = {},
                   unsigned long descriptor_limit = 0) {
    server_.emplace(bus_.address(), bus_.dir() + "/server.err",
                    ServerProcessOptions{.address_space_bytes = 0,
                                         .descriptor_limit = descriptor_limit,
                                         .environment = std::move(environment)});
    for (int i = 0; i < 200 && bus_.ServerPid() != server_->pid(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(bus_.ServerPid(), server_->pid()) << server_->Stderr();
    CreateLookupDatabase(bus_.dir() + "/lookup.db");
  }
  std::string ConnectionString() const { return "Data Source=" + bus_.dir() + "/lookup.db"; }
  // Whether a ComboList answer is the null reference (an empty array).
  static bool RecordSetIsEmpty(const bus::Message& reply) {
    bus::Check(sd_bus_message_enter_container(reply.get(), 'a', protocol::kRecordsetEntry), "reading the answer");
    return bus::Check(sd_bus_message_at_end(reply.get(), 0), "reading the answer") > 0;
  }
  // A connection to the direct socket that says nothing.
  static bus::UniqueFd MuteConnection(const std::string& address) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = address.substr(std::string("unix:path=").size());
    path.copy(sa.sun_path, sizeof sa.sun_path - 1);
    bus::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return {};
    return fd;
  }
  // Whether the server has closed `fd` within `limit` (end of file).
  static bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  std::string DirectAddress(RawClient& client) {
    bus::Message reply = client.Call(client.Factory("DirectAddress"));
    const char* raw = nullptr;
    bus::Check(sd_bus_message_read(reply.get(), "s", &raw), "reading the direct address");
    return raw;
  }

  PrivateBus bus_{PrivateBusOptions{.activate_server = false, .descriptor_limit = 0}};
  std::optional<ServerProcess> server_;
};

// Before: sd-bus's own handshake limit of 90 s held each mute connection
// (and its thread); none was closed within the 15 s looked at here.
TEST_F(ClientLimitTest, ADirectConnectionThatNeverCompletesItsHandshakeIsClosed) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient holder(bus_.address());
  const std::string keeper = holder.CreateWithList(ConnectionString());
  const bus::UniqueFd mute = MuteConnection(DirectAddress(holder));
  ASSERT_TRUE(mute);
  EXPECT_TRUE(ClosedWithin(mute.get(), 15s)) << "a mute connection stayed open";
  EXPECT_FALSE(ErrorIn(holder.ComboList(keeper)));
}

// 200 connections that never complete their handshake, then a client that
// does: it is served at once (the oldest mute connections make way).
TEST_F(ClientLimitTest, ManyMuteDirectConnectionsDoNotKeepAGoodClientOut) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient holder(bus_.address());
  const std::string keeper = holder.CreateWithList(ConnectionString());
  const std::string address = DirectAddress(holder);
  std::vector<bus::UniqueFd> mute;
  for (int i = 0; i < 200; ++i) {
    mute.push_back(MuteConnection(address));
    ASSERT_TRUE(mute.back()) << i;
  }
  RawClient good(bus_.address(), /*direct=*/true);
  const std::string path = good.CreateWithList(ConnectionString());
  EXPECT_FALSE(ErrorIn(good.ComboList(path)));
  // Most mute connections were closed already to make way.
  holder.ComboList(keeper);  // a round trip
  int closed = 0;
  for (const auto& fd : mute) closed += ClosedWithin(fd.get(), 0ms) ? 1 : 0;
  EXPECT_GE(closed, 150) << server_->Stderr();
  EXPECT_NE(server_->Stderr().find("limit of pending handshakes"), std::string::npos) << server_->Stderr();
}

// At the limit of pending handshakes the mute connections go, never one
// that has begun its handshake: on a busy machine many well-behaved clients
// may be slow to finish theirs at once (a login storm), and closing them
// failed their applications' starts. Before, the oldest pending connection
// went whatever it had sent: here, the ones that had spoken.
TEST_F(ClientLimitTest, AtTheHandshakeLimitMuteConnectionsGoBeforeOnesThatHaveSpoken) {
  ASSERT_NO_FATAL_FAILURE(StartServer({{"TARNWICK_MAX_PENDING_HANDSHAKES", "4"}}));
  RawClient holder(bus_.address());
  const std::string address = DirectAddress(holder);
  // A client's first line, the server's answer awaited: the server has
  // heard it. It stops before BEGIN, so its handshake stays pending.
  std::string uid_hex;
  for (const char c : std::to_string(::getuid())) uid_hex += "3" + std::string(1, c);
  const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n";
  std::vector<bus::UniqueFd> spoken;
  for (int i = 0; i < 6; ++i) {
    spoken.push_back(MuteConnection(address));
    ASSERT_TRUE(spoken.back());
    ASSERT_EQ(::send(spoken.back().get(), auth.data(), auth.size(), MSG_NOSIGNAL), static_cast<ssize_t>(auth.size()));
    std::string answer;
    char buffer[256];
    for (int tries = 0; tries < 100 && answer.find("\r\n") == std::string::npos; ++tries) {
      pollfd p{spoken.back().get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(spoken.back().get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(answer.rfind("OK ", 0), 0u) << answer << server_->Stderr();
  }
  std::vector<bus::UniqueFd> mute;
  for (int i = 0; i < 20; ++i) {
    mute.push_back(MuteConnection(address));
    ASSERT_TRUE(mute.back()) << i;
  }
  // Each mute connection past the limit closed the mute one before it.
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(ClosedWithin(mute[i].get(), 3s)) << "mute connection " << i << " stayed";
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    char byte = 0;
    EXPECT_LT(::recv(spoken[i].get(), &byte, 1, MSG_DONTWAIT), 0) << "connection " << i << " that had spoken was closed";
    EXPECT_EQ(errno, EAGAIN);
  }
}

// A server with no descriptor left cannot accept the connections waiting on
// its socket; the socket stays ready. Before, the loop accepted again at
// once, for ever: a whole core (about 3 s of CPU in 3 s here).
TEST_F(ClientLimitTest, AcceptingWithNoDescriptorLeftDoesNotSpin) {
  ASSERT_NO_FATAL_FAILURE(StartServer({}, 160));
  RawClient client(bus_.address());
  const std::string address = DirectAddress(client);
  const std::string path = client.Create();
  ASSERT_TRUE(client.FailALoad(ConnectionString()));  // see FailALoad: the sanitizer build needs it
  bool full = false;
  for (int i = 0; i < 400 && !full; ++i) {
    const std::string name = "(SELECT name, code FROM Countries WHERE " + std::to_string(i) + " >= 0)";
    try {
      client.HoldADescriptor();
      client.AddList(path, ConnectionString(), name);
    } catch (const AutomationError&) {
      full = true;
      break;
    }
    full = ErrorIn(client.ComboList(path, name)).has_value();
  }
  ASSERT_TRUE(full) << "400 state pages and lists loaded under a limit of 160 descriptors";
  std::vector<bus::UniqueFd> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(MuteConnection(address));

  const long before = CpuTicks(server_->pid());
  std::this_thread::sleep_for(3s);
  const long used = CpuTicks(server_->pid()) - before;
  ASSERT_GE(before, 0);
  // Wide: spinning is a whole core; backing off is next to nothing.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) * 3 / 2) << "CPU ticks in 3 s: " << used;
  // It serves on (a call that needs no descriptor: the table is full).
  EXPECT_NO_THROW(client.Call(client.Factory("Introspect", protocol::kIntrospectableInterface)));
  EXPECT_EQ(bus_.ServerPid(), server_->pid()) << server_->Stderr();
}

TEST_F(ClientLimitTest, ObjectsPerClientAndClientsAreBounded) {
  ASSERT_NO_FATAL_FAILURE(StartServer({{"TARNWICK_MAX_OBJECTS", "3"}, {"TARNWICK_MAX_CLIENTS", "2"}}));
  // Objects: the fourth is refused, naming the limit, until one is released.
  RawClient first(bus_.address());
  std::vector<std::string> objects;
  for (int i = 0; i < 3; ++i) objects.push_back(first.Create());
  const auto refused = ErrorOf([&] { first.Create(); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->number(), hresult::kQuotaExceeded);
  EXPECT_NE(refused->description().find("limit of objects per client (3)"), std::string::npos)
      << refused->description();
  first.Call(first.Method(objects.back(), "Release", protocol::kUnknownInterface));
  EXPECT_NO_THROW(first.Create());

  // Clients: a second is served, a third (bus or direct) is not.
  RawClient second(bus_.address());
  EXPECT_NO_THROW(second.Create());
  RawClient third(bus_.address());
  const auto no_room = ErrorOf([&] { third.Create(); });
  ASSERT_TRUE(no_room.has_value());
  EXPECT_EQ(no_room->number(), hresult::kQuotaExceeded);
  EXPECT_NE(no_room->description().find("limit of clients (2)"), std::string::npos) << no_room->description();
  const bus::UniqueFd direct = MuteConnection(DirectAddress(third));
  ASSERT_TRUE(direct);
  EXPECT_TRUE(ClosedWithin(direct.get(), 10s));
  // The first two are served on.
  const std::string path = second.CreateWithList(ConnectionString());
  EXPECT_FALSE(ErrorIn(second.ComboList(path)));
}

// Direct connections that asked something and made no object hold client
// slots; at the limit the oldest of them is closed for a client that wants
// a slot, never one that holds an object. Before, they kept every new bus
// client and direct connection out until they closed.
TEST_F(ClientLimitTest, IdleDirectConnectionsMakeWayForNewClients) {
  ASSERT_NO_FATAL_FAILURE(StartServer({{"TARNWICK_MAX_CLIENTS", "3"}}));
  RawClient holder(bus_.address());  // an object: never closed to make way
  const std::string held = holder.CreateWithList(ConnectionString());
  RawClient idle_older(bus_.address(), /*direct=*/true), idle_newer(bus_.address(), /*direct=*/true);
  for (RawClient* idle : {&idle_older, &idle_newer}) EXPECT_NO_THROW(idle->Call(idle->Factory("ServerInfo")));

  // Three slots taken: a new bus client gets the oldest idle one's.
  RawClient newcomer(bus_.address());
  std::string made;
  EXPECT_NO_THROW(made = newcomer.CreateWithList(ConnectionString()));
  EXPECT_FALSE(ErrorIn(newcomer.ComboList(made)));
  EXPECT_TRUE(ErrorOf([&] { idle_older.Call(idle_older.Factory("ServerInfo")); }).has_value())
      << "the oldest idle connection was closed";
  // A new direct connection gets the other idle one's, and makes an object.
  RawClient direct_newcomer(bus_.address(), /*direct=*/true);
  const std::string direct_made = direct_newcomer.CreateWithList(ConnectionString());
  EXPECT_FALSE(ErrorIn(direct_newcomer.ComboList(direct_made)));
  EXPECT_TRUE(ErrorOf([&] { idle_newer.Call(idle_newer.Factory("ServerInfo")); }).has_value());
  // Every slot now holds an object: the next client is refused, and those
  // with objects are served on.
  RawClient refused(bus_.address());
  const auto no_room = ErrorOf([&] { refused.Create(); });
  ASSERT_TRUE(no_room.has_value());
  EXPECT_NE(no_room->description().find("limit of clients (3)"), std::string::npos) << no_room->description();
  EXPECT_FALSE(ErrorIn(holder.ComboList(held)));
  EXPECT_FALSE(ErrorIn(newcomer.ComboList(made)));
}

// Two hundred and forty direct connections arrive at once (every socket
// connected and its call sent before any answer is read) while a bus
// client and a direct client call ComboList in a loop. The two are served
// throughout; each connection of the storm is served or closed (at the
// limit of pending handshakes the oldest goes); the server's descriptor
// table, made at start for this many clients, does not grow meanwhile, and
// new clients of both kinds are served after. Before, the table doubled
// three times under the storm, and every client of the server waited
// 25-30 ms at each doubling (the kernel grows a table that threads share
// only after a grace period of every CPU).
TEST_F(ClientLimitTest, AConnectionStormLeavesOtherClientsServed) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  RawClient holder(bus_.address());
  holder.CreateWithList(ConnectionString());
  const std::string address = DirectAddress(holder);

  struct Caller {
    bool direct = false;
    std::atomic<bool> ready{false};
    int served = 0, failed = 0, served_in_storm = 0;
    std::string error;
    std::chrono::steady_clock::duration slowest{};
    std::thread thread;
  };
  std::atomic<bool> storming{false}, over{false};
  Caller callers[2];
  callers[1].direct = true;
  for (Caller& c : callers)
    c.thread = std::thread([&, &c = c] {
      try {
        RawClient other(bus_.address(), c.direct);
        const std::string path = other.CreateWithList(ConnectionString());
        other.ComboList(path);
        c.ready = true;
        for (int i = 0; i < 200000 && !over.load(); ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          const bus::Message reply = other.ComboList(path);
          c.slowest = std::max(c.slowest, std::chrono::steady_clock::now() - t0);
          if (!reply || ErrorIn(reply)) ++c.failed;
          else if (++c.served; storming.load()) ++c.served_in_storm;
        }
      } catch (const AutomationError& e) {
        c.error = e.description();
      }
      c.ready = true;
    });
  for (int i = 0; i < 2000 && !(callers[0].ready && callers[1].ready); ++i) std::this_thread::sleep_for(5ms);
  const long table = DescriptorTableSize(server_->pid());

  constexpr int kStorm = 240;
  EventLoop storm_loop;
  std::vector<std::unique_ptr<bus::BusConnection>> storm;
  std::vector<bus::PendingCall> infos;
  storming = true;
  for (int i = 0; i < kStorm; ++i) {
    storm.push_back(bus::BusConnection::OpenPeer(storm_loop, bus::ConnectDirect(address)));
    infos.push_back(storm.back()->CallAsync(
        bus::NewMethodCall(storm.back()->get(), nullptr, protocol::kFactoryPath, protocol::kFactoryInterface,
                           "ServerInfo"),
        20s));
  }
  storm_loop.RunUntil([&] { return std::all_of(infos.begin(), infos.end(), [](auto& c) { return c.done(); }); }, 30s);
  storming = false;
  // A few more of the others' calls, then they stop.
  std::this_thread::sleep_for(100ms);
  over = true;
  for (Caller& c : callers) c.thread.join();

  int served = 0, closed = 0;
  std::vector<std::string> other_errors;
  for (int i = 0; i < kStorm; ++i) {
    ASSERT_TRUE(infos[i].done()) << "a connection of the storm neither served nor closed";
    const auto error = ErrorIn(infos[i].reply());
    if (!error) ++served;
    else if (sd_bus_is_open(storm[i]->get()) <= 0) ++closed;  // its call fails with the connection's end
    else other_errors.push_back(error->HexNumber() + " " + error->description());
  }
  EXPECT_EQ(served + closed, kStorm);
  EXPECT_GT(served, 0);
  EXPECT_TRUE(other_errors.empty()) << other_errors.front() << " (" << other_errors.size() << ")";
  for (const Caller& c : callers) {
    SCOPED_TRACE(c.direct ? "the direct client" : "the bus client");
    EXPECT_EQ(c.error, "");
    EXPECT_EQ(c.failed, 0);
    EXPECT_GT(c.served_in_storm, 0) << "not served while the storm arrived";
    EXPECT_LT(c.slowest, 5s);
  }
  EXPECT_EQ(DescriptorTableSize(server_->pid()), table) << "the server's descriptor table grew while clients were served";

  storm.clear();
  storm_loop.RunOnce(0ms);
  for (const bool direct : {false, true}) {
    RawClient newcomer(bus_.address(), direct);
    const std::string path = newcomer.CreateWithList(ConnectionString());
    EXPECT_FALSE(ErrorIn(newcomer.ComboList(path))) << (direct ? "direct" : "bus");
  }
}

// Lists are counted per client across all its objects: with a cap of 5,
// three on one object and two on another leave no room for a sixth on
// either, nor on a new object; a name already registered is no new list;
// another client has its own count; releasing an object makes room. Before,
// a client could register lists without end (20,000 in 2.2 s took every
// descriptor of the server once loaded).
TEST_F(ClientLimitTest, ListsPerClientAreBoundedAcrossItsObjects) {
  ASSERT_NO_FATAL_FAILURE(StartServer({{"TARNWICK_MAX_LISTS", "5"}}));
  RawClient client(bus_.address());
  // An object without Init has no list registry yet: it counts none.
  client.Call(client.Factory("CreateInstance"));
  const std::string first = client.Create();
  const std::string second = client.Create();
  const auto name = [](int i) { return "(SELECT name, code FROM Countries WHERE " + std::to_string(i) + " >= 0)"; };
  for (int i = 0; i < 3; ++i) client.AddList(first, ConnectionString(), name(i));
  for (int i = 3; i < 5; ++i) client.AddList(second, ConnectionString(), name(i));
  const std::string third = client.Create();
  for (const std::string& path : {first, second, third}) {
    SCOPED_TRACE(path);
    const auto refused = ErrorOf([&] { client.AddList(path, ConnectionString(), name(5)); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->number(), hresult::kQuotaExceeded);
    EXPECT_NE(refused->description().find("limit of lists per client (5)"), std::string::npos)
        << refused->description();
  }
  // Registered again: nothing new, so not refused; the lists load.
  EXPECT_NO_THROW(client.AddList(first, ConnectionString(), name(0)));
  EXPECT_FALSE(ErrorIn(client.ComboList(first, name(2))));
  EXPECT_FALSE(ErrorIn(client.ComboList(second, name(4))));
  // The refused list was not kept: ComboList knows no such name.
  const bus::Message unknown = client.ComboList(third, name(5));
  EXPECT_FALSE(ErrorIn(unknown));
  EXPECT_TRUE(RecordSetIsEmpty(unknown));

  RawClient other(bus_.address());
  const std::string theirs = other.Create();
  for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(other.AddList(theirs, ConnectionString(), name(i))) << i;

  client.Call(client.Method(second, "Release", protocol::kUnknownInterface));
  EXPECT_NO_THROW(client.AddList(third, ConnectionString(), name(5)));
  EXPECT_NO_THROW(client.AddList(third, ConnectionString(), name(6)));
  EXPECT_TRUE(ErrorOf([&] { client.AddList(third, ConnectionString(), name(7)); }).has_value());
}

}  // namespace
}  // namespace tarnwick::testing
