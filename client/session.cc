#include "client/session.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "client/combo_db.h"
#include "client/server_start.h"
#include "platform/bus/direct_socket.h"
#include "platform/bus/errors.h"
#include "platform/protocol/protocol.h"

namespace tarnwick::client::internal {
namespace {

using protocol::kBusName;
using protocol::kFactoryInterface;
using protocol::kFactoryPath;

bool SwitchedOffByEnvironment(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

std::shared_ptr<bus::BusConnection> OpenSessionBus(EventLoop& loop, const std::string&) {
  return bus::BusConnection::OpenSession(loop);
}

std::shared_ptr<bus::BusConnection> OpenBusAt(EventLoop& loop, const std::string& address) {
  return bus::BusConnection::OpenAddress(loop, address);
}

Route RouteOf(Route chosen) {
  if (chosen != Route::kAny) return chosen;
  const char* v = std::getenv("TARNWICK_ROUTE");
  if (!v || !v[0] || std::strcmp(v, "any") == 0) return Route::kAny;
  if (std::strcmp(v, "bus") == 0) return Route::kBus;
  if (std::strcmp(v, "socket") == 0) return Route::kUserSocket;
  throw AutomationError(hresult::kInvalidArg, "Tarnwick.Bus",
                        std::string("TARNWICK_ROUTE is \"") + v + "\"; it must be bus, socket or any.");
}

// Why the session bus was not used, as the start of a sentence.
std::string WhyNoBus(const AutomationError& e) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !address[0]) return "no session bus (DBUS_SESSION_BUS_ADDRESS unset)";
  return "the session bus at " + std::string(address) + " cannot be reached (" + e.description() + ")";
}

// Milliseconds until the connection's next timeout, -1 for none.
int TimeoutOf(sd_bus* bus) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == std::numeric_limits<std::uint64_t>::max()) return -1;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t now = static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
  return until <= now ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 1u << 30));
}

}  // namespace

std::chrono::microseconds SessionCore::CallTimeout() const {
  if (!deadline) return call_timeout;
  const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::microseconds::zero())
    throw AutomationError(hresult::kTimeout, source::kBus, "No reply in time: the time allowed for the calls has passed.");
  return std::min(call_timeout, left);
}

void LoseServer(const std::shared_ptr<SessionCore>& core, ServerLink& link) {
  if (link.gone) return;
  link.gone = true;
  if (core->link.lock().get() == &link) core->lost = true;
  if (link.objects == 0) return;  // the application had let it go
  // A copy: a handler may add or remove handlers. The core is held: a
  // handler may drop the application's last session handle.
  const std::shared_ptr<SessionCore> hold = core;
  const auto handlers = core->on_disconnected;
  for (const auto& h : handlers) {
    try {
      h.fn();
    } catch (...) {
      // Nobody waits for this handler: its failure goes nowhere.
    }
  }
}

Session Session::Make(std::shared_ptr<bus::BusConnection> (*open)(EventLoop&, const std::string&),
                      const std::string& address, SessionOptions options) {
  auto core = std::make_shared<SessionCore>();
  if (open) core->bus = open(core->loop, address);
  else core->user_socket = true;
  core->use_direct = options.direct && !SwitchedOffByEnvironment("TARNWICK_NO_DIRECT");
  core->cache_lists = options.cache_lists && !SwitchedOffByEnvironment("TARNWICK_NO_LIST_CACHE");
  // Without the bus no object can be reached or made again: a loss of
  // whatever server the session was using.
  std::weak_ptr<SessionCore> weak = core;
  if (!core->bus) return Session(std::move(core));
  core->bus->OnDisconnect([weak] {
    const std::shared_ptr<SessionCore> live = weak.lock();
    if (!live) return;
    live->lost = true;
    if (const std::shared_ptr<ServerLink> link = live->link.lock()) LoseServer(live, *link);
  });
  return Session(std::move(core));
}

Session Session::Connect(SessionOptions options) {
  const Route route = RouteOf(options.route);
  std::string no_bus = "TARNWICK_ROUTE=socket (or the session's options) chose the user's socket";
  if (route != Route::kUserSocket) {
    try {
      return Make(OpenSessionBus, "", options);
    } catch (const AutomationError& e) {
      if (route == Route::kBus)
        throw AutomationError(e.number(), e.source(),
                              WhyNoBus(e) + ", and TARNWICK_ROUTE=bus (or the session's options) forbids the "
                                            "user's socket: start one with dbus-run-session, or allow the socket.");
      no_bus = WhyNoBus(e);
    }
  }
  Session s = Make(nullptr, "", options);
  s.core_->no_bus_reason = no_bus;
  return s;
}

Session Session::ConnectTo(const std::string& address, SessionOptions options) {
  return Make(OpenBusAt, address, options);
}

bus::BusConnection& Session::Bus() const {
  if (core_->direct && core_->direct->IsOpen()) return *core_->direct;
  return DaemonBus();
}

bus::BusConnection& Session::DaemonBus() const {
  if (!core_->bus)
    throw AutomationError(hresult::kDisconnected, "Tarnwick.Bus", "No bus: " + core_->no_bus_reason + ".");
  return *core_->bus;
}

Transport Session::CurrentTransport() const {
  if (core_->user_socket) return Transport::kUserSocket;
  return core_->use_direct ? Transport::kDirect : Transport::kBus;
}

std::unique_ptr<ComboDB> Session::CreateOn(const std::shared_ptr<bus::BusConnection>& conn, const char* destination,
                                           const std::string& server_name) {
  bus::Message call = bus::NewMethodCall(conn->get(), destination, kFactoryPath, kFactoryInterface, protocol::kCreateInstance.name);
  bus::Message reply = conn->Call(call, core_->CallTimeout());
  const char* path = nullptr;
  bus::Check(sd_bus_message_read(reply.get(), "o", &path), "reading CreateInstance's reply");
  if (!conn->IsPeer()) {
    // Later calls go to the process that created the object, by its unique
    // name: the well-known name may pass to a new process meanwhile.
    const char* sender = sd_bus_message_get_sender(reply.get());
    const std::string name = sender ? sender : kBusName;
    return std::make_unique<ComboDB>(core_, conn, LinkTo(conn, name), name, name, path);
  }
  return std::make_unique<ComboDB>(core_, conn, LinkTo(conn, server_name), std::string(), server_name, path);
}

std::shared_ptr<ServerLink> Session::LinkTo(const std::shared_ptr<bus::BusConnection>& conn, const std::string& name) {
  std::shared_ptr<ServerLink> link = core_->link.lock();
  if (link && !link->gone && link->name == name && link->direct == conn->IsPeer()) {
    core_->lost = false;
    return link;
  }
  link = std::make_shared<ServerLink>();
  link->name = name;
  link->direct = conn->IsPeer();
  core_->link = link;
  core_->lost = false;
  std::weak_ptr<SessionCore> weak_core = core_;
  std::weak_ptr<ServerLink> weak_link = link;
  // Both run on the loop (the watch's callback only queues), after the
  // link may have ended with its objects.
  auto lose = [weak_core, weak_link] {
    const std::shared_ptr<SessionCore> core = weak_core.lock();
    const std::shared_ptr<ServerLink> link = weak_link.lock();
    if (core && link) LoseServer(core, *link);
  };
  if (link->direct) {
    // The socket closes with the server.
    conn->OnDisconnect(lose);
  } else {
    link->watch = core_->bus->Watch(name, [weak_core, lose] {
      if (const std::shared_ptr<SessionCore> core = weak_core.lock()) core->loop.Post(lose);
    });
    if (!link->watch) LoseServer(core_, *link);  // gone already
  }
  return link;
}

HandlerId Session::AddDisconnectedHandler(std::function<void()> handler) {
  const HandlerId id = core_->next_handler++;
  core_->on_disconnected.push_back({id, std::move(handler)});
  return id;
}

void Session::OnDisconnected(std::function<void()> handler) {
  if (core_->sole_disconnected) RemoveHandler(std::exchange(core_->sole_disconnected, 0));
  if (handler) core_->sole_disconnected = AddDisconnectedHandler(std::move(handler));
}

bool Session::RemoveHandler(HandlerId id) {
  return std::erase_if(core_->on_disconnected, [id](const auto& h) { return h.id == id; }) > 0;
}

bool Session::Connected() const { return !core_->lost && (!core_->bus || core_->bus->IsOpen()); }

std::unique_ptr<ComboDB> Session::CreateDirect() {
  std::string server_name;
  if (!core_->direct || !core_->direct->IsOpen()) {
    core_->direct.reset();
    // The bus starts the server when none runs and names the process that
    // answers; the address is that process's private socket.
    bus::Message call = bus::NewMethodCall(core_->bus->get(), kBusName, kFactoryPath, kFactoryInterface, protocol::kDirectAddress.name);
    bus::Message reply = core_->bus->Call(call, core_->CallTimeout());
    const char* address = nullptr;
    bus::Check(sd_bus_message_read(reply.get(), "s", &address), "reading DirectAddress's reply");
    const char* sender = sd_bus_message_get_sender(reply.get());
    server_name = sender ? sender : "";
    // Refuses any other form of address and a server of another user.
    bus::UniqueFd fd = bus::ConnectDirect(address ? address : "");
    core_->direct = bus::BusConnection::OpenPeer(core_->loop, std::move(fd));
    core_->direct_server = server_name;
  }
  const std::shared_ptr<bus::BusConnection> direct = core_->direct;
  return CreateOn(direct, nullptr, core_->direct_server);
}

std::unique_ptr<ComboDB> Session::CreateOnUserSocket() {
  // A server that is just ending may have taken our connection from its
  // queue and closed it: the next try starts or finds a new one.
  for (int attempt = 0;; ++attempt) {
    try {
      if (!core_->direct || !core_->direct->IsOpen()) {
        core_->direct.reset();
        core_->direct = bus::BusConnection::OpenPeer(core_->loop, ConnectUserServer(core_->deadline));
        core_->direct_server.clear();
      }
      const std::shared_ptr<bus::BusConnection> direct = core_->direct;
      return CreateOn(direct, nullptr, "");
    } catch (const AutomationError& e) {
      const bool connection_lost = !core_->direct || !core_->direct->IsOpen();
      if (connection_lost) core_->direct.reset();
      // The server's own answer (a limit, a refusal) stands as it is.
      if (!connection_lost || e.number() == hresult::kAccessDenied || e.number() == hresult::kTimeout) throw;
      if (attempt < 2 && e.number() != hresult::kServerUnavailable) continue;
      throw AutomationError(e.number(), e.source(),
                            core_->no_bus_reason + ", and " + e.description() +
                                ". Either start a session bus (for example dbus-run-session -- COMMAND) or make "
                                "tarnwick-server startable (see tarnwick-server(1), --user-socket).");
    }
  }
}

std::unique_ptr<ComboDB> Session::CreateObject() {
  if (core_->user_socket) return CreateOnUserSocket();
  if (core_->use_direct) {
    // A second try covers a server that ended between giving its address
    // and our first call; after that the bus serves.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        return CreateDirect();
      } catch (const AutomationError&) {
        core_->direct.reset();
      }
    }
  }
  return CreateOn(core_->bus, kBusName, "");
}

int Session::Fd() const {
  // Without a bus there is nothing to watch until the first object.
  if (!core_->bus && !(core_->direct && core_->direct->IsOpen())) return -1;
  return Bus().Fd();
}

std::vector<int> Session::Fds() const {
  std::vector<int> fds;
  if (core_->bus) fds.push_back(core_->bus->Fd());
  if (core_->direct && core_->direct->IsOpen()) fds.push_back(core_->direct->Fd());
  return fds;
}

int Session::TimeoutMs() const {
  int t = core_->bus ? TimeoutOf(core_->bus->get()) : -1;
  if (core_->direct && core_->direct->IsOpen()) {
    const int d = TimeoutOf(core_->direct->get());
    if (t < 0 || (d >= 0 && d < t)) t = d;
  }
  return t;
}

void Session::Process() {
  if (core_->bus) core_->bus->Process();
  if (core_->direct) core_->direct->Process();
  core_->loop.RunOnce(std::chrono::milliseconds(0));
}

bool Session::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return core_->loop.RunUntil(done, timeout);
}

}  // namespace tarnwick::client::internal
