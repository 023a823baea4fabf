#include "server/server.h"

#include <malloc.h>

#include <systemd/sd-id128.h>

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "platform/bus/errors.h"
#include "platform/ipc/memfd.h"
#include "platform/drivers/builtin/builtin_drivers.h"
#include "platform/data/driver.h"
#include "server/dispatch_table.h"
#include "platform/protocol/interface_xml.h"
#include "server/type_library.h"

namespace tarnwick::server {
namespace {

bool IsObjectPath(std::string_view path) {
  const std::string_view prefix = kObjectPathPrefix;
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

}  // namespace

Server::Server(EventLoop& loop, bus::BusConnection& bus)
    : loop_(loop),
      bus_(bus),
      timers_(loop),
      limits_(ServerLimits::FromEnvironment(
          [](const char* name) { return std::getenv(name); },
          [](const std::string& warning) { std::cerr << "tarnwick-server: " << warning << "\n"; })),
      data_(std::make_shared<const ProviderRegistry>(BuiltinProviders()), std::make_shared<bus::MemfdBlockStorage>(),
            limits_.block) {
  bus::Check(sd_id128_randomize(&server_id_), "making the server id");
  bus_link_ = std::make_shared<Link>();
  // The bus connection belongs to the caller and outlives the server.
  bus_link_->conn = std::shared_ptr<bus::BusConnection>(&bus_, [](bus::BusConnection*) {});
  std::weak_ptr<Link> weak = bus_link_;
  bus_link_->slot = bus_.AddFallback(kFactoryPath, [this, weak](sd_bus_message* m) { return Queue(m, weak); });
  bus_.OnDisconnect([this] { disconnected_ = true; });
}

Server::~Server() {
  // Objects (and the sinks and timers they hold) go before the services.
  objects_.clear();
  peers_.clear();
  loop_.CancelTimer(idle_trim_timer_);
  for (auto& [token, timer] : awaiting_) loop_.CancelTimer(timer);
  awaiting_.clear();
  for (auto& [id, link] : direct_)
    if (link->fresh_timer) loop_.CancelTimer(link->fresh_timer);
  direct_.clear();
  listener_.reset();
  bus_link_.reset();
}

bool Server::Queue(sd_bus_message* m, const std::weak_ptr<Link>& weak) {
  // Runs inside bus processing: only take the message and queue the call.
  std::uint8_t type = 0;
  sd_bus_message_get_type(m, &type);
  if (type != SD_BUS_MESSAGE_METHOD_CALL) return false;
  ++queued_;
  loop_.Post([this, weak, msg = bus::Message::Ref(m)] {
    --queued_;
    if (auto link = weak.lock()) RunCall(msg, link);  // else its connection has closed
  });
  return true;
}

void Server::Reply(const Link& link, const bus::Message& reply) {
  try {
    link.conn->Send(reply);
  } catch (const AutomationError&) {
    // The caller is gone or the bus is closing; nobody to tell.
  }
}

void Server::RunCall(const bus::Message& msg, const std::shared_ptr<Link>& link) {
  sd_bus_message* m = msg.get();
  const bool wants_reply = sd_bus_message_get_expect_reply(m) > 0;
  const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
  const char* sender_raw = sd_bus_message_get_sender(m);
  // On a direct connection the connection itself is the caller.
  const std::string owner = !link->key.empty() ? link->key : sender_raw ? sender_raw : "";
  const char* iface_raw = sd_bus_message_get_interface(m);
  const std::string_view iface = iface_raw ? iface_raw : "";
  const std::string_view member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
  bool answer = true;
  // Failures that are not ours (out of memory, a system error) are still
  // automation errors for the caller, and the server goes on.
  bus::Message reply = bus::ReplyOrError(m, kDispatchSource, [&]() -> bus::Message {
    if (path == kFactoryPath) {
      const protocol::Member* called = protocol::Find(protocol::kFactoryInterfaces, iface, member);
      if (called == &protocol::kCreateInstance) return CreateInstance(m, *link, owner);
      if (called == &protocol::kDirectAddress) return DirectAddress(m, *link);
      if (called == &protocol::kIntrospect) {
        bus::Message r = bus::NewMethodReturn(m);
        bus::Check(sd_bus_message_append(r.get(), "s",
                                         protocol::IntrospectionDocument(protocol::kFactoryInterfaces).c_str()),
                   "building a reply");
        return r;
      }
      throw AutomationError(hresult::kMemberNotFound, kDispatchSource, "Member not found.");
    }
    auto it = IsObjectPath(path) ? objects_.find(path) : objects_.end();
    if (it == objects_.end())
      throw AutomationError(hresult::kDisconnected, kDispatchSource,
                            "The object invoked has disconnected from its clients.");
    const std::shared_ptr<ComboObject> object = it->second;  // held for the whole call
    if (owner.empty() || object->owner() != owner)
      throw AutomationError(hresult::kAccessDenied, kDispatchSource, "Access is denied.");
    auto peer = peers_.find(owner);
    if (peer == peers_.end() || *peer->second.gone) {
      answer = false;  // its client has left: nobody to answer
      return {};
    }
    if (protocol::Find(protocol::kObjectInterfaces, iface, member) == &protocol::kRelease) {
      ReleaseObject(path);
      return bus::NewMethodReturn(m);
    }
    return object->Handle(m);
  });
  if (!answer) return;
  if (wants_reply && reply) Reply(*link, reply);
  TrimMemoryWhenIdle();
}

bus::Message Server::DirectAddress(sd_bus_message* call, const Link& link) {
  if (!listener_) listener_ = bus::DirectListener::Start(loop_, [this](bus::UniqueFd fd) { AcceptDirect(std::move(fd)); });
  if (link.key.empty()) {
    // The caller connects next: hold the exit for it, up to the idle limit.
    const std::uint64_t token = next_direct_++;
    awaiting_[token] = loop_.AddTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit),
                                      [this, token] { awaiting_.erase(token); });
  }
  bus::Message reply = bus::NewMethodReturn(call);
  bus::Check(sd_bus_message_append(reply.get(), "s", listener_->Address().c_str()), "building a reply");
  return reply;
}

void Server::AcceptDirect(bus::UniqueFd fd) {
  // The listener has checked the peer's user id already.
  std::shared_ptr<bus::BusConnection> conn;
  try {
    conn = bus::BusConnection::AcceptPeer(loop_, std::move(fd), server_id_);
  } catch (...) {
    return;  // a handshake that cannot even start (or no memory for it): the socket is closed
  }
  if (!awaiting_.empty()) {
    loop_.CancelTimer(awaiting_.begin()->second);
    awaiting_.erase(awaiting_.begin());
  }
  const std::uint64_t id = next_direct_++;
  auto link = std::make_shared<Link>();
  link->conn = conn;
  link->key = "direct/" + std::to_string(id);
  link->fresh = true;
  link->fresh_timer = loop_.AddTimer(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit),
                                     [l = std::weak_ptr<Link>(link)] {
                                       if (auto p = l.lock()) {
                                         p->fresh = false;
                                         p->fresh_timer = 0;
                                       }
                                     });
  std::weak_ptr<Link> weak = link;
  link->slot = conn->AddFallback(kFactoryPath, [this, weak](sd_bus_message* m) { return Queue(m, weak); });
  // Reported from the loop (posted), never from inside bus processing.
  conn->OnDisconnect([this, id] { CloseDirect(id); });
  peers_.emplace(link->key, Peer{});
  direct_.emplace(id, std::move(link));
  conn->Kick();
}

void Server::CloseDirect(std::uint64_t id) {
  auto it = direct_.find(id);
  if (it == direct_.end()) return;
  const std::shared_ptr<Link> link = it->second;
  direct_.erase(it);
  if (link->fresh_timer) loop_.CancelTimer(link->fresh_timer);
  link->fresh_timer = 0;
  link->fresh = false;
  auto peer = peers_.find(link->key);
  if (peer != peers_.end()) *peer->second.gone = true;
  ReleasePeer(link->key);
  link->slot.reset();
}

bool Server::HeldForDirect() const {
  if (!awaiting_.empty()) return true;
  for (const auto& [id, link] : direct_)
    if (link->fresh) return true;
  return false;
}

bus::Message Server::CreateInstance(sd_bus_message* call, Link& link, const std::string& owner) {
  if (owner.empty())
    throw AutomationError(hresult::kAccessDenied, kDispatchSource, "A caller without a bus name.");
  auto peer = peers_.find(owner);
  if (peer == peers_.end()) {
    if (!link.key.empty())  // a direct connection that has closed meanwhile
      throw AutomationError(hresult::kDisconnected, kDispatchSource, "The caller has disconnected.");
    const std::string sender = owner;
    Peer p;
    std::weak_ptr<bool> gone = p.gone;
    // The watch's callback runs inside bus processing: mark the client gone
    // (queued calls check it) and release its objects on the next turn.
    p.watch = bus_.Watch(sender, [this, sender, gone] {
      if (auto g = gone.lock()) *g = true;
      loop_.Post([this, sender] { ReleasePeer(sender); });
    });
    if (!p.watch) {
      // Already gone (ENXIO): nothing to create it for.
      *p.gone = true;
      loop_.Post([this, sender] { ReleasePeer(sender); });
    }
    peer = peers_.emplace(sender, std::move(p)).first;
  }
  if (*peer->second.gone)
    throw AutomationError(hresult::kDisconnected, kDispatchSource, "The caller has left the bus.");
  if (link.fresh_timer) loop_.CancelTimer(link.fresh_timer);
  link.fresh_timer = 0;
  link.fresh = false;

  auto combo = ADComboDB::Create(ComboEnv{timers_, data_, sleeper_});
  // Events go to the owner's own connection: on the bus by its unique name,
  // on a direct connection to the peer itself.
  const std::string destination = link.key.empty() ? owner : std::string();
  combo->SetLimits(limits_.combo);
  auto object = std::make_shared<ComboObject>(next_id_++, owner, destination, peer->second.gone, std::move(combo),
                                              link.conn, files_);
  const std::string path = object->path();
  objects_.emplace(path, std::move(object));
  created_any_ = true;

  bus::Message reply = bus::NewMethodReturn(call);
  bus::Check(sd_bus_message_append(reply.get(), "o", path.c_str()), "building a reply");
  return reply;
}

void Server::ReleaseObject(const std::string& path) {
  // A call still running on the object holds its own reference; the object
  // ends when the last of them returns.
  objects_.erase(path);
  TrimMemoryLater();
}

void Server::TrimMemoryWhenIdle() {
  // A load leaves the allocator holding the memory its driver and buffers
  // used (the rows themselves live in sealed files): once calls have been
  // quiet for a moment, and a pass that a registration armed has run, hand
  // the free memory back to the system.
  loop_.CancelTimer(idle_trim_timer_);
  idle_trim_timer_ = loop_.AddTimer(kIdleTrimDelay, [this] {
    idle_trim_timer_ = 0;
    ::malloc_trim(0);
  });
}

void Server::TrimMemoryLater() {
  // Released lists free their memory to the allocator, which keeps it; hand
  // it back to the system once this turn's calls (which may still hold an
  // object) have run, so a server that outlives its clients shrinks again.
  if (trim_posted_) return;
  trim_posted_ = true;
  loop_.Post([this] {
    trim_posted_ = false;
    ::malloc_trim(0);
  });
}

void Server::ReleasePeer(const std::string& name) {
  // Objects go first: a direct link's connection may close with them.
  for (auto it = objects_.begin(); it != objects_.end();) {
    if (it->second->owner() != name) {
      ++it;
      continue;
    }
    // A pass of its own still running (waiting on a sink, or on another
    // thread) loads nothing more for a client that is gone.
    it->second->InterruptLoad();
    it = objects_.erase(it);
  }
  peers_.erase(name);
  TrimMemoryLater();
}

void Server::Drain() {
  // Runs every call that reached this process before the name was given
  // up, and whatever those calls queue in turn; bounded, so that a peer
  // that keeps calling cannot hold the exit forever.
  for (int round = 0; round < 3; ++round) {
    bus_.Process();
    for (auto& [id, link] : direct_) link->conn->Process();
    loop_.RunUntil([this] { return queued_ == 0 || disconnected_; }, std::chrono::seconds(30));
    loop_.RunOnce(std::chrono::milliseconds(0));
  }
}

int Server::Run() {
  const int r = sd_bus_request_name(bus_.get(), kBusName, 0);
  bus_.Kick();
  if (r < 0) return 1;
  const EventLoop::TimerId idle = loop_.AddTimer(kIdleLimit, [this] { idle_expired_ = true; });
  for (;;) {
    loop_.RunUntil([this] {
      return disconnected_ || stop_ || (objects_.empty() && !HeldForDirect() && (created_any_ || idle_expired_));
    });
    if (disconnected_ || stop_) break;
    // Calls sent to the name from now on start a new server.
    sd_bus_release_name(bus_.get(), kBusName);
    Drain();
    if ((objects_.empty() && !HeldForDirect()) || disconnected_) break;
    // A call queued before the release created an object: serve it on.
    sd_bus_request_name(bus_.get(), kBusName, 0);
    bus_.Kick();
  }
  loop_.CancelTimer(idle);
  // New direct connections are refused from here on; the socket and its
  // folder go now.
  listener_.reset();
  objects_.clear();
  peers_.clear();
  for (auto& [id, link] : direct_) link->conn->Flush();
  bus_.Flush();
  return 0;
}

}  // namespace tarnwick::server
