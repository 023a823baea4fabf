#include "tarnwick/session.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "client/combo_db_impl.h"
#include "client/session_impl.h"
#include "client/server_start.h"
#include "platform/bus/direct_socket.h"
#include "platform/bus/errors.h"
#include "platform/protocol/protocol.h"

namespace tarnwick::client {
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
  throw AutomationError(hresult::kInvalidArg, source::kBus,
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

std::chrono::microseconds Session::Impl::CallTimeout() const {
  if (!deadline) return call_timeout;
  const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::microseconds::zero())
    throw AutomationError(hresult::kTimeout, source::kBus, "No reply in time: the time allowed for the calls has passed.");
  return std::min(call_timeout, left);
}

void LoseServer(const std::shared_ptr<Session::Impl>& core, ServerLink& link) {
  if (link.gone) return;
  link.gone = true;
  if (core->link.lock().get() == &link) core->lost = true;
  if (link.objects == 0) return;  // the application had let it go
  // A copy: a handler may add or remove handlers. The core is held: a
  // handler may drop the application's last session handle.
  const std::shared_ptr<Session::Impl> hold = core;
  const auto handlers = core->on_disconnected;
  for (const auto& h : handlers) {
    try {
      h.fn();
    } catch (...) {
      // Nobody waits for this handler: its failure goes nowhere.
    }
  }
}

namespace {

std::shared_ptr<Session::Impl> Make(std::shared_ptr<bus::BusConnection> (*open)(EventLoop&, const std::string&),
                                    const std::string& address, SessionOptions options) {
  auto core = std::make_shared<Session::Impl>();
  if (open) core->bus = open(core->loop, address);
  else core->user_socket = true;
  core->use_direct = options.direct && !SwitchedOffByEnvironment("TARNWICK_NO_DIRECT");
  core->cache_lists = options.cache_lists && !SwitchedOffByEnvironment("TARNWICK_NO_LIST_CACHE");
  // Without the bus no object can be reached or made again: a loss of
  // whatever server the session was using.
  std::weak_ptr<Session::Impl> weak = core;
  if (!core->bus) return core;
  core->bus->OnDisconnect([weak] {
    const std::shared_ptr<Session::Impl> live = weak.lock();
    if (!live) return;
    live->lost = true;
    if (const std::shared_ptr<ServerLink> link = live->link.lock()) LoseServer(live, *link);
  });
  return core;
}

}  // namespace

Session::Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;
Session::Session(const Session&) = default;
Session& Session::operator=(const Session&) = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

Session Session::Connect(SessionOptions options) {
  const Route route = RouteOf(options.route);
  std::string no_bus = "TARNWICK_ROUTE=socket (or the session's options) chose the user's socket";
  if (route != Route::kUserSocket) {
    try {
      return Session(Make(OpenSessionBus, "", options));
    } catch (const AutomationError& e) {
      if (route == Route::kBus)
        throw AutomationError(e.number(), e.source(),
                              WhyNoBus(e) + ", and TARNWICK_ROUTE=bus (or the session's options) forbids the "
                                            "user's socket: start one with dbus-run-session, or allow the socket.");
      no_bus = WhyNoBus(e);
    }
  }
  Session s(Make(nullptr, "", options));
  s.impl_->no_bus_reason = no_bus;
  return s;
}

Session Session::ConnectTo(const std::string& address, SessionOptions options) {
  return Session(Make(OpenBusAt, address, options));
}

bus::BusConnection& Session::Impl::Bus() const {
  if (direct && direct->IsOpen()) return *direct;
  return DaemonBus();
}

bus::BusConnection& Session::Impl::DaemonBus() const {
  if (!bus) throw AutomationError(hresult::kDisconnected, source::kBus, "No bus: " + no_bus_reason + ".");
  return *bus;
}

Transport Session::CurrentTransport() const {
  if (impl_->user_socket) return Transport::kUserSocket;
  return impl_->use_direct ? Transport::kDirect : Transport::kBus;
}

std::string Session::UniqueName() const { return impl_->bus ? impl_->bus->UniqueName() : std::string(); }
bool Session::HasBus() const { return impl_->bus != nullptr; }
std::string Session::NoBusReason() const { return impl_->no_bus_reason; }
void Session::SetCallTimeout(std::chrono::microseconds t) { impl_->call_timeout = t; }
void Session::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  impl_->deadline = deadline;
}
std::optional<std::chrono::steady_clock::time_point> Session::Deadline() const { return impl_->deadline; }

std::unique_ptr<ComboDB> Session::Impl::CreateOn(const std::shared_ptr<bus::BusConnection>& conn,
                                                 const char* destination, const std::string& server_name) {
  bus::Message call =
      bus::NewMethodCall(conn->get(), destination, kFactoryPath, kFactoryInterface, protocol::kCreateInstance.name);
  bus::Message reply = conn->Call(call, CallTimeout());
  const char* path = nullptr;
  bus::Check(sd_bus_message_read(reply.get(), "o", &path), "reading CreateInstance's reply");
  std::string name = server_name, to;
  if (!conn->IsPeer()) {
    // Later calls go to the process that created the object, by its unique
    // name: the well-known name may pass to a new process meanwhile.
    const char* sender = sd_bus_message_get_sender(reply.get());
    name = to = sender ? sender : kBusName;
  }
  return std::make_unique<ComboDB>(
      std::make_unique<ComboDB::Impl>(shared_from_this(), conn, LinkTo(conn, name), to, name, path));
}

std::shared_ptr<ServerLink> Session::Impl::LinkTo(const std::shared_ptr<bus::BusConnection>& conn,
                                                  const std::string& name) {
  std::shared_ptr<ServerLink> current = link.lock();
  if (current && !current->gone && current->name == name && current->direct == conn->IsPeer()) {
    lost = false;
    return current;
  }
  current = std::make_shared<ServerLink>();
  current->name = name;
  current->direct = conn->IsPeer();
  link = current;
  lost = false;
  std::weak_ptr<Session::Impl> weak_core = shared_from_this();
  std::weak_ptr<ServerLink> weak_link = current;
  // Both run on the loop (the watch's callback only queues), after the
  // link may have ended with its objects.
  auto lose = [weak_core, weak_link] {
    const std::shared_ptr<Session::Impl> core = weak_core.lock();
    const std::shared_ptr<ServerLink> gone = weak_link.lock();
    if (core && gone) LoseServer(core, *gone);
  };
  if (current->direct) {
    // The socket closes with the server.
    conn->OnDisconnect(lose);
  } else {
    current->watch = bus->Watch(name, [weak_core, lose] {
      if (const std::shared_ptr<Session::Impl> core = weak_core.lock()) core->loop.Post(lose);
    });
    if (!current->watch) LoseServer(shared_from_this(), *current);  // gone already
  }
  return current;
}

HandlerId Session::AddDisconnectedHandler(std::function<void()> handler) {
  const HandlerId id = impl_->next_handler++;
  impl_->on_disconnected.push_back({id, std::move(handler)});
  return id;
}

void Session::OnDisconnected(std::function<void()> handler) {
  if (impl_->sole_disconnected) RemoveHandler(std::exchange(impl_->sole_disconnected, 0));
  if (handler) impl_->sole_disconnected = AddDisconnectedHandler(std::move(handler));
}

bool Session::RemoveHandler(HandlerId id) {
  return std::erase_if(impl_->on_disconnected, [id](const auto& h) { return h.id == id; }) > 0;
}

bool Session::Connected() const { return !impl_->lost && (!impl_->bus || impl_->bus->IsOpen()); }

std::unique_ptr<ComboDB> Session::Impl::CreateDirect() {
  if (!direct || !direct->IsOpen()) {
    direct.reset();
    // The bus starts the server when none runs and names the process that
    // answers; the address is that process's private socket.
    bus::Message call =
        bus::NewMethodCall(bus->get(), kBusName, kFactoryPath, kFactoryInterface, protocol::kDirectAddress.name);
    bus::Message reply = bus->Call(call, CallTimeout());
    const char* address = nullptr;
    bus::Check(sd_bus_message_read(reply.get(), "s", &address), "reading DirectAddress's reply");
    const char* sender = sd_bus_message_get_sender(reply.get());
    // Refuses any other form of address and a server of another user.
    bus::UniqueFd fd = bus::ConnectDirect(address ? address : "");
    direct = bus::BusConnection::OpenPeer(loop, std::move(fd));
    direct_server = sender ? sender : "";
  }
  return CreateOn(std::shared_ptr<bus::BusConnection>(direct), nullptr, direct_server);
}

std::unique_ptr<ComboDB> Session::Impl::CreateOnUserSocket() {
  // A server that is just ending may have taken our connection from its
  // queue and closed it: the next try starts or finds a new one.
  for (int attempt = 0;; ++attempt) {
    try {
      if (!direct || !direct->IsOpen()) {
        direct.reset();
        direct = bus::BusConnection::OpenPeer(loop, ConnectUserServer(deadline));
        direct_server.clear();
      }
      return CreateOn(std::shared_ptr<bus::BusConnection>(direct), nullptr, "");
    } catch (const AutomationError& e) {
      const bool connection_lost = !direct || !direct->IsOpen();
      if (connection_lost) direct.reset();
      // The server's own answer (a limit, a refusal) stands as it is.
      if (!connection_lost || e.number() == hresult::kAccessDenied || e.number() == hresult::kTimeout) throw;
      if (attempt < 2 && e.number() != hresult::kServerUnavailable) continue;
      throw AutomationError(e.number(), e.source(),
                            no_bus_reason + ", and " + e.description() +
                                ". Either start a session bus (for example dbus-run-session -- COMMAND) or make "
                                "tarnwick-server startable (see tarnwick-server(1), --user-socket).");
    }
  }
}

std::unique_ptr<ComboDB> Session::CreateObject() {
  if (impl_->user_socket) return impl_->CreateOnUserSocket();
  if (impl_->use_direct) {
    // A second try covers a server that ended between giving its address
    // and our first call; after that the bus serves.
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        return impl_->CreateDirect();
      } catch (const AutomationError&) {
        impl_->direct.reset();
      }
    }
  }
  return impl_->CreateOn(impl_->bus, kBusName, "");
}

int Session::Fd() const {
  // Without a bus there is nothing to watch until the first object.
  if (!impl_->bus && !(impl_->direct && impl_->direct->IsOpen())) return -1;
  return impl_->Bus().Fd();
}

std::vector<int> Session::Fds() const {
  std::vector<int> fds;
  if (impl_->bus) fds.push_back(impl_->bus->Fd());
  if (impl_->direct && impl_->direct->IsOpen()) fds.push_back(impl_->direct->Fd());
  return fds;
}

int Session::TimeoutMs() const {
  int t = impl_->bus ? TimeoutOf(impl_->bus->get()) : -1;
  if (impl_->direct && impl_->direct->IsOpen()) {
    const int d = TimeoutOf(impl_->direct->get());
    if (t < 0 || (d >= 0 && d < t)) t = d;
  }
  return t;
}

void Session::Process() {
  if (impl_->bus) impl_->bus->Process();
  if (impl_->direct) impl_->direct->Process();
  impl_->loop.RunOnce(std::chrono::milliseconds(0));
}

bool Session::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return impl_->loop.RunUntil(done, timeout);
}

}  // namespace tarnwick::client
