#include "server/server.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <systemd/sd-id128.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/base/descriptor_budget.h"
#include "platform/bus/errors.h"
#include "server/registration.h"
#include "server/dispatch_table.h"
#include "server/sink_proxy.h"
#include "server/type_library.h"

namespace tarnwick::server {
namespace {

// How long the router waits for a client to answer an event call that it
// passes on: a little longer than the apartment's own limit, which decides.
constexpr auto kEventRelayLimit =
    std::chrono::duration_cast<std::chrono::microseconds>(SinkProxy::kDeliveryTimeout + std::chrono::seconds(5));

// What the calls read from the bus and waiting for the router may hold
// before it stops reading for the turn.
constexpr std::uint64_t kMaxBacklogBytes = 4ull << 20;

// What a message's header and marshalling add to the values it carries.
constexpr std::uint64_t kWireOverhead = 64 * 1024;

// tarnwick-loader beside this executable (the build tree), else in the
// server's libexec folder, found from its bin folder (an installed server).
std::string LoaderProgram() {
  const std::filesystem::path self = SelfExecutable();
  const std::filesystem::path beside = self.parent_path() / "tarnwick-loader";
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) return beside;
  return (self.parent_path() / TARNWICK_LOADER_FROM_BINDIR / "tarnwick-loader").lexically_normal();
}

// How long the server waits for a loader's reply, and a loader for the next
// request, before sleeping: a list of a hundred rows takes less.
constexpr std::chrono::microseconds kLoaderSpin{200};

// Whether this process may run on more than one CPU (its affinity, which
// taskset, a cpuset or a container may narrow): on one, a wait that spins
// only keeps the other side from running.
bool MayUseSeveralCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return true;  // a larger mask than fits: many
  return CPU_COUNT(&set) > 1;
}

// TARNWICK_SHARE_READS=0 (for benchmarks): every request reads on its own.
bool ShareReadsOff() {
  const char* v = std::getenv("TARNWICK_SHARE_READS");
  return v && std::string_view(v) == "0";
}

loader::LoaderSettings LoaderSettingsOf(const ServerLimits& limits) {
  return loader::LoaderSettings{.program = LoaderProgram(),
                                .per_database = limits.max_loaders_per_database,
                                .total = limits.max_loaders,
                                .idle_limit = std::chrono::milliseconds(limits.loader_idle_ms),
                                .memory_bytes = limits.loader_memory_bytes,
                                .block = limits.block,
                                .spin = MayUseSeveralCpus() ? kLoaderSpin : std::chrono::microseconds(0),
                                .share_reads = !ShareReadsOff(),
                                .kept_result_bytes = limits.max_kept_result_bytes};
}

}  // namespace

Server::Server(EventLoop& loop, bus::BusConnection& bus, Logger& log) : Server(loop, &bus, log) {
  // Every path: the table answers each as its target wants (generic tools
  // introspect from "/" down, and hear UnknownObject elsewhere).
  slot_ = bus_->AddFallback("/", [this](sd_bus_message* m) { return Queue(m); });
  // Calls read from the bus wait for this thread as whole messages: a
  // client that sends large ones fast would have a turn read dozens of
  // them (tens of megabytes) before any is refused. A few at a time, and
  // the others' calls behind them are reached sooner.
  bus_->SetBacklogFull([this] { return backlog_bytes_ >= kMaxBacklogBytes; });
  bus_->OnDisconnect([this] { disconnected_ = true; });
}

Server::Server(EventLoop& loop, bus::UserSocketClaim claim, Logger& log) : Server(loop, nullptr, log) {
  listener_ = bus::DirectListener::Adopt(loop_, [this](bus::UniqueFd fd) { AcceptDirect(std::move(fd)); }, std::move(claim));
  direct_address_ = listener_->Address();
}

Server::Server(EventLoop& loop, bus::BusConnection* bus, Logger& log)
    : loop_(loop),
      bus_(bus),
      log_(log),
      limits_(ServerLimits::FromEnvironment(
          [](const char* name) { return std::getenv(name); },
          [&log](const std::string& warning) { log.Write(Logger::Level::kNotice, warning); })),
      // An apartment's object added or released: the exit rule is read again
      // on the router's next turn.
      directory_([this] { remote_.Post([] {}); }),
      loaders_(std::make_shared<loader::LoaderPool>(LoaderSettingsOf(limits_))),
      early_reads_(loader::NewEarlyReads(loaders_)),
      watches_(std::make_shared<WatchedDatabases>(
          WatchedDatabases::Settings{.program = loaders_->settings().program,
                                     .memory_bytes = limits_.loader_memory_bytes,
                                     .max_watchers = limits_.max_watchers},
          log)) {
  bus::Check(sd_id128_randomize(&server_id_), "making the server id");
}

Server::~Server() {
  EndAll();
  events_.clear();
  for (auto& [token, timer] : awaiting_) loop_.CancelTimer(timer);
  awaiting_.clear();
  listener_.reset();
  slot_.reset();
  // Apartments still ending may post to the queue until they are joined,
  // which EndAll has done.
  remote_.Close();
}

int Server::DeepestNesting() const {
  int deepest = std::max(loop_.deepest(), deepest_ended_);
  for (const auto& [id, client] : clients_) deepest = std::max(deepest, client.apartment->deepest());
  return deepest;
}

bool Server::Queue(sd_bus_message* m) {
  // Runs inside bus processing: only take the message and queue the call.
  std::uint8_t type = 0;
  sd_bus_message_get_type(m, &type);
  if (type != SD_BUS_MESSAGE_METHOD_CALL) return false;
  if (CarriesDescriptors(m)) {
    // No member takes one. Refused here, so that its descriptors close as
    // soon as this returns: they were read into the reserve, which must be
    // free again for the next message.
    if (bus::Message refusal = RefusalOfDescriptors(m)) loop_.Post([this, refusal] { Reply(*bus_, refusal); });
    return true;
  }
  ++queued_;
  // Measured once, here: reading a large text is most of what a call
  // costs the router (sd-bus checks its UTF-8 as it reads it).
  std::uint64_t bytes = kUnmeasured;
  try {
    bytes = BodyBytes(m, limits_.max_call_bytes);
  } catch (const AutomationError&) {
    // Unreadable: Forward measures again and refuses it with the reason.
  }
  const std::uint64_t held = bytes == kUnmeasured ? 0 : bytes;
  backlog_bytes_ += held;
  loop_.Post([this, bytes, held, msg = bus::Message::Ref(m)] {
    --queued_;
    backlog_bytes_ -= held;
    RouteCall(msg, bytes);
  });
  return true;
}

void Server::Reply(bus::BusConnection& conn, const bus::Message& reply) {
  try {
    conn.Send(reply);
  } catch (const AutomationError&) {
    // The caller is gone or the connection is closing; nobody to tell.
  }
}

void Server::RouteCall(const bus::Message& msg, std::uint64_t bytes) {
  sd_bus_message* m = msg.get();
  const bool wants_reply = sd_bus_message_get_expect_reply(m) > 0;
  const char* path = sd_bus_message_get_path(m);
  const char* sender_raw = sd_bus_message_get_sender(m);
  const std::string sender = sender_raw ? sender_raw : "";
  bool passed_on = false;
  bus::Message reply = ReplyOrRefusal(m, [&]() -> bus::Message {
    // A client's calls of objects go to its apartment as they came, in
    // order; the apartment checks them.
    if (TargetOf(path ? path : "") == Target::kObject) {
      if (const std::uint64_t client = sender.empty() ? 0 : BusClient(sender, false)) {
        Forward(client, msg, bytes);
        passed_on = true;
        return {};
      }
    }
    // Without an apartment the caller owns no object: the check refuses it.
    const Route& route = CheckCall(m, sender, directory_);
    switch (route.runs) {
      case Runs::kRouter: return route.router(*this, m);
      case Runs::kApartment:
        if (route.target == Target::kFactory) {
          Forward(BusClient(sender, true), msg, bytes);
          passed_on = true;
          return {};
        }
        break;
      case Runs::kObject: break;
    }
    // The owner's apartment has ended while its objects were being released.
    throw AutomationError(hresult::kDisconnected, kDispatchSource,
                          "The object invoked has disconnected from its clients.");
  });
  if (!passed_on && wants_reply && reply) Reply(*bus_, reply);
}

std::uint64_t Server::BusClient(const std::string& sender, bool create) {
  auto known = bus_clients_.find(sender);
  if (known != bus_clients_.end()) return known->second;
  if (!create) return 0;
  if (!MakeRoomForAClient())
    throw AutomationError(hresult::kQuotaExceeded, kDispatchSource,
                          "The server serves as many clients as it may: limit of clients (" +
                              std::to_string(limits_.max_clients) + ") reached (TARNWICK_MAX_CLIENTS).");
  // The watch's callback runs inside bus processing: it only queues.
  bus::NameWatch watch = bus_->Watch(sender, [this, sender] { loop_.Post([this, sender] { ClientLeft(sender); }); });
  if (!watch)  // already gone (ENXIO): nothing to create it for
    throw AutomationError(hresult::kDisconnected, kDispatchSource, "The caller has left the bus.");
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0)
    throw bus::ErrorFromErrno(-errno, "making a client's link");
  bus::UniqueFd ours(WithinDescriptorBudget(pair[0]));
  auto theirs = std::make_shared<bus::UniqueFd>(WithinDescriptorBudget(pair[1]));
  if (!ours || !*theirs) throw bus::ErrorFromErrno(-EMFILE, "making a client's link");
  const std::uint64_t id = next_client_++;
  std::shared_ptr<bus::BusConnection> link = bus::BusConnection::AcceptPeer(loop_, std::move(ours), server_id_);
  Client& client = clients_[id];
  client.id = id;
  client.owner = sender;
  client.unread = std::make_unique<UnreadReplies>(limits_.unread, unread_total_);
  client.budget = std::make_unique<CallBudget>(limits_.queued);
  client.link = link;
  client.watch = std::move(watch);
  // The apartment's calls on the link are event calls to the client's sinks.
  client.link_slot = link->AddFallback("/", [this, id](sd_bus_message* call) {
    std::uint8_t type = 0;
    sd_bus_message_get_type(call, &type);
    if (type != SD_BUS_MESSAGE_METHOD_CALL) return false;
    loop_.Post([this, id, msg = bus::Message::Ref(call)] { RelayEvent(id, msg); });
    return true;
  });
  // Its signals (LoadFailed) go to the client alone, sent and not awaited.
  client.signal_slot = link->AddFilter([this, sender](sd_bus_message* signal) {
    std::uint8_t type = 0;
    sd_bus_message_get_type(signal, &type);
    // Only ours: sd-bus's own (org.freedesktop.DBus.Local) stay here.
    const char* interface = sd_bus_message_get_interface(signal);
    if (type != SD_BUS_MESSAGE_SIGNAL || !interface || std::string_view(interface) != protocol::kLoadStatusInterface)
      return false;
    try {
      bus_->Send(bus::NewRelayedSignal(bus_->get(), sender.c_str(), signal));
    } catch (const AutomationError&) {
      // The client has gone, or no memory: the server's log still tells.
    }
    return true;
  });
  try {
    client.apartment = std::make_unique<Apartment>(
        sender, Apartment::Kind::kBusClient, Apartment::Shared{directory_, loaders_, direct_address_, log_, limits_, unread_total_, trim_, watches_, early_reads_},
        [theirs](EventLoop& loop) -> std::shared_ptr<bus::BusConnection> {
          return bus::BusConnection::OpenPeer(loop, std::move(*theirs));
        },
        [this, id] { remote_.Post([this, id] { ApartmentEnded(id); }); });
  } catch (...) {
    clients_.erase(id);
    throw;
  }
  bus_clients_.emplace(sender, id);
  link->Kick();
  return id;
}

void Server::Forward(std::uint64_t client_id, const bus::Message& call, std::uint64_t bytes) {
  // The apartment answers; its answer goes back to the caller as it came.
  Client& client = clients_.at(client_id);
  // Measured (and refused) before anything is copied: a call too large for
  // any member, or one the client's budget has no room for, costs the
  // router no more than reading its texts' first bytes.
  if (bytes == kUnmeasured) bytes = BodyBytes(call.get(), limits_.max_call_bytes);
  if (bytes > limits_.max_call_bytes) throw CallTooLarge(limits_.max_call_bytes);
  client.budget->Take(bytes);
  bus::Message copy;
  try {
    copy = bus::NewRelayedCall(client.link->get(), nullptr, call.get());
  } catch (...) {
    client.budget->Give(bytes);
    throw;
  }
  const std::uint64_t call_id = next_call_++;
  auto answered = [this, client_id, call_id, call, bytes](const bus::Message& answer) {
    loop_.Post([this, client_id, call_id, call, bytes, answer] {
      auto it = clients_.find(client_id);
      // Counted once: an apartment that has ended took its calls off.
      if (it == clients_.end() || it->second.calls.erase(call_id) == 0) return;
      --queued_;
      it->second.budget->Give(bytes);
      if (sd_bus_message_get_expect_reply(call.get()) <= 0) return;
      Answer(it->second, call, answer);
    });
  };
  try {
    client.calls.emplace(call_id, client.link->CallAsync(copy, bus::BusConnection::kNoTimeout, answered));
  } catch (...) {
    client.budget->Give(bytes);
    throw;
  }
  ++queued_;
}

void Server::Answer(Client& client, const bus::Message& call, const bus::Message& answer) {
  bool ping = false;
  try {
    const bool counted = client.unread && CarriesDescriptors(answer.get());
    if (counted && !client.unread->MaySend()) {
      if (!client.unread->Refused())
        log_.Write(Logger::Level::kNotice, "client " + client.owner + " has " +
                                               std::to_string(client.unread->Unread()) +
                                               " unread answers carrying a descriptor: refusing such answers "
                                               "until it reads them");
      bus::Message refusal = bus::TryNewErrorReply(call.get(), client.unread->Refusal());
      if (refusal) Reply(*bus_, refusal);
      return;
    }
    // The copy takes a descriptor of its own for each one the answer
    // carries, which a full table refuses (and no memory refuses anything).
    bus::Message relayed = bus::NewRelayedReply(call.get(), answer.get());
    if (counted) ping = client.unread->Sent();
    Reply(*bus_, relayed);
  } catch (const AutomationError& e) {
    // The caller hears why rather than waiting out its timeout; only when
    // not even that can be built does its timeout tell it.
    bus::Message error = bus::TryNewErrorReply(call.get(), e);
    if (error) Reply(*bus_, error);
  }
  if (ping) Ping(client.id);
}

void Server::Ping(std::uint64_t client_id) {
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return;
  Client& client = it->second;
  const std::string owner = client.owner;
  auto answered = [this, client_id, owner](const bus::Message& answer) {
    loop_.Post([this, client_id, owner, answer] {
      auto it = clients_.find(client_id);
      if (it == clients_.end() || !it->second.unread) return;
      // Only the client's own answer says it has read; an error from the
      // daemon (the client has left) says nothing of the kind.
      const char* sender = sd_bus_message_get_sender(answer.get());
      if (sd_bus_message_is_method_error(answer.get(), nullptr) && !(sender && owner == sender)) return;
      if (it->second.unread->PingAnswered()) Ping(client_id);
    });
  };
  try {
    client.ping = bus_->CallAsync(NewPeerPing(bus_->get(), owner.c_str()), bus::BusConnection::kNoTimeout, answered);
  } catch (const AutomationError&) {
    // No memory, or the client has gone: its answers stay counted as
    // unread, so it is refused rather than trusted.
  }
}

void Server::RelayEvent(std::uint64_t client_id, const bus::Message& call) {
  auto it = clients_.find(client_id);
  if (it == clients_.end()) return;  // the apartment has ended: nobody waits for the answer
  const std::weak_ptr<bus::BusConnection> link = it->second.link;
  const std::uint64_t event_id = next_call_++;
  const std::string owner = it->second.owner;
  auto answer_apartment = [this, link, call, event_id](const bus::Message& answer) {
    loop_.Post([this, link, call, event_id, answer] {
      events_.erase(event_id);
      auto conn = link.lock();
      if (!conn) return;
      try {
        Reply(*conn, bus::NewRelayedReply(call.get(), answer.get()));
      } catch (const AutomationError&) {
        // No memory for the copy: the apartment's own delivery timeout tells it.
      }
    });
  };
  try {
    bus::Message copy = bus::NewRelayedCall(bus_->get(), owner.c_str(), call.get());
    events_.emplace(event_id, bus_->CallAsync(copy, kEventRelayLimit, answer_apartment));
  } catch (const AutomationError& e) {
    if (auto conn = link.lock()) {
      bus::Message error = bus::TryNewErrorReply(call.get(), e);
      if (error) Reply(*conn, error);
    }
  }
}

void Server::ClientLeft(const std::string& sender) {
  auto known = bus_clients_.find(sender);
  if (known == bus_clients_.end()) return;
  const std::uint64_t id = known->second;
  bus_clients_.erase(known);
  Client& client = clients_.at(id);
  // sd-bus offers an empty watch again on every turn while it lives.
  client.watch = {};
  // The apartment releases the client's objects once its waits unwind and
  // then ends; ApartmentEnded forgets it.
  client.apartment->ClientGone();
}

void Server::ApartmentEnded(std::uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& client = it->second;
  deepest_ended_ = std::max(deepest_ended_, client.apartment->deepest());
  if (client.fresh_timer) loop_.CancelTimer(client.fresh_timer);
  // The client sees the end of the connection once this copy is closed too.
  ForgetHangUp(client);
  if (!client.direct) {
    auto known = bus_clients_.find(client.owner);
    if (known != bus_clients_.end() && known->second == id) bus_clients_.erase(known);
  }
  // The thread has finished its last act: joining it is immediate. Calls
  // still waiting on the link are answered with an error by its closing,
  // which nobody reads now; their callers have left or see the server gone.
  queued_ -= std::min<std::uint64_t>(queued_, client.calls.size());
  clients_.erase(it);
}

std::string Server::OpenDirectAddress() {
  if (!listener_) {
    listener_ = bus::DirectListener::Start(loop_, [this](bus::UniqueFd fd) { AcceptDirect(std::move(fd)); });
    direct_address_ = listener_->Address();
  }
  // The caller connects next: hold the exit for it, up to the idle limit.
  const std::uint64_t token = next_token_++;
  awaiting_[token] = loop_.AddTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit),
                                    [this, token] { awaiting_.erase(token); });
  return direct_address_;
}

void Server::AcceptDirect(bus::UniqueFd fd) {
  // The listener has checked the peer's user id already. Past a limit the
  // socket is closed at once (the client sees the connection end).
  // At the limit of pending handshakes the oldest mute one goes, not the
  // new one: a client that completes its handshake at once always gets in,
  // while connections that never speak cannot hold the door shut. One that
  // has spoken is only slow (many starting at once on a busy machine): it
  // stays, and the handshake's own time limit ends it if it stalls.
  std::uint64_t handshaking = 0;
  Client* oldest = nullptr;
  for (auto& [id, client] : clients_)
    if (client.direct && !client.evicted && !client.apartment->ready()) {
      ++handshaking;
      int unread = 0;
      const bool spoke = client.heard->load(std::memory_order_relaxed) ||
                         (client.hangup && ::ioctl(client.hangup.get(), FIONREAD, &unread) == 0 && unread > 0);
      if (!oldest && !spoke) oldest = &client;
    }
  if (oldest && handshaking >= limits_.max_pending_handshakes) {
    if (!direct_refused_)
      log_.Write(Logger::Level::kNotice, "direct connections: limit of pending handshakes (" +
                                             std::to_string(limits_.max_pending_handshakes) +
                                             ") reached; closing the oldest");
    direct_refused_ = true;
    oldest->evicted = true;
    oldest->apartment->ClientGone();
  } else {
    direct_refused_ = false;
  }
  if (!MakeRoomForAClient()) return;  // closed here
  if (!awaiting_.empty()) {
    loop_.CancelTimer(awaiting_.begin()->second);
    awaiting_.erase(awaiting_.begin());
  }
  const std::uint64_t id = next_client_++;
  // Without the second descriptor (none left) the apartment still sees the
  // hang-up itself, later.
  bus::UniqueFd hangup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  auto socket = std::make_shared<bus::UniqueFd>(std::move(fd));
  const sd_id128_t server_id = server_id_;
  // The limit is on what the call holds (as for a bus client, whose body the
  // router measures); on the wire a message has its header and marshalling
  // besides, far less than 64 KiB for any member.
  const bus::MessageGate::Limits gate{.max_message_bytes = limits_.max_call_bytes + kWireOverhead,
                                      .max_partial_total = limits_.max_partial_bytes,
                                      .idle = std::chrono::milliseconds(limits_.partial_idle_ms)};
  try {
    Client& client = clients_[id];
    client.id = id;
    client.owner = "direct/" + std::to_string(next_direct_++);
    client.direct = true;
    client.fresh = true;
    client.fresh_timer = loop_.AddTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit),
                                        [this, id] {
                                          auto it = clients_.find(id);
                                          if (it == clients_.end()) return;
                                          it->second.fresh = false;
                                          it->second.fresh_timer = 0;
                                        });
    // The handshake runs on the apartment's own loop.
    client.apartment = std::make_unique<Apartment>(
        client.owner, Apartment::Kind::kDirect, Apartment::Shared{directory_, loaders_, direct_address_, log_, limits_, unread_total_, trim_, watches_, early_reads_},
        [&log = log_, totals = partial_total_, socket, server_id, gate, call_limit = limits_.max_call_bytes,
         owner = client.owner, heard = client.heard](EventLoop& loop) -> std::shared_ptr<bus::BusConnection> {
          // Runs on the apartment's thread; the logger takes whole lines from any.
          return bus::BusConnection::AcceptGatedPeer(
              loop, std::move(*socket), server_id, gate, totals,
              [&log, owner](const std::string& why) {
                log.Write(Logger::Level::kNotice, "client " + owner + " " + why + "; closing its connection");
              },
              [call_limit](sd_bus_message* call) {
                return bus::TryNewErrorReply(call, CallTooLarge(call_limit));
              },
              heard);
        },
        [this, id] { remote_.Post([this, id] { ApartmentEnded(id); }); });
    if (hangup) {
      loop_.WatchFd(hangup.get(), EventLoop::kHangUp, [this, id](int bits) {
        if (bits & EventLoop::kHangUp) DirectClientLeft(id);
      });
      client.hangup = std::move(hangup);
    }
  } catch (...) {
    // No thread or no memory for it: the socket is closed.
    auto it = clients_.find(id);
    if (it != clients_.end()) {
      if (it->second.fresh_timer) loop_.CancelTimer(it->second.fresh_timer);
      ForgetHangUp(it->second);
      clients_.erase(it);
    }
  }
}

bool Server::MakeRoomForAClient() {
  std::uint64_t serving = 0;
  Client* idle = nullptr;  // the first (oldest) without an object, preferring one past its first 10 s
  for (auto& [id, client] : clients_) {
    if (client.evicted) continue;
    ++serving;
    if (!client.direct || directory_.Owns(client.owner)) continue;
    if (!idle || (idle->fresh && !client.fresh)) idle = &client;
  }
  if (serving < limits_.max_clients) return true;
  if (!idle) return false;
  log_.Write(Logger::Level::kNotice, "clients: limit of clients (" + std::to_string(limits_.max_clients) +
                                         ") reached; closing the oldest direct connection that holds no object");
  idle->evicted = true;
  idle->apartment->ClientGone();
  return true;
}

void Server::DirectClientLeft(std::uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  // Watched once: the hang-up stays reported while the descriptor is open.
  ForgetHangUp(it->second);
  // Stops its running loads now; the apartment releases its objects once
  // its waits unwind and then ends, as when it reads the hang-up itself.
  it->second.apartment->ClientGone();
}

void Server::ForgetHangUp(Client& client) {
  if (!client.hangup) return;
  loop_.UnwatchFd(client.hangup.get());
  client.hangup.reset();
}

bool Server::HeldForDirect() const {
  if (!awaiting_.empty()) return true;
  for (const auto& [id, client] : clients_)
    if (client.direct && client.fresh && !client.apartment->created_any()) return true;
  return false;
}

void Server::SettleApartments() {
  struct Ticket {
    std::function<void()> settled;
    ~Ticket() {
      if (settled) settled();
    }
  };
  const std::uint64_t round = ++settle_round_;
  unsettled_ = clients_.size();
  for (auto& [id, client] : clients_) {
    auto ticket = std::make_shared<Ticket>();
    ticket->settled = [this, round] {
      remote_.Post([this, round] {
        if (round == settle_round_ && unsettled_ > 0) --unsettled_;
      });
    };
    client.apartment->Settle(std::move(ticket));
  }
  loop_.RunUntil([this] { return unsettled_ == 0 || disconnected_; }, std::chrono::seconds(30));
}

void Server::Drain() {
  // Runs every call that reached this process before the name was given
  // up, and waits for the apartments' answers to those passed on and for
  // what reached them directly; bounded, so that a peer that keeps calling
  // cannot hold the exit forever.
  for (int round = 0; round < 3; ++round) {
    if (bus_) bus_->Process();
    loop_.RunUntil([this] { return queued_ == 0 || disconnected_; }, std::chrono::seconds(30));
    SettleApartments();
    loop_.RunOnce(std::chrono::milliseconds(0));
  }
}

void Server::EndAll() {
  // Each apartment releases its objects and ends once its waits unwind;
  // closing a bus client's link ends at once the waits on that client's
  // sinks, whose answers would have come through this (no longer turning)
  // loop. Then each thread is joined.
  for (auto& [id, client] : clients_) {
    client.apartment->End();
    client.calls.clear();
    client.link_slot.reset();
    client.signal_slot.reset();
    client.link.reset();
    if (client.fresh_timer) loop_.CancelTimer(client.fresh_timer);
    ForgetHangUp(client);
  }
  for (auto& [id, client] : clients_) {
    client.apartment->Join();
    deepest_ended_ = std::max(deepest_ended_, client.apartment->deepest());
  }
  clients_.clear();
  bus_clients_.clear();
}

int Server::Run() {
  if (bus_) {
    const int r = sd_bus_request_name(bus_->get(), kBusName, 0);
    bus_->Kick();
    if (r < 0) return 1;
  }
  const EventLoop::TimerId idle = loop_.AddTimer(kIdleLimit, [this] { idle_expired_ = true; });
  for (;;) {
    loop_.RunUntil([this] {
      return disconnected_ || stop_ ||
             (directory_.empty() && !HeldForDirect() && (directory_.created_any() || idle_expired_));
    });
    if (disconnected_ || stop_) break;
    // An object released from inside its own pass leaves before the pass
    // has ended: let the apartments come to rest before deciding.
    SettleApartments();
    if (disconnected_ || stop_) break;
    if (!directory_.empty() || HeldForDirect()) continue;
    // Calls sent to the name, or connections made to the user's socket,
    // from now on start a new server. Connections already queued on the
    // socket are taken now and served.
    if (bus_) sd_bus_release_name(bus_->get(), kBusName);
    else if (listener_) listener_->StopTaking();
    Drain();
    if ((directory_.empty() && !HeldForDirect()) || disconnected_) break;
    // A call queued before the release created an object: serve it on.
    if (bus_) {
      sd_bus_request_name(bus_->get(), kBusName, 0);
      bus_->Kick();
    }
  }
  loop_.CancelTimer(idle);
  // New direct connections are refused from here on; the socket and its
  // folder go now.
  listener_.reset();
  EndAll();
  events_.clear();
  if (bus_) bus_->Flush();
  return 0;
}

}  // namespace tarnwick::server
