// Server: the tarnwick-server process on the bus. It owns the bus name
// Tarnwick.ADComboDB, the class object /Tarnwick/ADComboDB
// (Tarnwick.ClassFactory) and every ADComboDB object it created.
//
// Process rules:
//  - sd-bus handlers only queue each call; the loop runs it and replies.
//    A call may wait inside the loop (an event delivery), so calls nest.
//  - An object answers only the connection that created it. When that
//    connection leaves the bus, its objects and sinks are released.
//  - When the last object ends, the server releases its bus name, runs what
//    is already queued and exits; without any CreateInstance within 10 s of
//    start it exits too.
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
#include "platform/event_loop.h"
#include "platform/provider_data_access.h"
#include "platform/sleeper.h"
#include "platform/tick_timer.h"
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

 private:
  struct Peer {
    std::shared_ptr<bool> gone = std::make_shared<bool>(false);
    bus::NameWatch watch;
  };

  bool Queue(sd_bus_message* m);
  void RunCall(const bus::Message& m);
  bus::Message CreateInstance(sd_bus_message* call);
  void ReleaseObject(const std::string& path);
  void ReleasePeer(const std::string& name);
  void Reply(const bus::Message& reply);
  void Drain();

  EventLoop& loop_;
  bus::BusConnection& bus_;
  LoopTimerFactory timers_;
  ProviderDataAccess data_;
  SystemSleeper sleeper_;
  RecordFiles files_;
  bus::ObjectSlot slot_;
  std::map<std::string, Peer> peers_;
  std::map<std::string, std::shared_ptr<ComboObject>> objects_;  // by path
  std::uint64_t next_id_ = 1;
  std::uint64_t queued_ = 0;  // calls queued and not yet run
  bool created_any_ = false;
  bool idle_expired_ = false;
  bool disconnected_ = false;
};

}  // namespace tarnwick::server
