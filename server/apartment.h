// Apartment: one client's own thread. Each client of the server (a bus
// client, by its unique name, or one direct connection) gets an apartment:
// a thread with its own EventLoop, timers, sleeper, data access and record
// files, where its objects live and where all of its calls run. Within the
// apartment everything is as on a single thread: calls serialized, events
// awaited in a nested wait that serves the same client's nested calls,
// ComboList's bounded wait sleeping this thread only, the nesting bound
// counted on this loop. Other clients' apartments run meanwhile.
//
// The apartment's connection is made on its own thread and used only there:
//  - a direct connection: the accepted socket itself;
//  - a bus client: one end of a private peer link (a socketpair) whose other
//    end the router serves. The router passes the client's calls in and
//    their answers out, and the apartment's event calls out and their
//    answers in (sd-bus connections are not thread-safe, so no sd-bus
//    object ever crosses threads).
//
// Ownership: made and destroyed by the router (Server); the destructor ends
// the thread and joins it. The apartment's objects, connection and services
// are made and destroyed on the apartment's thread. `on_end` is called
// once, on the apartment's thread, as its last act (the router then
// destroys it); it must only hand work to the router.
// Threading: ClientGone, AddClientGoneHook, Post, created_any and deepest
// are safe from any thread; nothing else is public.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus/connection.h"
#include "platform/loader/loader_data_access.h"
#include "platform/log/logger.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/loop_timer.h"
#include "platform/loop/remote_queue.h"
#include "platform/loop/system_sleeper.h"
#include "server/dispatch_table.h"
#include "server/limits.h"
#include "server/memory_trim.h"
#include "server/object_directory.h"
#include "server/record_files.h"
#include "server/unread_replies.h"
#include "server/watched_databases.h"

namespace tarnwick::server {

class ComboObject;

class Apartment final : public CallHost {
 public:
  // Makes the apartment's connection on its loop, on its thread.
  using Connect = std::function<std::shared_ptr<bus::BusConnection>(EventLoop& loop)>;
  // What the apartments of one server share; outlives them all.
  struct Shared {
    ObjectDirectory& directory;
    // The database loaders, shared by every apartment (thread-safe).
    std::shared_ptr<loader::LoaderPool> loaders;
    // The direct address, set before the first direct connection is made
    // and never changed after.
    const std::string& direct_address;
    // Every object's load reports; whole lines, safe from any thread.
    Logger& log;
    // What one client's objects may hold (read only).
    const ServerLimits& limits;
    // Unread answers carrying a descriptor, all clients together.
    std::shared_ptr<UnreadTotals> unread_total;
    // Hands freed memory back to the system for the whole process.
    MemoryTrim& trim;
    // The databases whose changes lists follow (none: no list may ask).
    std::shared_ptr<WatchedDatabases> watches = nullptr;
    // The reads ahead of every apartment's passes, on threads shared by all
    // (none: nothing is read ahead).
    std::shared_ptr<loader::EarlyReads> early_reads = nullptr;
  };

  enum class Kind { kBusClient, kDirect };
  // `owner`: the bus client's unique name, or "direct/<n>".
  Apartment(std::string owner, Kind kind, Shared shared, Connect connect, std::function<void()> on_end);
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment();

  const std::string& owner() const { return owner_; }

  // Any thread: the client has left (its name left the bus). Runs the
  // client-gone hooks on the calling thread, then ends the apartment: its
  // objects are released once the waits under way unwind.
  void ClientGone();
  // Any thread: `hook` is called on the thread that learns the client has
  // gone (the router's), at once, before the apartment itself hears of it;
  // for interrupting work that blocks the apartment's thread (a running
  // query). It must be thread-safe and quick.
  void AddClientGoneHook(std::function<void()> hook);
  // Any thread: ends the apartment (as ClientGone, without the hooks).
  void End();
  // Any thread: runs `task` on the apartment's thread, in the order posted;
  // false (the task destroyed at once) once the apartment is ending.
  bool Post(EventLoop::Callback task) { return remote_.Post(std::move(task)); }
  // Ends the apartment and waits for its thread to finish (the destructor
  // does too). Not from the apartment's own thread.
  void Join();
  // Any thread: reads what has arrived on the apartment's connection, runs
  // it and what is queued, and drops `ticket` once the apartment is back at
  // its top level with nothing left to run (no call or wait under way). The
  // ticket is dropped as well when the apartment ends first; its
  // destructor tells the caller.
  void Settle(std::shared_ptr<void> ticket);
  // Whether the client has created an object here.
  bool created_any() const { return created_any_.load(); }
  // Whether the connection's handshake is done (a bus client's always is:
  // the router made its link). A direct connection whose handshake is not
  // done within kHandshakeLimit is closed.
  bool ready() const { return ready_.load(); }
  static constexpr std::chrono::seconds kHandshakeLimit{5};
  // The deepest the apartment's loop has nested so far.
  int deepest() const { return deepest_.load(); }

  // CallHost: a direct connection's calls of the class object. The
  // listener runs already (the client came through it).
  std::string OpenDirectAddress() override { return shared_.direct_address; }
  std::string CurrentDirectAddress() const override { return shared_.direct_address; }
  std::size_t ObjectCount() const override { return shared_.directory.size(); }
  std::vector<WatchedDatabases::Status> Watched() const override {
    return shared_.watches ? shared_.watches->Snapshot() : std::vector<WatchedDatabases::Status>{};
  }

 private:
  friend struct RouteTable;  // names the handlers
  void Main(Connect connect);
  bool Queue(sd_bus_message* m);
  void RunCall(const bus::Message& m);
  // Sends the answer to `call`; on a direct connection within the client's
  // bound on unread answers carrying a descriptor.
  void Answer(sd_bus_message* call, bus::Message reply);
  void Ping();
  // A direct client that has left more answers unsent than its limit (it
  // does not read them) is disconnected: what waits for it is dropped now.
  void BoundUnsent();
  bus::Message CreateInstance(sd_bus_message* call);
  // Release: the object of the call's path.
  bus::Message Release(sd_bus_message* call);
  void ReleaseObject(std::string path);
  // The per-client limits (objects, lists): throws the refusal, naming the
  // limit and its variable, when the client already holds `limit` of
  // `what`. What it holds is counted from objects_ at the call.
  void RequireRoom(const char* operation, const char* what, std::uint64_t held, std::uint64_t limit,
                   const char* variable) const;
  std::uint64_t ListsHeld() const;
  void SettleStep(std::shared_ptr<void> ticket, bool read);
  void ReleaseAll();
  void TrimMemoryLater();
  void TrimMemoryWhenIdle();
  void ArmIdleTrim(std::chrono::milliseconds delay);

  const std::string owner_;
  const bool direct_;
  Shared shared_;
  std::function<void()> on_end_;
  // Set by the router, read here: queued calls and sinks check it.
  const std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> created_any_{false};
  std::atomic<bool> ready_{false};
  std::atomic<int> deepest_{0};
  std::mutex hooks_mutex_;
  std::vector<std::function<void()>> hooks_;  // guarded by hooks_mutex_

  // The apartment's own; touched on its thread only (after construction).
  EventLoop loop_;
  RemoteQueue remote_{loop_};
  LoopTimerFactory timers_{loop_};
  loader::LoaderDataAccess data_;
  SystemSleeper sleeper_;
  RecordFiles files_;
  std::shared_ptr<bus::BusConnection> conn_;
  bus::ObjectSlot slot_;
  std::map<std::string, std::shared_ptr<ComboObject>> objects_;  // by path
  // Direct connections only (the router keeps a bus client's).
  std::unique_ptr<UnreadReplies> unread_;
  bus::PendingCall ping_;
  bool end_ = false;
  bool trim_posted_ = false;
  EventLoop::TimerId idle_trim_timer_ = 0;
  EventLoop::Clock::time_point last_call_{};  // of the last call answered
  static constexpr std::chrono::milliseconds kIdleTrimDelay{500};

  std::thread thread_;  // last: started once everything above is made
};

}  // namespace tarnwick::server
