#include "server/server.h"

#include <string_view>

#include "platform/bus/errors.h"
#include "platform/driver.h"
#include "server/dispatch_table.h"
#include "server/type_library.h"

namespace tarnwick::server {
namespace {

bool IsObjectPath(std::string_view path) {
  const std::string_view prefix = kObjectPathPrefix;
  return path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

// The error reply to `call`, or none when even that cannot be built.
bus::Message ErrorReply(sd_bus_message* call, const AutomationError& e) {
  try {
    return bus::NewErrorReply(call, e);
  } catch (const AutomationError&) {
    return {};
  }
}

}  // namespace

Server::Server(EventLoop& loop, bus::BusConnection& bus)
    : loop_(loop),
      bus_(bus),
      timers_(loop),
      data_(std::make_shared<const ProviderRegistry>(ProviderRegistry::WithBuiltins())) {
  slot_ = bus_.AddFallback(kFactoryPath, [this](sd_bus_message* m) { return Queue(m); });
  bus_.OnDisconnect([this] { disconnected_ = true; });
}

Server::~Server() {
  // Objects (and the sinks and timers they hold) go before the services.
  objects_.clear();
  peers_.clear();
}

bool Server::Queue(sd_bus_message* m) {
  // Runs inside bus processing: only take the message and queue the call.
  std::uint8_t type = 0;
  sd_bus_message_get_type(m, &type);
  if (type != SD_BUS_MESSAGE_METHOD_CALL) return false;
  ++queued_;
  loop_.Post([this, msg = bus::Message::Ref(m)] {
    --queued_;
    RunCall(msg);
  });
  return true;
}

void Server::Reply(const bus::Message& reply) {
  try {
    bus_.Send(reply);
  } catch (const AutomationError&) {
    // The caller is gone or the bus is closing; nobody to tell.
  }
}

void Server::RunCall(const bus::Message& msg) {
  sd_bus_message* m = msg.get();
  const bool wants_reply = sd_bus_message_get_expect_reply(m) > 0;
  const std::string path = sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "";
  const std::string sender = sd_bus_message_get_sender(m) ? sd_bus_message_get_sender(m) : "";
  const char* iface_raw = sd_bus_message_get_interface(m);
  const std::string_view iface = iface_raw ? iface_raw : "";
  const std::string_view member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
  bus::Message reply;
  try {
    if (path == kFactoryPath) {
      if (iface == kFactoryInterface && member == "CreateInstance") {
        reply = CreateInstance(m);
      } else if (iface == kIntrospectableInterface && member == "Introspect") {
        sd_bus_message* raw = nullptr;
        bus::Check(sd_bus_message_new_method_return(m, &raw), "building a reply");
        reply = bus::Message::Adopt(raw);
        bus::Check(sd_bus_message_append(raw, "s", IntrospectionDocument(FactoryInterfaces()).c_str()),
                   "building a reply");
      } else {
        throw AutomationError(dispresult::kMemberNotFound, kDispatchSource, "Member not found.");
      }
    } else {
      auto it = IsObjectPath(path) ? objects_.find(path) : objects_.end();
      if (it == objects_.end())
        throw AutomationError(bus::busresult::kDisconnected, kDispatchSource,
                              "The object invoked has disconnected from its clients.");
      const std::shared_ptr<ComboObject> object = it->second;  // held for the whole call
      if (object->owner() != sender)
        throw AutomationError(bus::busresult::kAccessDenied, kDispatchSource, "Access is denied.");
      auto peer = peers_.find(sender);
      if (peer == peers_.end() || *peer->second.gone) return;  // its client has left: nobody to answer
      if (iface == kUnknownInterface && member == "Release") {
        ReleaseObject(path);
        sd_bus_message* raw = nullptr;
        bus::Check(sd_bus_message_new_method_return(m, &raw), "building a reply");
        reply = bus::Message::Adopt(raw);
      } else {
        reply = object->Handle(m);
      }
    }
  } catch (const AutomationError& e) {
    if (wants_reply) reply = ErrorReply(m, e);
  } catch (const std::exception& e) {
    // Not one of ours (out of memory, a system error): still an automation
    // error for the caller, and the server goes on.
    if (wants_reply) reply = ErrorReply(m, AutomationError(hresult::kUnexpected, kDispatchSource, e.what()));
  }
  if (wants_reply && reply) Reply(reply);
}

bus::Message Server::CreateInstance(sd_bus_message* call) {
  const char* sender_raw = sd_bus_message_get_sender(call);
  if (!sender_raw)
    throw AutomationError(bus::busresult::kAccessDenied, kDispatchSource, "A caller without a bus name.");
  const std::string sender = sender_raw;
  auto peer = peers_.find(sender);
  if (peer == peers_.end()) {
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
    throw AutomationError(bus::busresult::kDisconnected, kDispatchSource, "The caller has left the bus.");

  auto combo = ADComboDB::Create(ComboEnv{timers_, data_, sleeper_});
  auto object = std::make_shared<ComboObject>(next_id_++, sender, peer->second.gone, std::move(combo), bus_, files_);
  const std::string path = object->path();
  objects_.emplace(path, std::move(object));
  created_any_ = true;

  sd_bus_message* raw = nullptr;
  bus::Check(sd_bus_message_new_method_return(call, &raw), "building a reply");
  bus::Message reply = bus::Message::Adopt(raw);
  bus::Check(sd_bus_message_append(raw, "o", path.c_str()), "building a reply");
  return reply;
}

void Server::ReleaseObject(const std::string& path) {
  // A call still running on the object holds its own reference; the object
  // ends when the last of them returns.
  objects_.erase(path);
}

void Server::ReleasePeer(const std::string& name) {
  for (auto it = objects_.begin(); it != objects_.end();) {
    if (it->second->owner() == name) it = objects_.erase(it);
    else ++it;
  }
  peers_.erase(name);
}

void Server::Drain() {
  // Runs every call that reached this process before the name was given
  // up, and whatever those calls queue in turn; bounded, so that a peer
  // that keeps calling cannot hold the exit forever.
  for (int round = 0; round < 3; ++round) {
    bus_.Process();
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
    loop_.RunUntil([this] { return disconnected_ || (objects_.empty() && (created_any_ || idle_expired_)); });
    if (disconnected_) break;
    // Calls sent to the name from now on start a new server.
    sd_bus_release_name(bus_.get(), kBusName);
    Drain();
    if (objects_.empty() || disconnected_) break;
    // A call queued before the release created an object: serve it on.
    sd_bus_request_name(bus_.get(), kBusName, 0);
    bus_.Kick();
  }
  loop_.CancelTimer(idle);
  objects_.clear();
  peers_.clear();
  bus_.Flush();
  return 0;
}

}  // namespace tarnwick::server
