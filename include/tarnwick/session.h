// tarnwick::client::Session: a client's connection to the bus and its event
// loop, shared by every ComboDB created through it.
//
// By default the session uses the bus only to start the server and ask it
// for its private address, then talks to it over a direct connection
// (SessionOptions::direct = false or TARNWICK_NO_DIRECT=1 keeps every call on
// the bus). Calls wait for their replies inside the session's loop, so event
// handlers run meanwhile on the calling thread. Between calls, a GUI main
// loop watches Fd() for reading and calls Process() when it is readable (or
// after TimeoutMs()); Fd() may change after the server restarts, so ask
// again when a new object is created.
//
// Ownership: a Session is a handle (copies share the connection); the
// connection lives while the session or any ComboDB made from it lives.
// Not thread-safe: use one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/combo_db.h"
#include "tarnwick/export.h"

namespace tarnwick::client {

struct SessionOptions {
  // Talk to the server over a direct connection.
  bool direct = true;
  // Answer a repeated ComboList from the record set already held while the
  // server shows that nothing changed.
  bool cache_lists = true;
};

enum class Transport { kBus, kDirect };

class TARNWICK_CLIENT_API Session {
  struct Impl;

 public:
  // The session bus (DBUS_SESSION_BUS_ADDRESS).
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

  std::string UniqueName() const;
  Transport CurrentTransport() const;
  // The longest a call waits for its reply (default 120 s).
  void SetCallTimeout(std::chrono::microseconds t);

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
