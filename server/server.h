// Server: the tarnwick-server process on the bus. It owns the bus name
// Tarnwick.ADComboDB and the class object /Tarnwick/ADComboDB
// (Tarnwick.ClassFactory); every ADComboDB object lives in the apartment of
// the client that created it (server/apartment.h).
//
// Process rules:
//  - One client never waits for another: each client (a bus client by its
//    unique name, or one direct connection) is served on a thread of its
//    own, its apartment. This thread, the router, only passes calls and
//    answers between the bus and the apartments, answers what needs no
//    object (the dispatch table's router rows: the class object's members
//    but CreateInstance, "/" and "/Tarnwick"; calls for an object of
//    another client or of none), watches clients leave, accepts
//    direct connections and decides when the process ends. It never waits
//    for a client, a sink or a database.
//  - sd-bus handlers only queue each call; the loop runs it.
//  - Besides the bus, the server accepts direct (peer-to-peer) connections
//    on a private Unix socket (DirectAddress on the class object; the
//    socket is made on first request). Each gets an apartment that owns the
//    connection and serves the same class object and objects. Without a
//    bus (the user's socket, platform/bus/user_socket.h) these are its only
//    clients, and giving up the socket's name stands for releasing the bus
//    name in the rules below.
//  - An object answers only the client that created it. When that client
//    goes, its objects and sinks are released and its apartment ends.
//  - When the last object ends (in any apartment), the server releases its
//    bus name, runs what is already queued and exits, removing its socket
//    and folder; without any CreateInstance within 10 s of start it exits
//    too. A client that has just read the direct address, or a direct
//    connection that has not created its first object yet, holds the exit
//    for up to 10 s.
//
// Ownership: the loop and the bus connection outlive the Server; apartments
// are ended and joined before it is gone. Threading: the router's thread
// (the one that calls Run) only; apartments talk to it through its
// RemoteQueue and the ObjectDirectory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/bus/connection.h"
#include "platform/bus/direct_socket.h"
#include "platform/loader/loader_data_access.h"
#include "platform/loader/loader_pool.h"
#include "platform/log/logger.h"
#include "platform/loop/event_loop.h"
#include "platform/loop/remote_queue.h"
#include "server/apartment.h"
#include "server/call_budget.h"
#include "server/dispatch_table.h"
#include "server/limits.h"
#include "server/memory_trim.h"
#include "server/object_directory.h"
#include "server/unread_replies.h"
#include "server/watched_databases.h"

namespace tarnwick::server {

class Server final : public CallHost {
 public:
  static constexpr std::chrono::seconds kIdleLimit{10};

  // `log` receives every object's load reports (and outlives the Server).
  Server(EventLoop& loop, bus::BusConnection& bus, Logger& log = DiscardingLogger());
  // Without a bus: serves direct connections on the user's well-known
  // socket alone (platform/bus/user_socket.h), under the same process rules;
  // giving up the socket's name takes the place of releasing the bus name.
  Server(EventLoop& loop, bus::UserSocketClaim claim, Logger& log = DiscardingLogger());
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Takes the bus name and serves until the process rules say to end.
  // Returns the process exit status.
  int Run();
  // Ends Run at the next turn of the loop, as if the last object had ended
  // (SIGTERM/SIGINT): objects are dropped and the socket folder removed.
  void Stop() { stop_ = true; }
  // The deepest any loop of the process has nested (router or apartment).
  int DeepestNesting() const;

  // CallHost: the bus clients' calls of the class object.
  std::string OpenDirectAddress() override;
  std::string CurrentDirectAddress() const override { return direct_address_; }
  std::size_t ObjectCount() const override { return directory_.size(); }
  std::vector<WatchedDatabases::Status> Watched() const override { return watches_->Snapshot(); }

 private:
  // One apartment and what the router keeps for it.
  struct Client {
    std::uint64_t id = 0;
    std::string owner;  // unique name, or "direct/<n>"
    bool direct = false;
    bool evicted = false;  // a direct connection closed to make way for a newer one
    // A direct client has sent something (set by its apartment's gate).
    std::shared_ptr<std::atomic<bool>> heard = std::make_shared<std::atomic<bool>>(false);
    // Bus clients: the router's end of the link, its handler for the
    // apartment's event calls, the watch of the client's name.
    std::shared_ptr<bus::BusConnection> link;
    bus::ObjectSlot link_slot;
    bus::ObjectSlot signal_slot;  // the apartment's signals, for the owner alone
    bus::NameWatch watch;
    // Calls passed to the apartment and waiting for its answer, by number,
    // and what they take of the client's budget.
    std::map<std::uint64_t, bus::PendingCall> calls;
    std::unique_ptr<CallBudget> budget;
    // Bus clients: answers carrying a descriptor not known to be read, and
    // the ping that asks.
    std::unique_ptr<UnreadReplies> unread;
    bus::PendingCall ping;
    // Direct connections: no object yet, within the first 10 s.
    bool fresh = false;
    EventLoop::TimerId fresh_timer = 0;
    // Direct connections: a second descriptor of the socket, watched for
    // the peer's hang-up only. The apartment learns of it when it next reads,
    // which a running query can put off; this tells the router at once.
    bus::UniqueFd hangup;
    std::unique_ptr<Apartment> apartment;  // last: ends (and joins) first
  };

  // Whether a new client may have a slot. At the limit of clients, the
  // oldest direct connection that holds no object is closed to make way
  // (one past its first 10 s before one within them): a connection that
  // only asked something, or never created an object, cannot keep a client
  // that wants one out. Closed ones no longer count, though their threads
  // may still be ending.
  bool MakeRoomForAClient();
  bool Queue(sd_bus_message* m);
  // A direct client's socket hung up: its apartment hears it is gone.
  void DirectClientLeft(std::uint64_t id);
  void ForgetHangUp(Client& client);
  // `bytes`: what Queue measured of the body (kUnmeasured when it could not).
  static constexpr std::uint64_t kUnmeasured = ~std::uint64_t{0};
  void RouteCall(const bus::Message& m, std::uint64_t bytes);
  // The number of the sender's apartment, made when `create` (throws
  // AutomationError when the sender has left already); 0 for none.
  std::uint64_t BusClient(const std::string& sender, bool create);
  // Passes the call to the client's apartment, within the client's budget
  // of calls held for it; throws the refusal (nothing copied) past it.
  void Forward(std::uint64_t client_id, const bus::Message& call, std::uint64_t bytes);
  // Sends the apartment's `answer` to the bus client's `call`, within the
  // client's bound on unread answers carrying a descriptor.
  void Answer(Client& client, const bus::Message& call, const bus::Message& answer);
  void Ping(std::uint64_t client_id);
  void RelayEvent(std::uint64_t id, const bus::Message& call);
  void AcceptDirect(bus::UniqueFd fd);
  void ClientLeft(const std::string& sender);
  void ApartmentEnded(std::uint64_t id);
  bool HeldForDirect() const;
  void Reply(bus::BusConnection& conn, const bus::Message& reply);
  void Drain();
  // Lets every apartment finish the calls and waits under way and run what
  // has reached it (bounded): an object released from inside its own pass
  // leaves the directory before the pass has ended.
  void SettleApartments();
  void EndAll();

  EventLoop& loop_;
  Server(EventLoop& loop, bus::BusConnection* bus, Logger& log);

  bus::BusConnection* bus_;  // null when serving the user's socket alone
  Logger& log_;
  sd_id128_t server_id_{};
  const ServerLimits limits_;  // read once, shared by every apartment
  MemoryTrim trim_;            // every apartment's; outlives them
  // Unread answers carrying a descriptor, all clients together.
  const std::shared_ptr<UnreadTotals> unread_total_ = std::make_shared<UnreadTotals>();
  // Large messages that direct clients are part way through sending.
  const std::shared_ptr<bus::PartialBytes> partial_total_ = std::make_shared<bus::PartialBytes>();
  RemoteQueue remote_{loop_};
  ObjectDirectory directory_;
  std::shared_ptr<loader::LoaderPool> loaders_;  // every apartment's database loaders
  // Every apartment's reads ahead, on a few threads for the whole server.
  std::shared_ptr<loader::EarlyReads> early_reads_;
  std::shared_ptr<WatchedDatabases> watches_;    // the databases whose changes lists follow
  std::string direct_address_;  // set once, before the first direct apartment
  bus::ObjectSlot slot_;
  std::unique_ptr<bus::DirectListener> listener_;
  // Clients that read the direct address and have not connected yet, each
  // with the timer that gives up on it.
  std::map<std::uint64_t, EventLoop::TimerId> awaiting_;
  std::uint64_t next_token_ = 1;
  std::uint64_t next_direct_ = 1;
  std::uint64_t next_client_ = 1;
  std::uint64_t next_call_ = 1;
  std::map<std::uint64_t, Client> clients_;             // by number
  std::map<std::string, std::uint64_t> bus_clients_;    // unique name -> number, while the client is there
  std::map<std::uint64_t, bus::PendingCall> events_;    // event calls passed to bus clients
  std::uint64_t queued_ = 0;  // calls queued or passed on and not yet answered
  std::uint64_t backlog_bytes_ = 0;  // what the calls read and not yet routed hold
  std::uint64_t settle_round_ = 0;
  std::size_t unsettled_ = 0;  // apartments of this round not yet settled
  int deepest_ended_ = 0;     // the deepest nesting of apartments that have ended
  bool idle_expired_ = false;
  bool direct_refused_ = false;  // logged once per run of evictions
  bool disconnected_ = false;
  bool stop_ = false;
};

}  // namespace tarnwick::server
