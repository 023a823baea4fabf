// Server: the tarnwick-server process on the bus. It owns the bus name
// Tarnwick.ADComboDB, the class object /Tarnwick/ADComboDB
// (Tarnwick.ClassFactory) and every ADComboDB object it created.
//
// Process rules:
//  - sd-bus handlers only queue each call; the loop runs it and replies.
//    A call may wait inside the loop (an event delivery), so calls nest.
//  - Besides the bus, the server accepts direct (peer-to-peer) connections
//    on a private Unix socket (DirectAddress on the class object; the
//    socket is made on first request). They get the same class object and
//    objects; one loop serves the bus and every direct connection.
//  - An object answers only the connection that created it (a bus client
//    by its unique name, or one direct connection). When that connection
//    goes, its objects and sinks are released.
//  - When the last object ends (on the bus or on any direct connection),
//    the server releases its bus name, runs what is already queued and
//    exits, removing its socket and folder; without any CreateInstance
//    within 10 s of start it exits too. A client that has just read the
//    direct address, or a direct connection that has not created its first
//    object yet, holds the exit for up to 10 s.
//
// Ownership: the loop and the connection outlive the Server; objects are
// destroyed before them. Single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/bus/connection.h"
#include "platform/bus/direct_socket.h"
#include "platform/loop/event_loop.h"
#include "platform/data/provider_data_access.h"
#include "server/limits.h"
#include "platform/loop/system_sleeper.h"
#include "platform/loop/sleeper.h"
#include "platform/loop/loop_timer.h"
#include "platform/loop/tick_timer.h"
#include "server/combo_object.h"
#include "server/record_files.h"

namespace tarnwick::server {

class Server {
 public:
  static constexpr std::chrono::seconds kIdleLimit{10};

  Server(EventLoop& loop, bus::BusConnection& bus);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Takes the bus name and serves until the process rules say to end.
  // Returns the process exit status.
  int Run();
  // Ends Run at the next turn of the loop, as if the last object had ended
  // (SIGTERM/SIGINT): objects are dropped and the socket folder removed.
  void Stop() { stop_ = true; }

 private:
  // An owner of objects: a bus client or a direct connection.
  struct Peer {
    std::shared_ptr<bool> gone = std::make_shared<bool>(false);
    bus::NameWatch watch;
  };
  // A connection the server serves: the bus (key empty: each caller is its
  // own owner) or a direct one (key "direct/<n>": the owner of all its
  // objects).
  struct Link {
    std::shared_ptr<bus::BusConnection> conn;
    bus::ObjectSlot slot;
    std::string key;
    bool fresh = false;  // direct, no object yet, within its first 10 s
    EventLoop::TimerId fresh_timer = 0;
  };

  bool Queue(sd_bus_message* m, const std::weak_ptr<Link>& link);
  void RunCall(const bus::Message& m, const std::shared_ptr<Link>& link);
  bus::Message CreateInstance(sd_bus_message* call, Link& link, const std::string& owner);
  bus::Message DirectAddress(sd_bus_message* call, const Link& link);
  void AcceptDirect(bus::UniqueFd fd);
  void CloseDirect(std::uint64_t id);
  bool HeldForDirect() const;
  void ReleaseObject(const std::string& path);
  void ReleasePeer(const std::string& name);
  void TrimMemoryLater();
  void TrimMemoryWhenIdle();
  void Reply(const Link& link, const bus::Message& reply);
  void Drain();

  EventLoop& loop_;
  bus::BusConnection& bus_;
  sd_id128_t server_id_{};
  LoopTimerFactory timers_;
  ServerLimits limits_;
  ProviderDataAccess data_;
  SystemSleeper sleeper_;
  RecordFiles files_;
  std::shared_ptr<Link> bus_link_;
  std::map<std::uint64_t, std::shared_ptr<Link>> direct_;  // by id
  std::unique_ptr<bus::DirectListener> listener_;
  // Clients that read the direct address and have not connected yet, each
  // with the timer that gives up on it.
  std::map<std::uint64_t, EventLoop::TimerId> awaiting_;
  std::uint64_t next_direct_ = 1;
  std::map<std::string, Peer> peers_;
  std::map<std::string, std::shared_ptr<ComboObject>> objects_;  // by path
  std::uint64_t next_id_ = 1;
  std::uint64_t queued_ = 0;  // calls queued and not yet run
  bool created_any_ = false;
  bool idle_expired_ = false;
  bool disconnected_ = false;
  bool trim_posted_ = false;
  EventLoop::TimerId idle_trim_timer_ = 0;
  static constexpr std::chrono::milliseconds kIdleTrimDelay{500};
  bool stop_ = false;
};

}  // namespace tarnwick::server
