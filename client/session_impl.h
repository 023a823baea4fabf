// What stands behind a tarnwick::client::Session (and is shared by every
// ComboDB made from it): the event loop, the bus, the direct connection,
// the record-set files mapped, and the server the objects live in.
//
// Transport: by default the session uses the bus only to start the server
// (activation) and to ask it for its direct address, then talks to it over
// a direct (peer-to-peer) connection to that private socket, after checking
// that the server runs under this user. When the direct route fails (an
// older server, a server that is just ending), the session tries once more
// and then falls back to the bus. Where no session bus can be reached (and
// the route allows it) the session has no bus at all: its objects live on a
// direct connection to the user's socket, made (and the server started) by
// the first CreateObject (client/server_start.h).
//
// Losing the server: the session follows the server process its objects
// live in (a ServerLink, shared by those objects). The direct connection's
// hang-up, the server's unique name leaving the bus, a call answered with
// "no such name" for it, or the bus connection itself closing marks the
// link gone once; the disconnection handlers then run once, on the
// session's thread inside Process, a call's wait or the call that found
// the server gone (before it throws), and every later call of an object of
// that server fails at once with 0x80010108. A server that ends after the
// last object of this session left it is no loss: nothing of the session
// lived there (ServerLink::objects). CreateObject after a loss reaches a
// new server (activation) under a new link.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/recordset_impl.h"
#include "platform/bus/connection.h"
#include "platform/loop/event_loop.h"
#include "tarnwick/session.h"

namespace tarnwick::client {

// One server process that objects of the session live in. Shared by those
// objects; the session holds it weakly, so it ends with the last of them.
struct ServerLink {
  std::string name;      // the server's unique bus name; empty when unknown
  bool direct = false;   // its objects talk over the direct connection
  bool gone = false;     // set once, when the server has been lost
  int objects = 0;       // not yet released: the server ending with none left is no loss
  bus::NameWatch watch;  // on the bus: the name's departure
};

struct TARNWICK_CLIENT_LOCAL Session::Impl : std::enable_shared_from_this<Session::Impl> {
  static Impl& Of(const Session& s) { return *s.impl_; }

  // The connection the session's objects use: the direct connection once
  // made, otherwise the bus.
  bus::BusConnection& Bus() const;
  // The bus itself (activation, DirectAddress). Throws AutomationError
  // without a bus.
  bus::BusConnection& DaemonBus() const;
  // The wait for the next call: call_timeout, cut to what is left before
  // the deadline. Throws kTimeout once the deadline has passed.
  std::chrono::microseconds CallTimeout() const;

  std::unique_ptr<ComboDB> CreateDirect();
  std::unique_ptr<ComboDB> CreateOnUserSocket();
  std::unique_ptr<ComboDB> CreateOn(const std::shared_ptr<bus::BusConnection>& conn, const char* destination,
                                    const std::string& server_name);
  // The link of the server `name` for objects on `conn`: the current one
  // when it is still that server's, else a new one that watches it.
  std::shared_ptr<ServerLink> LinkTo(const std::shared_ptr<bus::BusConnection>& conn, const std::string& name);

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
  std::vector<ComboDB::Impl*> objects;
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
};

// Marks `link` gone and, the first time, runs the disconnection handlers.
// Only from the loop's work or a failing call, never inside bus processing:
// the handlers run at once, before a main loop could watch the closed
// socket again.
void LoseServer(const std::shared_ptr<Session::Impl>& core, ServerLink& link);

}  // namespace tarnwick::client
