#include "server/sink_proxy.h"

#include <chrono>
#include <string_view>

#include "platform/base/utf8.h"
#include "platform/bus/errors.h"
#include "server/type_library.h"

namespace tarnwick::server {

using namespace std::chrono_literals;

SinkProxy::SinkProxy(std::shared_ptr<bus::BusConnection> bus, std::string peer, std::string path,
                     std::shared_ptr<const std::atomic<bool>> peer_gone, std::function<void()> on_gone)
    : bus_(std::move(bus)), peer_(std::move(peer)), path_(std::move(path)), peer_gone_(std::move(peer_gone)),
      on_gone_(std::move(on_gone)) {}

void SinkProxy::DataSourceReady(const std::string& name) { Deliver(protocol::kDataSourceReady.name, &name); }

void SinkProxy::Ready() { Deliver(protocol::kReady.name, nullptr); }

void SinkProxy::Gone() {
  gone_ = true;
  if (on_gone_) {
    auto callback = std::move(on_gone_);
    on_gone_ = nullptr;
    callback();
  }
}

void SinkProxy::Deliver(const char* member, const std::string* argument) {
  if (gone_) return;
  if (*peer_gone_ || !bus_->IsOpen()) {
    Gone();
    return;
  }
  try {
    bus::Message call = bus::NewMethodCall(bus_->get(), peer_.c_str(), path_.c_str(), kEventsInterface, member);
    if (argument)
      bus::Check(sd_bus_message_append(call.get(), "s", ValidUtf8(*argument).c_str()), "building an event");
    // Holds the connection for the wait, whatever happens to the proxy.
    const std::shared_ptr<bus::BusConnection> bus = bus_;
    // The wait ends early when the client goes or the apartment ends (the
    // server stopping): nobody is left to serve by waiting on.
    const bus::PendingCall pending = bus->CallAsync(call, kDeliveryTimeout);
    bus->loop().RunUntil([&] { return pending.done() || !bus->IsOpen() || *peer_gone_; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(kDeliveryTimeout) + 2s);
    if (!pending.done()) {
      if (*peer_gone_ || !bus->IsOpen()) Gone();
      return;
    }
    const bus::Message& reply = pending.reply();
    if (!sd_bus_message_is_method_error(reply.get(), nullptr)) return;
    const sd_bus_error* e = sd_bus_message_get_error(reply.get());
    const std::string_view name = e && e->name ? e->name : "";
    // The daemon answers for a client that has left the bus.
    if (*peer_gone_ || name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner")
      Gone();
    // Any other failure or a timeout: this delivery is skipped, the raising
    // goes on with the next sink.
  } catch (const AutomationError&) {
    if (*peer_gone_) Gone();
  }
}

}  // namespace tarnwick::server
