// tarnwick::client::Session: a client's connection to the bus and its event
// loop, shared by every ComboDB created through it.
//
// By default the session uses the bus only to start the server and ask it
// for its private address, then talks to it over a direct connection
// (SessionOptions::direct = false or TARNWICK_NO_DIRECT=1 keeps every call on
// the bus). Where no session bus can be reached (a container, an SSH login),
// the session connects to the user's own server at its private socket
// instead ($XDG_RUNTIME_DIR/tarnwick/socket, else /tmp/tarnwick.UID/socket),
// starting tarnwick-server there when none answers; the objects, events and
// errors are the same. SessionOptions::route (or TARNWICK_ROUTE=bus|socket)
// allows one way only. Calls wait for their replies inside the session's loop, so event
// handlers run meanwhile on the calling thread. Between calls, a GUI main
// loop watches Fd() for reading and calls Process() when it is readable (or
// after TimeoutMs()); Fd() may change after the server restarts, so ask
// again when a new object is created.
//
// Losing the server: when the server process the session's objects live in
// goes away (it ended with objects of this session, was killed, or the bus
// closed), the session notices it once -- the direct socket's hang-up, or
// on the bus the server's unique name leaving it -- and runs the
// disconnection handlers once, on the calling thread inside Process() or a
// call's wait. From then on the closed direct socket is no longer among
// Fds() (a main loop that asks again after Process stops watching it), and
// every call of an object of that server fails at once with
// AutomationError 0x80010108. CreateObject starts a new server (bus
// activation); its objects are new and empty.
//
// Ownership: a Session is a handle (copies share the connection); the
// connection lives while the session or any ComboDB made from it lives.
// Not thread-safe: use one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/combo_db.h"
#include "tarnwick/export.h"

namespace tarnwick::client {

// kAny: the session bus, else the user's socket; kBus, kUserSocket: that
// way only.
enum class Route { kAny, kBus, kUserSocket };

struct SessionOptions {
  // Which ways the session may take (kAny lets TARNWICK_ROUTE choose).
  Route route = Route::kAny;
  // Talk to the server over a direct connection (TARNWICK_NO_DIRECT=1 in
  // the environment turns this off).
  bool direct = true;
  // Answer a repeated ComboList from the last answer the library keeps for
  // that list while the server shows that nothing changed
  // (TARNWICK_NO_LIST_CACHE=1 in the environment turns this off: every
  // ComboList is a call).
  bool cache_lists = true;
};

// kUserSocket: no bus; a direct connection to the user's socket.
enum class Transport { kBus, kDirect, kUserSocket };

class TARNWICK_CLIENT_API Session {
 public:
  // The library's own state, shared by the session's copies and objects.
  struct Impl;

  // The session bus (DBUS_SESSION_BUS_ADDRESS), else the user's socket (see
  // above).
  static Session Connect(SessionOptions options = {});
  // The bus daemon at a D-Bus address.
  static Session ConnectTo(const std::string& address, SessionOptions options = {});

  // Creates a new ADComboDB object in the server (starting the server when
  // none runs).
  std::unique_ptr<ComboDB> CreateObject();

  int Fd() const;
  // Every descriptor Process serves: the bus and, while open, the direct
  // connection. A main loop that may have objects on both watches these.
  std::vector<int> Fds() const;
  int TimeoutMs() const;
  void Process();
  // Serves events until `done()` holds or `timeout` passes; returns done().
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Disconnection handlers (see above): several, run in the order added,
  // each removable by its id; what one throws is dropped. OnDisconnected
  // sets the one handler of that form (an empty function removes it);
  // handlers added with AddDisconnectedHandler stay.
  HandlerId AddDisconnectedHandler(std::function<void()> handler);
  void OnDisconnected(std::function<void()> handler);
  // False when the handler was removed before.
  bool RemoveHandler(HandlerId id);
  // False from the loss of the server (or of the bus) until CreateObject
  // reaches a server again.
  bool Connected() const;

  // This client's unique name on the bus (empty without a bus).
  std::string UniqueName() const;
  // How the objects created next talk to the server.
  Transport CurrentTransport() const;
  // False where no session bus was reached (the user's socket serves), and
  // then why, as the start of a sentence for a message.
  bool HasBus() const;
  std::string NoBusReason() const;
  // The longest a call waits for its reply (default 120 s).
  void SetCallTimeout(std::chrono::microseconds t);
  // A time after which no call waits any more (a command's total time
  // limit): calls get what is left of it, and fail with 0x800705B4 once it
  // has passed. nullopt removes it.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  ~Session();
  Session(const Session&);
  Session& operator=(const Session&);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

 private:
  explicit Session(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::client
