// client::internal::Session, the implementation behind <tarnwick/session.h>:
// a client's connection to the bus and its own event loop,
// shared by every ComboDB created through it.
//
// Transport: by default the session uses the bus only to start the server
// (activation) and to ask it for its direct address, then talks to it over
// a direct (peer-to-peer) connection to that private socket, after checking
// that the server runs under this user. SessionOptions::direct = false, or
// TARNWICK_NO_DIRECT=1 in the environment, keeps every call on the bus.
// When the direct route fails (an older server, a server that is just
// ending), the session tries once more and then falls back to the bus.
// Where no session bus can be reached (and Route allows it) the session
// has no bus at all: its objects live on a direct connection to the
// user's socket, made (and the server started) by the first CreateObject
// (client/server_start.h).
//
// Calls wait for their replies inside the session's loop, so the server's
// calls to this client's event sinks are served meanwhile and their
// handlers run on the calling thread (a handler may call the server again).
// Between calls, a GUI main loop watches Fd() and calls Process() when it
// becomes readable (or after TimeoutMs()), which runs pending handlers.
// Fd() is the connection the session's objects use, so it may change when
// a new object is created after the server has restarted: ask again then.
//
// Losing the server: the session follows the server process its objects
// live in (a ServerLink, shared by those objects). The direct connection's
// hang-up, the server's unique name leaving the bus, a call answered with
// "no such name" for it, or the bus connection itself closing marks the
// link gone once; the disconnection handlers then run once, on the
// session's thread inside Process, a call's wait or the call that found
// the server gone (before it throws), and every
// later call of an object of that server fails at once with 0x80010108.
// A server that ends after the last object of this session left it is no
// loss: nothing of the session lived there (ServerLink::objects). CreateObject after a loss
// reaches a new server (activation) under a new link.
//
// Ownership: a Session is a handle; the connection lives while the session
// or any ComboDB made from it lives. Not thread-safe: use one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/recordset.h"
#include "platform/bus/connection.h"
#include "platform/loop/event_loop.h"

namespace tarnwick::client::internal {

class ComboDB;

// Identifies one handler of a session or an object, for RemoveHandler.
using HandlerId = std::uint64_t;

// One server process that objects of the session live in. Shared by those
// objects; the session holds it weakly, so it ends with the last of them.
struct ServerLink {
  std::string name;      // the server's unique bus name; empty when unknown
  bool direct = false;   // its objects talk over the direct connection
  bool gone = false;     // set once, when the server has been lost
  int objects = 0;       // not yet released: the server ending with none left is no loss
  bus::NameWatch watch;  // on the bus: the name's departure
};

// The loop and the connections, shared by the session and its objects.
struct SessionCore {
  EventLoop loop;
  std::shared_ptr<bus::BusConnection> bus;  // null on the user's socket
  // Without a bus: the objects live in the server of the user's socket.
  bool user_socket = false;
  std::string no_bus_reason;
  // The direct connection to the current server, once made.
  std::shared_ptr<bus::BusConnection> direct;
  std::string direct_server;  // the server's unique name on the bus
  bool use_direct = true;
  bool cache_lists = true;
  std::chrono::microseconds call_timeout{std::chrono::seconds(120)};
  // When set, no call waits past it, whatever call_timeout says.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t next_sink = 1;
  RecordsetCache record_files;  // each record-set file mapped once, with one descriptor
  // Every ComboDB alive: the answers they keep share those files.
  std::vector<ComboDB*> objects;
  std::uint64_t answers_used = 0;  // counts the uses of those answers

  // The server of the objects created last, and whether it has been lost
  // (until an object is created again).
  std::weak_ptr<ServerLink> link;
  bool lost = false;
  struct DisconnectedHandler {
    HandlerId id;
    std::function<void()> fn;
  };
  std::vector<DisconnectedHandler> on_disconnected;
  HandlerId next_handler = 1;
  HandlerId sole_disconnected = 0;

  // The wait for the next call: call_timeout, cut to what is left before
  // the deadline. Throws kTimeout once the deadline has passed.
  std::chrono::microseconds CallTimeout() const;
};

// Marks `link` gone and, the first time, runs the disconnection handlers.
// Only from the loop's work or a failing call, never inside bus processing:
// the handlers run at once, before a main loop could watch the closed
// socket again.
void LoseServer(const std::shared_ptr<SessionCore>& core, ServerLink& link);

// The ways a session may reach the server: the session bus (and from it,
// the server's direct socket), or, where no session bus can be reached,
// the user's own socket (client/server_start.h), starting the server there.
// kAny tries the bus first; kBus and kUserSocket forbid the other way. The
// environment's TARNWICK_ROUTE (bus, socket or any) chooses when the
// options leave it at kAny.
enum class Route { kAny, kBus, kUserSocket };

struct SessionOptions {
  Route route = Route::kAny;
  // Talk to the server over a direct connection (TARNWICK_NO_DIRECT=1 in
  // the environment turns this off).
  bool direct = true;
  // Answer a repeated ComboList from the last answer kept for that list
  // while the server's state page shows that nothing changed (TARNWICK_NO_LIST_CACHE=1
  // in the environment turns this off: every ComboList is a call).
  bool cache_lists = true;
};

// kUserSocket: no bus; the direct connection is to the user's socket.
enum class Transport { kBus, kDirect, kUserSocket };

class Session {
 public:
  // The session bus (DBUS_SESSION_BUS_ADDRESS); where none can be reached
  // (and the route allows it), the user's socket, reached when the first
  // object is created. Throws AutomationError when the route allows no way.
  static Session Connect(SessionOptions options = {});
  // The bus daemon at a D-Bus address.
  static Session ConnectTo(const std::string& address, SessionOptions options = {});

  // Creates a new ADComboDB object in the server (starting the server when
  // none runs). Throws AutomationError.
  std::unique_ptr<ComboDB> CreateObject();

  // For GUI main loops: the descriptor to watch for reading, the longest
  // wait before Process should run anyway (-1: none), and Process, which
  // handles what has arrived and runs due event handlers without blocking.
  int Fd() const;
  // Every descriptor Process serves: the bus and, while open, the direct
  // connection (events of objects on either).
  std::vector<int> Fds() const;
  int TimeoutMs() const;
  void Process();
  // Serves events until `done()` holds or `timeout` passes; returns done().
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // This client's unique name on the bus (empty without a bus).
  std::string UniqueName() const { return core_->bus ? core_->bus->UniqueName() : std::string(); }
  // The connection the session's objects use: the direct connection once
  // made, otherwise the bus.
  bus::BusConnection& Bus() const;
  // The bus itself (activation, DirectAddress). Throws AutomationError
  // without a bus (HasBus).
  bus::BusConnection& DaemonBus() const;
  bool HasBus() const { return core_->bus != nullptr; }
  // Without a bus: why none was used (for messages).
  const std::string& NoBusReason() const { return core_->no_bus_reason; }
  // How the objects created next talk to the server.
  Transport CurrentTransport() const;
  // The longest a call waits for its reply (default 120 s).
  void SetCallTimeout(std::chrono::microseconds t) { core_->call_timeout = t; }
  // A time after which no call waits any more (a command's total time
  // limit): calls get what is left of it, and fail with 0x800705B4 once it
  // has passed. nullopt removes it.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { core_->deadline = deadline; }
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return core_->deadline; }

  // The server went away (see the top of this file). Several handlers run
  // in the order they were added; one that throws is ignored (nobody waits
  // for it). A handler may add or remove handlers: from the next loss on.
  HandlerId AddDisconnectedHandler(std::function<void()> handler);
  // One handler: replaces what the previous call set (empty removes it).
  void OnDisconnected(std::function<void()> handler);
  bool RemoveHandler(HandlerId id);
  // False from the loss of the server of the objects created last (or of
  // the bus) until CreateObject reaches a server again.
  bool Connected() const;

 private:
  explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  static Session Make(std::shared_ptr<bus::BusConnection> (*open)(EventLoop&, const std::string&),
                      const std::string& address, SessionOptions options);
  std::unique_ptr<ComboDB> CreateDirect();
  std::unique_ptr<ComboDB> CreateOnUserSocket();
  std::unique_ptr<ComboDB> CreateOn(const std::shared_ptr<bus::BusConnection>& conn, const char* destination,
                                    const std::string& server_name);
  // The link of the server `name` for objects on `conn`: the current one
  // when it is still that server's, else a new one that watches it.
  std::shared_ptr<ServerLink> LinkTo(const std::shared_ptr<bus::BusConnection>& conn, const std::string& name);
  std::shared_ptr<SessionCore> core_;
};

}  // namespace tarnwick::client::internal
