// client::Session: a client's connection to the bus and its own event loop,
// shared by every ComboDB created through it.
//
// Calls wait for their replies inside the session's loop, so the server's
// calls to this client's event sinks are served meanwhile and their
// handlers run on the calling thread (a handler may call the server again).
// Between calls, a GUI main loop watches Fd() and calls Process() when it
// becomes readable (or after TimeoutMs()), which runs pending handlers.
//
// Ownership: a Session is a handle; the connection lives while the session
// or any ComboDB made from it lives. Not thread-safe: use one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/bus/connection.h"
#include "platform/event_loop.h"

namespace tarnwick::client {

class ComboDB;

// The loop and the connection, shared by the session and its objects.
struct SessionCore {
  EventLoop loop;
  std::unique_ptr<bus::BusConnection> bus;
  std::chrono::microseconds call_timeout{std::chrono::seconds(120)};
  std::uint64_t next_sink = 1;
};

class Session {
 public:
  // The session bus (DBUS_SESSION_BUS_ADDRESS).
  static Session Connect();
  // The bus daemon at a D-Bus address.
  static Session ConnectTo(const std::string& address);

  // Creates a new ADComboDB object in the server (starting the server when
  // none runs). Throws AutomationError.
  std::unique_ptr<ComboDB> CreateObject();

  // For GUI main loops: the descriptor to watch for reading, the longest
  // wait before Process should run anyway (-1: none), and Process, which
  // handles what has arrived and runs due event handlers without blocking.
  int Fd() const;
  int TimeoutMs() const;
  void Process();
  // Serves events until `done()` holds or `timeout` passes; returns done().
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  std::string UniqueName() const { return core_->bus->UniqueName(); }
  bus::BusConnection& Bus() const { return *core_->bus; }
  // The longest a call waits for its reply (default 120 s).
  void SetCallTimeout(std::chrono::microseconds t) { core_->call_timeout = t; }

 private:
  explicit Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<SessionCore> core_;
};

}  // namespace tarnwick::client
